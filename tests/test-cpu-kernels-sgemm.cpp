// Tiled matrix products: which pairs and sizes are taken, every form against an f64 reference with
// every element of C written exactly where it belongs, and the same answer on any number of workers.

#include "zarn-common.h"
#include "zarn-cpu.h"
#include "zarn-cpu/quants.h"
#include "zarn-cpu/sgemm/sgemm.h"
#include "fixtures/cpu-forms.h"
#include "zarn-cpu/zarn-cpu-impl.h"
#include "zarn-quants.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// One random product: A holds m rows and B holds n rows, each of k units, and result (i, j) is row
// i of A times row j of B. The data are raw bytes because the element type varies from case to
// case.
struct operands {
    zarn_type at, bt;
    int64_t m, n, k;          // k in elements for float pairs, in blocks for the quantized ones
    std::vector<uint8_t> a, b;
    int64_t lda, ldb;         // in elements / blocks
};

// Size in bytes of one unit of k or of a stride: an element for the float types, a block of 32
// values for the quantized ones. Any type not named falls through to the q4_0 block, so only these
// four types may be passed.
size_t elem_size(zarn_type t) {
    return t == ZARN_TYPE_F32 ? 4 : t == ZARN_TYPE_F16 ? 2 : t == ZARN_TYPE_Q8_0 ? sizeof(block_q8_0) : sizeof(block_q4_0);
}

// Rows with a few spare elements between them, so strides are honoured and nothing reads past a row.
operands make_operands(zarn_type at, zarn_type bt, int64_t m, int64_t n, int64_t k, std::mt19937 & rng) {
    // The strides exceed k by different amounts, 3 for A and 5 for B, so a kernel that mixes up
    // lda and ldb reads the wrong rows.
    operands o{ at, bt, m, n, k, {}, {}, k + 3, k + 5 };
    std::normal_distribution<float> nd(0.0f, 1.0f);
    const bool quant = at == ZARN_TYPE_Q8_0 || at == ZARN_TYPE_Q4_0;
    // k counts blocks for quantized pairs, so a row of k = 3 needs 96 random values there but only
    // 3 for floats. A's type decides for both operands.
    const int64_t vals = quant ? 32 : 1;
    auto fill = [&](std::vector<uint8_t> & dst, zarn_type t, int64_t rows, int64_t ld) {
        // Everything starts as zero, including the spare units between rows and eight more after
        // the last row. For m = 5 and k = 3 in q8_0, A has 5 * 6 + 8 = 38 blocks.
        dst.assign(elem_size(t) * (size_t) (ld * rows + 8), 0);
        std::vector<float> row((size_t) (k * vals));
        for (int64_t r = 0; r < rows; ++r) {
            for (float & v : row) v = nd(rng);
            uint8_t * p = dst.data() + elem_size(t) * (size_t) (r * ld);
            switch (t) {
                // With k = 0 the row is empty and its data pointer may be null, which memcpy does
                // not allow even for zero bytes.
                case ZARN_TYPE_F32: if (!row.empty()) memcpy(p, row.data(), row.size() * 4); break;
                case ZARN_TYPE_F16: for (size_t i = 0; i < row.size(); ++i) ((zarn_fp16_t *) p)[i] = zarn_fp32_to_fp16(row[i]); break;
                case ZARN_TYPE_Q8_0: zarn_quantize_row_q8_0(row.data(), p, (int64_t) row.size()); break;
                default: zarn_quantize_row_q4_0(row.data(), p, (int64_t) row.size()); break;
            }
        }
    };
    fill(o.a, at, m, o.lda);
    fill(o.b, bt, n, o.ldb);
    return o;
}

// Reference value of C[j*ldc + i] and the tolerance for it: f64 over the decoded operands for the
// float pairs (f32 accumulation of k products: about k * eps * sum|a_l b_l|); for the quantized pairs
// the portable dot product, whose block sums are exact, up to the rounding of the block terms.
void reference(const operands & o, int64_t i, int64_t j, double & ref, double & tol) {
    const uint8_t * ar = o.a.data() + elem_size(o.at) * (size_t) (i * o.lda);
    const uint8_t * br = o.b.data() + elem_size(o.bt) * (size_t) (j * o.ldb);
    double s = 0, sa = 0;
    if (o.at == ZARN_TYPE_F32 || o.at == ZARN_TYPE_F16) {
        for (int64_t l = 0; l < o.k; ++l) {
            // Halves widen to f32 without loss, and a product of two f32 values is exact in f64,
            // so the rounding left in this reference is tiny next to the f32 rounding under test.
            const double x = o.at == ZARN_TYPE_F32 ? ((const float *) ar)[l] : zarn_fp16_to_fp32(((const zarn_fp16_t *) ar)[l]);
            const double y = o.bt == ZARN_TYPE_F32 ? ((const float *) br)[l] : zarn_fp16_to_fp32(((const zarn_fp16_t *) br)[l]);
            s += x * y;
            sa += std::fabs(x * y);
        }
        ref = s;
        // Short rows are treated as 16 terms long, so k = 4 gets the tolerance of 16. With k = 0
        // the sum and sa are both 0, and the small constant is all that remains: the kernel has to
        // write zeros.
        tol = (double) std::max<int64_t>(o.k, 16) * FLT_EPSILON * sa + 1e-30;
        return;
    }
    float r;
    if (o.at == ZARN_TYPE_Q8_0) {
        zarn_vec_dot_q8_0_q8_0_generic((int) (32 * o.k), &r, 0, ar, 0, br, 0, 1);
    } else {
        zarn_vec_dot_q4_0_q8_0_generic((int) (32 * o.k), &r, 0, ar, 0, br, 0, 1);
    }
    const block_q8_0 * yb = (const block_q8_0 *) br;
    // The portable kernel gave the reference value, so this loop only gathers the sum of absolute
    // products that scales the tolerance. It can't use the result itself, which may be near zero
    // through cancellation while its terms are large.
    for (int64_t l = 0; l < o.k; ++l) {
        double dx, blk = 0;
        for (int t = 0; t < 32; ++t) {
            int wv;
            if (o.at == ZARN_TYPE_Q8_0) {
                wv = ((const block_q8_0 *) ar)[l].qs[t];
            } else {
                // A q4_0 block packs values t and t + 16 into one byte, the first in the low four
                // bits, each stored with 8 added. A byte 0x3A in qs[4] gives 10 - 8 = 2 for t = 4
                // and 3 - 8 = -5 for t = 20.
                const uint8_t q = ((const block_q4_0 *) ar)[l].qs[t % 16];
                wv = (t < 16 ? (q & 15) : (q >> 4)) - 8;
            }
            blk += std::fabs((double) wv * yb[l].qs[t]);
        }
        dx = o.at == ZARN_TYPE_Q8_0 ? zarn_fp16_to_fp32(((const block_q8_0 *) ar)[l].d) : zarn_fp16_to_fp32(((const block_q4_0 *) ar)[l].d);
        // The integer sum of a block is turned into real units by the scales of both blocks. The
        // absolute value is taken because a q4_0 scale can be negative.
        sa += blk * std::fabs(dx * zarn_fp16_to_fp32(yb[l].d));
    }
    ref = r;
    // The block terms are what gets rounded, so the factor follows the number of blocks: k = 3 is
    // raised to 4, which allows 4 * 4 = 16 epsilons of sa.
    tol = (double) std::max<int64_t>(o.k, 4) * 4 * FLT_EPSILON * sa + 1e-30;
}

using sgemm_fn = bool (*)(const zarn_compute_params *, int64_t, int64_t, int64_t, const void *, int64_t,
                          const void *, int64_t, void *, int64_t, zarn_type, zarn_type);

// Fixes the result type to f32, which gives the public entry the same signature as the wide forms,
// so the tests can call either through one pointer type.
bool call_entry(const zarn_compute_params * p, int64_t m, int64_t n, int64_t k, const void * A, int64_t lda,
                const void * B, int64_t ldb, void * C, int64_t ldc, zarn_type at, zarn_type bt) {
    return zarn_sgemm(p, m, n, k, A, lda, B, ldb, C, ldc, at, bt, ZARN_TYPE_F32);
}

// One implementation of the product to test. When runs is false, fn must not be called on this
// processor, and why_not gives the reason for the skip message.
struct form {
    const char * name;
    sgemm_fn     fn;
    bool         runs;
    const char * why_not;
};

std::vector<form> forms() {
    // The entry comes first and is marked as running everywhere. The listed-jobs test relies on
    // this position: it starts at index 1 to pass over it.
    std::vector<form> f = { { "entry", call_entry, true, "" } };
    for (const cpu_form & w : cpu_wide_forms()) {
        // A wide form whose name is not exactly "avx2" is taken as the AVX-512 one, so a further
        // form added to the fixture would need a branch of its own here.
        const bool avx2 = std::string(w.name) == "avx2";
        f.push_back({ w.name, avx2 ? CPU_FORM_AVX2(zarn_sgemm) : CPU_FORM_AVX512(zarn_sgemm), w.runs, w.why_not });
    }
    return f;
}

// C with spare floats after each row of m results; all of them start as a NaN pattern.
constexpr uint32_t k_unwritten = 0x7FC01234u;

// Room for n result rows of ldc floats and four more at the end. The pattern is copied in as bits,
// so that the payload which marks it is kept.
std::vector<float> fresh_c(int64_t n, int64_t ldc) {
    std::vector<float> c((size_t) (ldc * n + 4));
    float nanv;
    memcpy(&nanv, &k_unwritten, 4);
    std::fill(c.begin(), c.end(), nanv);
    return c;
}

// Compares bits, since a NaN is unequal to itself under ==. A NaN with any other payload counts as
// written.
bool unwritten(float v) {
    uint32_t u;
    memcpy(&u, &v, 4);
    return u == k_unwritten;
}

// Runs fn on nth workers of their own (only the quantized pairs and a lone worker need no pool).
bool run_workers(sgemm_fn fn, int nth, const operands & o, float * c, int64_t ldc) {
    // A vector<int> and not a vector<bool>: the workers store their answers at the same time, and
    // packed bits would make neighbouring entries share memory.
    std::vector<int> ok(nth, 0);
    std::vector<std::thread> th;
    for (int ith = 0; ith < nth; ++ith) {
        // ith is captured by value because the loop changes it while earlier threads run. The rest
        // can be references, since every thread is joined before this function returns.
        th.emplace_back([&, ith] {
            const zarn_compute_params p = { ith, nth, 0, nullptr, nullptr, false, false };
            ok[ith] = fn(&p, o.m, o.n, o.k, o.a.data(), o.lda, o.b.data(), o.ldb, c, ldc, o.at, o.bt);
        });
    }
    for (auto & t : th) t.join();
    // One refusal is enough to fail the run: the worker that refused left its share of C
    // unwritten.
    for (int v : ok) {
        if (!v) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------

struct accept_case {
    zarn_type at, bt, ct;
    int64_t m, n, k;
    bool taken;
    const char * why;
};

// Many rows sit just beside a limit, so that both sides of it are held: f32 is refused at n = 3
// and runs at 4, f16 is refused at 7 and runs at 8, and k = 12 is refused for f16 where 16 runs.
const accept_case k_accept_cases[] = {
    { ZARN_TYPE_F32,  ZARN_TYPE_F32,  ZARN_TYPE_F32, 8, 1, 8,  false, "n = 1 is refused" },
    { ZARN_TYPE_Q8_0, ZARN_TYPE_Q8_0, ZARN_TYPE_F32, 8, 1, 2,  false, "n = 1 is refused for quantized pairs too" },
    { ZARN_TYPE_Q8_0, ZARN_TYPE_Q8_0, ZARN_TYPE_F32, 5, 2, 2,  true,  "q8_0 with n = 2 is handled" },
    { ZARN_TYPE_F32,  ZARN_TYPE_F32,  ZARN_TYPE_F32, 8, 3, 8,  false, "f32 with n = 3 is refused" },
    { ZARN_TYPE_F32,  ZARN_TYPE_F32,  ZARN_TYPE_F32, 8, 4, 8,  true,  "f32 with n = 4 runs" },
    { ZARN_TYPE_F16,  ZARN_TYPE_F16,  ZARN_TYPE_F32, 8, 7, 16, false, "f16 with n = 7 is refused" },
    { ZARN_TYPE_F16,  ZARN_TYPE_F16,  ZARN_TYPE_F32, 8, 8, 16, true,  "f16 with n = 8 runs" },
    { ZARN_TYPE_F32,  ZARN_TYPE_F32,  ZARN_TYPE_F32, 8, 4, 6,  true,  "f32 with k = 6 runs: the last step reads fewer lanes" },
    { ZARN_TYPE_F16,  ZARN_TYPE_F16,  ZARN_TYPE_F32, 8, 8, 12, false, "f16 with k = 12 is refused" },
    { ZARN_TYPE_F32,  ZARN_TYPE_F32,  ZARN_TYPE_F32, 6, 4, 8,  true,  "f32 with m = 6 runs: the last two rows in a narrower tile" },
    { ZARN_TYPE_F16,  ZARN_TYPE_F16,  ZARN_TYPE_F32, 6, 8, 8,  false, "f16 with m = 6 is refused" },
    { ZARN_TYPE_Q4_0, ZARN_TYPE_F32,  ZARN_TYPE_F32, 8, 4, 2,  false, "q4_0 weights with f32 activations are refused" },
    { ZARN_TYPE_Q8_0, ZARN_TYPE_F32,  ZARN_TYPE_F32, 8, 4, 2,  false, "q8_0 weights with f32 activations are refused" },
    { ZARN_TYPE_F16,  ZARN_TYPE_F32,  ZARN_TYPE_F32, 8, 8, 8,  false, "f16 weights with f32 activations are refused" },
    { ZARN_TYPE_F32,  ZARN_TYPE_F32,  ZARN_TYPE_F16, 8, 4, 8,  false, "an f16 result is refused" },
    { ZARN_TYPE_Q4_0, ZARN_TYPE_Q8_0, ZARN_TYPE_F16, 8, 4, 2,  false, "an f16 result is refused for quantized pairs" },
    { ZARN_TYPE_Q4_1, ZARN_TYPE_Q8_1, ZARN_TYPE_F32, 8, 4, 2,  false, "other weight types are refused" },
};

TEST(cpu_sgemm, acceptance) {
    // Zero bytes are valid input for each type here, and 65536 of them cover the largest case, so
    // one pair of buffers serves the table.
    std::vector<uint8_t> a(1 << 16, 0), b(1 << 16, 0);
    for (const accept_case & c : k_accept_cases) {
        SCOPED_TRACE(c.why);
        std::vector<float> out = fresh_c(c.n, c.m);
        const zarn_compute_params p = { 0, 1, 0, nullptr, nullptr, false, false };
        // Calls the entry directly and not through call_entry, because ct varies here and
        // call_entry would replace it with f32.
        EXPECT_EQ(zarn_sgemm(&p, c.m, c.n, c.k, a.data(), c.k, b.data(), c.k, out.data(), c.m, c.at, c.bt, c.ct), c.taken);
        if (!c.taken) {
            for (float v : out) ASSERT_TRUE(unwritten(v)) << "a refusal writes nothing";
        }
    }
}

struct shape_case {
    zarn_type at, bt;
    int64_t m, n, k;
    const char * why;
};

// Sizes are picked for their remainders. 62 rows are 15 tiles of four and 2 over, 19 rows are 4
// tiles and 3 over, and k = 62 leaves 2 elements after 15 steps of four.
const shape_case k_shape_cases[] = {
    { ZARN_TYPE_F32, ZARN_TYPE_F32, 4, 4, 4, "smallest float product: one partial vector" },
    { ZARN_TYPE_F32, ZARN_TYPE_F32, 8, 7, 36, "n = 7: a 4-wide and a 3-wide column tile" },
    { ZARN_TYPE_F32, ZARN_TYPE_F32, 16, 9, 20, "m = 16 with one worker: row blocks of 16" },
    { ZARN_TYPE_F32, ZARN_TYPE_F32, 24, 13, 44, "m = 24: row blocks of 8" },
    { ZARN_TYPE_F32, ZARN_TYPE_F32, 12, 5, 64, "m = 12: row blocks of 4" },
    { ZARN_TYPE_F32, ZARN_TYPE_F32, 8, 300, 12, "n = 300: several column blocks" },
    { ZARN_TYPE_F32, ZARN_TYPE_F32, 8, 6, 1100, "k beyond one part of the k loop, with a partial vector" },
    { ZARN_TYPE_F32, ZARN_TYPE_F32, 62, 9, 2050, "m = 62, k = 2050: a low-rank path's odd rank, two rows past the tiles of four" },
    { ZARN_TYPE_F32, ZARN_TYPE_F32, 19, 5, 62, "m = 19 (three rows past the tiles), k = 62 (not a multiple of four)" },
    { ZARN_TYPE_F32, ZARN_TYPE_F32, 3, 4, 7, "m = 3: no tile of four rows, only the narrow one" },
    { ZARN_TYPE_F32, ZARN_TYPE_F32, 1, 300, 5, "m = 1 over several column blocks" },
    { ZARN_TYPE_F32, ZARN_TYPE_F32, 4, 4, 0, "k = 0 writes zeros" },
    { ZARN_TYPE_F16, ZARN_TYPE_F16, 8, 8, 8, "f16 smallest: half a wide vector" },
    { ZARN_TYPE_F16, ZARN_TYPE_F16, 20, 17, 1096, "f16 long rows in parts" },
    { ZARN_TYPE_Q8_0, ZARN_TYPE_Q8_0, 5, 4, 3, "q8_0 5 x 4: tiles of several shapes, odd block count" },
    { ZARN_TYPE_Q8_0, ZARN_TYPE_Q8_0, 37, 11, 8, "q8_0 edge tiles on both sides" },
    { ZARN_TYPE_Q8_0, ZARN_TYPE_Q8_0, 4, 3, 0, "q8_0 k = 0 writes zeros" },
    { ZARN_TYPE_Q4_0, ZARN_TYPE_Q8_0, 5, 4, 3, "q4_0 5 x 4" },
    { ZARN_TYPE_Q4_0, ZARN_TYPE_Q8_0, 33, 10, 17, "q4_0 edge tiles, odd block count" },
};

TEST(cpu_sgemm, forms_match_reference_and_write_each_element) {
    std::mt19937 rng(8);
    for (const form & f : forms()) {
        if (!f.runs) {
            // An unsupported form is passed over at first and reported after the main loop, since
            // GTEST_SKIP returns from the test and would cut off the forms that do run.
            continue;
        }
        for (const shape_case & c : k_shape_cases) {
            SCOPED_TRACE(testing::Message() << f.name << " " << zarn_type_name(c.at) << " m=" << c.m << " n=" << c.n
                                            << " k=" << c.k << ": " << c.why);
            const operands o = make_operands(c.at, c.bt, c.m, c.n, c.k, rng);
            const int64_t ldc = c.m + 3;
            // columns by stride, or each at its own pointer (ldc 0), here in reverse order
            for (const bool by_pointer : { false, true }) {
                SCOPED_TRACE(by_pointer ? "column pointers" : "stride");
                std::vector<float> out = fresh_c(c.n, ldc);
                // Maps a result column to its slot in the buffer. With pointers and n = 4, column
                // 0 lies in slot 3 and column 3 in slot 0, so a kernel that stepped by position
                // would put its results in the wrong columns.
                auto column = [&](int64_t j) { return by_pointer ? c.n - 1 - j : j; };
                std::vector<float *> cols((size_t) c.n);
                for (int64_t j = 0; j < c.n; ++j) {
                    cols[(size_t) j] = out.data() + column(j) * ldc;
                }
                if (by_pointer) {
                    // With ldc 0 the C argument is no longer an array of floats but an array of n
                    // column pointers, hence the cast.
                    ASSERT_TRUE(run_workers(f.fn, 1, o, reinterpret_cast<float *>(cols.data()), 0));
                } else {
                    ASSERT_TRUE(run_workers(f.fn, 1, o, out.data(), ldc));
                }
                for (int64_t j = 0; j < c.n; ++j) {
                    for (int64_t i = 0; i < ldc; ++i) {
                        const float v = out[(size_t) (column(j) * ldc + i)];
                        // The three floats after each column must still carry the start pattern. A
                        // kernel that stored a whole vector at a ragged edge would overwrite them.
                        if (i >= c.m) {
                            ASSERT_TRUE(unwritten(v)) << "written outside the result at (" << i << ", " << j << ")";
                            continue;
                        }
                        double ref, tol;
                        // An element that was skipped still holds NaN, which fails the comparison
                        // below at any tolerance, so this one check covers both wrong and missing
                        // values.
                        reference(o, i, j, ref, tol);
                        ASSERT_NEAR(v, ref, tol) << "at (" << i << ", " << j << ")";
                    }
                }
            }
        }
    }
    for (const form & f : forms()) {
        if (!f.runs) {
            GTEST_SKIP() << f.name << ": " << f.why_not;
        }
    }
}

TEST(cpu_sgemm, quantized_workers_split_tiles_without_changing_results) {
    std::mt19937 rng(21);
    for (const form & f : forms()) {
        if (!f.runs) {
            continue;
        }
        for (zarn_type at : { ZARN_TYPE_Q8_0, ZARN_TYPE_Q4_0 }) {
            // 37 rows and 14 columns leave ragged tiles for the common tile sizes, so the workers
            // have to divide pieces of unequal shape.
            const operands o = make_operands(at, ZARN_TYPE_Q8_0, 37, 14, 9, rng);
            std::vector<float> one = fresh_c(o.n, o.m);
            ASSERT_TRUE(run_workers(f.fn, 1, o, one.data(), o.m));
            // From a few workers up to 60, well beyond the 14 columns. However many there are,
            // each must return true and together they must cover C.
            for (int nth : { 2, 3, 8, 60 }) {
                SCOPED_TRACE(testing::Message() << f.name << " " << zarn_type_name(at) << " nth=" << nth);
                std::vector<float> many = fresh_c(o.n, o.m);
                ASSERT_TRUE(run_workers(f.fn, nth, o, many.data(), o.m));
                // Bits are compared, not values within a tolerance: an element's result may not
                // depend on which worker computed it. An element that no worker wrote would still
                // hold the pattern and differ.
                EXPECT_EQ(0, memcmp(one.data(), many.data(), one.size() * 4));
            }
        }
    }
}

// The listed jobs (any order, any worker, no barrier) take what the entry takes and give its bits:
// each shape's jobs run in a shuffled order must write every element once, as one worker's call does,
// float pairs also with B's rows given by pointers.
TEST(cpu_sgemm, listed_jobs_in_any_order_match_the_call) {
    for (const accept_case & c : k_accept_cases) {
        // The job count takes no result type, so only the rows with an f32 result can be compared
        // with what the entry accepts.
        if (c.ct == ZARN_TYPE_F32) {
            EXPECT_EQ(zarn_sgemm_jobs(c.m, c.n, c.k, c.at, c.bt) > 0, c.taken) << c.why;
        }
    }
    using listed_fn = int64_t (*)(int64_t, int64_t, int64_t, int64_t, const void *, int64_t, const void *, int64_t, void *,
                                  int64_t, zarn_type);
    std::vector<std::pair<form, listed_fn>> listed;
    const std::vector<form> all = forms();
    // Starts at 1 because the entry at index 0 has no listed counterpart. Each wide form is paired
    // with its own listed function, so that both sides of the comparison come from the same
    // instruction set.
    for (size_t i = 1; i < all.size(); ++i) {
        if (all[i].runs) {
            listed.push_back({ all[i], std::string(all[i].name) == "avx2" ? CPU_FORM_AVX2(zarn_sgemm_listed)
                                                                           : CPU_FORM_AVX512(zarn_sgemm_listed) });
        }
    }
    if (listed.empty()) {
        GTEST_SKIP() << "no wide form runs here";
    }
    std::mt19937 rng(34);
    // the shapes, and a routed expert's: many rows in several row blocks, an odd column count
    std::vector<shape_case> shapes(std::begin(k_shape_cases), std::end(k_shape_cases));
    shapes.push_back({ ZARN_TYPE_F16, ZARN_TYPE_F16, 256, 37, 64, "f16 expert: 16 row blocks, columns in tiles of 3 and 2" });
    shapes.push_back({ ZARN_TYPE_Q8_0, ZARN_TYPE_Q8_0, 256, 37, 4, "q8_0 expert: its tiles in several parts" });
    for (const auto & [f, fn] : listed) {
        for (const shape_case & c : shapes) {
            SCOPED_TRACE(testing::Message() << f.name << " " << zarn_type_name(c.at) << " m=" << c.m << " n=" << c.n
                                            << " k=" << c.k << ": " << c.why);
            const operands o = make_operands(c.at, c.bt, c.m, c.n, c.k, rng);
            const int64_t ldc = c.m + 3;
            std::vector<float> one = fresh_c(c.n, ldc);
            // The expected bits come from the same form run by one worker, not from the reference,
            // so no tolerance is needed.
            ASSERT_TRUE(run_workers(f.fn, 1, o, one.data(), ldc));
            // Job -1 does no work and only returns the number of jobs for this shape, which is why
            // the operands may be null.
            const int64_t n_jobs = fn(-1, o.m, o.n, o.k, nullptr, 0, nullptr, 0, nullptr, 0, o.at);
            ASSERT_GT(n_jobs, 0);
            std::vector<int64_t> order((size_t) n_jobs);
            // Each job number appears once and is then shuffled. The generator has a fixed seed,
            // so a failing order comes up again on the next run.
            for (int64_t j = 0; j < n_jobs; ++j) order[(size_t) j] = j;
            std::shuffle(order.begin(), order.end(), rng);
            std::vector<float> jobs = fresh_c(c.n, ldc);
            for (int64_t j : order) {
                // A job returns the total count as well, the same number that the query with -1
                // gave, whichever job ran.
                EXPECT_EQ(fn(j, o.m, o.n, o.k, o.a.data(), o.lda, o.b.data(), o.ldb, jobs.data(), ldc, o.at), n_jobs);
            }
            // A job that skipped an element leaves the pattern there, and one that strayed into
            // the gaps destroys it. Either shows as a difference, because the whole buffer is
            // compared.
            EXPECT_EQ(0, memcmp(one.data(), jobs.data(), one.size() * 4));
            if (c.at != ZARN_TYPE_F32 && c.at != ZARN_TYPE_F16) {
                continue;
            }
            // float pairs with ldb 0: row j of B where its pointer says (a routed token's row in place);
            // the rows lie in reverse order, so a row read by position instead shows
            const size_t row_bytes = elem_size(c.bt) * (size_t) o.ldb;
            std::vector<uint8_t> reversed(o.b.size());
            std::vector<const void *> row_at((size_t) o.n);
            // Row j moves to position n - 1 - j together with its spare elements, and row_at keeps
            // its new address. With n = 4, row 0 ends up at position 3.
            for (int64_t j = 0; j < o.n; ++j) {
                uint8_t * to = reversed.data() + (size_t) (o.n - 1 - j) * row_bytes;
                memcpy(to, o.b.data() + (size_t) j * row_bytes, row_bytes);
                row_at[(size_t) j] = to;
            }
            std::vector<float> by_pointer = fresh_c(c.n, ldc);
            for (int64_t j : order) {
                // ldb 0 makes the B argument an array of row pointers. The same shuffled job order
                // is used again.
                fn(j, o.m, o.n, o.k, o.a.data(), o.lda, row_at.data(), 0, by_pointer.data(), ldc, o.at);
            }
            EXPECT_EQ(0, memcmp(one.data(), by_pointer.data(), one.size() * 4));
        }
    }
}

TEST(cpu_sgemm, f16_tiles_accumulate_past_the_half_range) {
    // 16 products of 200 * 200 sum to 640000, far beyond the largest half (65504)
    const int64_t m = 4, n = 8, k = 16;
    // 200 is exact in half precision, and two products already sum to 80000, so a half accumulator
    // would overflow at once. In f32 each partial sum is a multiple of 40000 below 2^24 and
    // therefore exact, so the result must equal 640000 whatever the order of summing.
    std::vector<zarn_fp16_t> a((size_t) (m * k), zarn_fp32_to_fp16(200.0f)), b((size_t) (n * k), zarn_fp32_to_fp16(200.0f));
    for (const form & f : forms()) {
        if (!f.runs) {
            continue;
        }
        SCOPED_TRACE(f.name);
        std::vector<float> c((size_t) (m * n), 0.0f);
        const zarn_compute_params p = { 0, 1, 0, nullptr, nullptr, false, false };
        ASSERT_TRUE(f.fn(&p, m, n, k, a.data(), k, b.data(), k, c.data(), m, ZARN_TYPE_F16, ZARN_TYPE_F16));
        for (float v : c) EXPECT_EQ(v, 640000.0f);
    }
}

// Half (and f32) weights against f32 activations (the BLAS backend's f16 and f32 products): each result
// is the in-order fused sum over k of the widened weights times the activations as they are, so the form
// must equal a scalar std::fma loop bit for bit, and write nothing outside the m x n results.
TEST(cpu_sgemm, half_and_f32_weights_times_f32_rows_equal_the_in_order_fused_sum) {
    if (!zarn_cpu_has_f16_f32_gemm()) {
        GTEST_SKIP() << "no wide form of the f16 x f32 product on this processor";
    }
    struct f16_case { int64_t m, n, k; const char * why; };
    // The sizes follow the layout: m = 70 is two panels of 32 and 6 rows, and n = 29 is two blocks
    // of 12 and one of 5.
    const f16_case cases[] = {
        { 32, 12, 128, "one panel, one block of activation rows, one part of k" },
        { 70, 29, 300, "ragged: two panels and six rows, blocks of 12 and a last of 5, k in three parts ending short" },
        { 17, 1, 16, "17 rows: one lane of a second vector; one activation row" },
        { 5, 13, 7, "fewer rows than a vector, k shorter than one widened column block" },
        { 48, 24, 1000, "a panel of 32 and one of 16; k past several parts, not a multiple of 16" },
        { 3, 4, 0, "k = 0 writes zeros" },
        { 300, 31, 520, "two blocks of widened rows, the last ending in a short panel; a group split between the calls" },
    };
    std::mt19937 rng(31);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    for (const f16_case & c : cases) {
        SCOPED_TRACE(testing::Message() << "m=" << c.m << " n=" << c.n << " k=" << c.k << ": " << c.why);
        // strides past the row ends, so a read or write past them shows
        const int64_t ldw = c.k + 5, ldx = c.k + 3, ldc = c.m + 7;
        std::vector<zarn_fp16_t> w((size_t) (c.m * ldw + 8));
        std::vector<float> x((size_t) (c.n * ldx + 8));
        for (zarn_fp16_t & v : w) v = zarn_fp32_to_fp16(nd(rng));
        for (float & v : x) v = nd(rng);
        // the rows laid out in two calls, as two workers would, then multiplied in two blocks of rows
        std::vector<float> xp((size_t) zarn_cpu_f16_f32_gemm_rows_size(c.k, c.n));
        // The split pays no regard to the blocks of 12: n = 29 gives 14 and 15, so the second
        // block is laid out by both calls. With n = 1 the first half is empty and the call must
        // accept zero rows.
        const int64_t half = c.n / 2;
        zarn_cpu_f16_f32_gemm_pack_rows(c.k, x.data(), ldx, c.n, 0, half, xp.data());
        // Both calls get the same x and xp bases and the full n. The start row alone tells them
        // which part of the shared layout to fill, so two workers can lay out one buffer.
        zarn_cpu_f16_f32_gemm_pack_rows(c.k, x.data(), ldx, c.n, half, c.n - half, xp.data());
        std::vector<float> out = fresh_c(c.n, ldc);
        ASSERT_TRUE(zarn_cpu_f16_f32_gemm(c.k, w.data(), ldw, c.m, xp.data(), c.n, 0, half, out.data(), ldc));
        // xp is passed whole but out is not: the output pointer is that of the first row in the
        // range, so the second call has to start at half * ldc.
        ASSERT_TRUE(zarn_cpu_f16_f32_gemm(c.k, w.data(), ldw, c.m, xp.data(), c.n, half, c.n - half, out.data() + half * ldc, ldc));
        for (int64_t j = 0; j < c.n; ++j) {
            for (int64_t i = 0; i < ldc; ++i) {
                const float v = out[(size_t) (j * ldc + i)];
                if (i >= c.m) {
                    ASSERT_TRUE(unwritten(v)) << "written outside the result at (" << i << ", " << j << ")";
                    continue;
                }
                float want = 0.0f;
                for (int64_t l = 0; l < c.k; ++l) {
                    // fma rounds once for each step, and the steps run in order from l = 0. A
                    // separate multiply and add, or lanes summed in another order, could differ in
                    // the last bit and fail the exact comparison below.
                    want = std::fma(zarn_fp16_to_fp32(w[(size_t) (i * ldw + l)]), x[(size_t) (j * ldx + l)], want);
                }
                ASSERT_EQ(v, want) << "at (" << i << ", " << j << ")";
            }
        }
        // The same product of f32 weights (the BLAS backend's f32 products where this form runs): the
        // weights as they are, no value rounded to half on the way, and NaN past each row's end, so a
        // read beyond it shows.
        std::vector<float> wf((size_t) (c.m * ldw + 8), std::numeric_limits<float>::quiet_NaN());
        for (int64_t i = 0; i < c.m; ++i) {
            for (int64_t l = 0; l < c.k; ++l) wf[(size_t) (i * ldw + l)] = nd(rng);
        }
        std::vector<float> outf = fresh_c(c.n, ldc);
        // The laid-out activation rows are used again as they are: their layout does not depend on
        // the type of the weights.
        ASSERT_TRUE(zarn_cpu_f32_f32_gemm(c.k, wf.data(), ldw, c.m, xp.data(), c.n, 0, half, outf.data(), ldc));
        ASSERT_TRUE(zarn_cpu_f32_f32_gemm(c.k, wf.data(), ldw, c.m, xp.data(), c.n, half, c.n - half, outf.data() + half * ldc, ldc));
        for (int64_t j = 0; j < c.n; ++j) {
            for (int64_t i = 0; i < ldc; ++i) {
                const float v = outf[(size_t) (j * ldc + i)];
                if (i >= c.m) {
                    ASSERT_TRUE(unwritten(v)) << "f32 weights: written outside the result at (" << i << ", " << j << ")";
                    continue;
                }
                float want = 0.0f;
                for (int64_t l = 0; l < c.k; ++l) {
                    want = std::fma(wf[(size_t) (i * ldw + l)], x[(size_t) (j * ldx + l)], want);
                }
                ASSERT_EQ(v, want) << "f32 weights: at (" << i << ", " << j << ")";
            }
        }
#ifdef ZARN_CPU_BUILD_AVX512
        // A routed expert's form: half-precision rows gathered from scattered places (here every other
        // row, last first) a group at a time, each result row written into a place of its own past r0.
        constexpr int64_t NR = ZARN_F16_F32_GEMM_NR;
        // NaN between and past the rows, so a read outside them shows
        std::vector<zarn_fp16_t> xh((size_t) (2 * c.n * ldx + 8), (zarn_fp16_t) 0x7e00);
        // Row j starts at (n - 1 - j) * 2 * ldx, so with n = 4 row 0 begins at 6 * ldx and row 3
        // at 0. The stride of NaN after each row turns a row taken from the wrong place into a
        // visible error.
        auto half_row = [&](int64_t j) { return xh.data() + (c.n - 1 - j) * 2 * ldx; };
        for (int64_t j = 0; j < c.n; ++j) {
            for (int64_t l = 0; l < c.k; ++l) half_row(j)[l] = zarn_fp32_to_fp16(x[(size_t) (j * ldx + l)]);
        }
        // One float more than the layout needs. It starts as 0 and is checked after the products,
        // to show that the packing stayed within its size.
        std::vector<float> xg((size_t) zarn_cpu_f16_f32_gemm_rows_size(c.k, c.n) + 1, 0.0f);
        for (int64_t g = 0; g * NR < c.n; ++g) {
            const zarn_fp16_t * from[NR];
            // The last group may hold fewer than NR rows. Only the first n pointers are set then,
            // so the packer must not look at the others.
            const int n = (int) std::min<int64_t>(NR, c.n - g * NR);
            for (int r = 0; r < n; ++r) from[r] = half_row(g * NR + r);
            zarn_f16_f32_pack_half_group_avx512(c.k, from, n, c.n, g, xg.data());
        }
        const int64_t r0 = 3;
        std::vector<float> listed = fresh_c(c.n, ldc);
        std::vector<float *> places((size_t) c.n);
        // Row j goes to slot (j + 1) % n, a rotation: with n = 4, row 0 lands in slot 1 and row 3
        // in slot 0. No row is where a plain stride would put it, except when n = 1.
        for (int64_t j = 0; j < c.n; ++j) places[(size_t) j] = listed.data() + ((j + 1) % c.n) * ldc;
        zarn_f16_f32_gemm_listed_avx512(c.k, w.data(), ldw, c.m, xg.data(), c.n, places.data(), r0);
        for (int64_t j = 0; j < c.n; ++j) {
            const float * row = places[(size_t) j];
            for (int64_t i = 0; i < ldc; ++i) {
                // The results start at r0 = 3 in each place. As ldc is m + 7, three floats before
                // them and four after must stay untouched.
                if (i < r0 || i >= r0 + c.m) {
                    ASSERT_TRUE(unwritten(row[i])) << "listed: written outside the rows at (" << i << ", " << j << ")";
                    continue;
                }
                float want = 0.0f;
                for (int64_t l = 0; l < c.k; ++l) {
                    // The activations are read back from the halves, because rounding x to half
                    // has already changed them. The weight row is i - r0, as the result is shifted
                    // by r0.
                    want = std::fma(zarn_fp16_to_fp32(w[(size_t) ((i - r0) * ldw + l)]), zarn_fp16_to_fp32(half_row(j)[l]), want);
                }
                ASSERT_EQ(row[i], want) << "listed: at (" << i << ", " << j << ")";
            }
        }
        EXPECT_EQ(xg.back(), 0.0f) << "laid-out rows ran past their size";
        // A routed f32 expert's form: the scattered f32 rows laid out as they are, the f32 weights (NaN
        // past each row's end) against them, each result row in its own place.
        std::vector<float> xs((size_t) (2 * c.n * ldx + 8), std::numeric_limits<float>::quiet_NaN());
        auto f32_src = [&](int64_t j) { return xs.data() + (c.n - 1 - j) * 2 * ldx; };
        for (int64_t j = 0; j < c.n; ++j) {
            for (int64_t l = 0; l < c.k; ++l) f32_src(j)[l] = x[(size_t) (j * ldx + l)];
        }
        // Sized like the half-precision layout, guard float included: both packers produce the
        // same arrangement of f32 values.
        std::vector<float> xgf(xg.size(), 0.0f);
        for (int64_t g = 0; g * NR < c.n; ++g) {
            const float * from[NR];
            const int n = (int) std::min<int64_t>(NR, c.n - g * NR);
            for (int r = 0; r < n; ++r) from[r] = f32_src(g * NR + r);
            zarn_f16_f32_pack_f32_group_avx512(c.k, from, n, c.n, g, xgf.data());
        }
        EXPECT_EQ(xgf.back(), 0.0f) << "f32 laid-out rows ran past their size";
        std::vector<float> listed_f = fresh_c(c.n, ldc);
        std::vector<float *> places_f((size_t) c.n);
        for (int64_t j = 0; j < c.n; ++j) places_f[(size_t) j] = listed_f.data() + ((j + 1) % c.n) * ldc;
        zarn_f32_f32_gemm_listed_avx512(c.k, wf.data(), ldw, c.m, xgf.data(), c.n, places_f.data(), r0);
        for (int64_t j = 0; j < c.n; ++j) {
            const float * row = places_f[(size_t) j];
            for (int64_t i = 0; i < ldc; ++i) {
                if (i < r0 || i >= r0 + c.m) {
                    ASSERT_TRUE(unwritten(row[i])) << "f32 listed: written outside the rows at (" << i << ", " << j << ")";
                    continue;
                }
                float want = 0.0f;
                for (int64_t l = 0; l < c.k; ++l) {
                    // Neither operand passes through half here, so a packer or kernel that rounded
                    // on the way would fail the exact comparison.
                    want = std::fma(wf[(size_t) ((i - r0) * ldw + l)], f32_src(j)[l], want);
                }
                ASSERT_EQ(row[i], want) << "f32 listed: at (" << i << ", " << j << ")";
            }
        }
        // The same groups laid out straight from f32 rows, each value rounded to half on the way: the
        // floats of the row converter's halves widened, for values that round (ties to even), overflow,
        // go subnormal or are NaN (any payload, either sign) or infinite.
        std::vector<float> xf((size_t) (2 * c.n * ldx + 8), std::numeric_limits<float>::quiet_NaN());
        // Halves between 2048 and 4096 are 2 apart, so 2049 is a tie that goes to 2048 and 2051
        // one that goes to 2052. 70000 and -65520 become infinite, and 1e-7 and -3e-8 round to two
        // and one of the smallest subnormal steps.
        const float odd[] = { 2049.0f, 2051.0f, 70000.0f, -65520.0f, 1e-7f, -3e-8f, -0.0f, INFINITY,
                              std::bit_cast<float>(0x7F800001u), std::bit_cast<float>(0xFFFFFFFFu), std::bit_cast<float>(0x7FA5A5A5u) };
        auto f32_row = [&](int64_t j) { return xf.data() + (c.n - 1 - j) * 2 * ldx; };
        // At least one element per row is allocated, so that the pointer is valid for k = 0 as
        // well. The converted rows lie k apart, with no gap.
        std::vector<zarn_fp16_t> conv((size_t) std::max<int64_t>(c.k, 1) * (size_t) c.n);
        for (int64_t j = 0; j < c.n; ++j) {
            for (int64_t l = 0; l < c.k; ++l) {
                // Every fifth position takes a special value, shifted from row to row: row 0 at l
                // = 0, 5, 10 and row 1 at l = 2, 7, 12. For j = 1 and l = 2 the index is 3, which
                // picks -65520.
                f32_row(j)[l] = (l + 3 * j) % 5 == 0 ? odd[(size_t) ((l + j) % std::size(odd))] : x[(size_t) (j * ldx + l)];
            }
            zarn_fp32_to_fp16_row(f32_row(j), conv.data() + j * c.k, c.k);
        }
        // Both buffers start as zeros, so floats that neither packer fills compare equal and only
        // a difference in what was written can fail.
        std::vector<float> xr(xg.size(), 0.0f), xh2(xg.size(), 0.0f);
        for (int64_t g = 0; g * NR < c.n; ++g) {
            const float * from32[NR];
            const zarn_fp16_t * from16[NR];
            const int n = (int) std::min<int64_t>(NR, c.n - g * NR);
            for (int r = 0; r < n; ++r) {
                from32[r] = f32_row(g * NR + r);
                from16[r] = conv.data() + (g * NR + r) * c.k;
            }
            zarn_f16_f32_pack_rounded_group_avx512(c.k, from32, n, c.n, g, xr.data());
            zarn_f16_f32_pack_half_group_avx512(c.k, from16, n, c.n, g, xh2.data());
        }
        for (size_t i = 0; i < xr.size(); ++i) {
            // Compared as bits, because NaN entries would be unequal under == even when right, and
            // 0 would equal -0.
            ASSERT_EQ(std::bit_cast<uint32_t>(xr[i]), std::bit_cast<uint32_t>(xh2[i])) << "rounded layout: float " << i;
        }
#endif
    }
}

// Through the CPU backend: the driver hands f32, f16, q8_0 and q4_0 weights to the tiled kernels;
// any thread count gives the same bits, and those agree with the f64 product.
struct graph_case {
    zarn_type wt;
    int64_t m, n, k;
    const char * why;
};

const graph_case k_graph_cases[] = {
    { ZARN_TYPE_F32, 64, 19, 96, "f32: jobs shared through the chunk counter" },
    { ZARN_TYPE_F32, 16, 8, 600, "f32: fewer jobs than workers" },
    { ZARN_TYPE_F32, 62, 21, 62, "f32 at an odd rank: the narrow rows' jobs after the tiles of four" },
    { ZARN_TYPE_F32, 2, 17, 130, "f32 with two rows: only the narrow tile's jobs" },
    { ZARN_TYPE_F16, 32, 12, 128, "f16 weights: activations converted to f16 first" },
    { ZARN_TYPE_Q8_0, 40, 9, 256, "q8_0 weights: activations quantized, then the tiles" },
    { ZARN_TYPE_Q4_0, 36, 10, 320, "q4_0 weights" },
};

// Builds and computes one product on n_threads and returns its m * n results, m for each
// activation row. w is both input and output: on return it holds the weights as they were stored,
// with the rounding of their type.
std::vector<float> graph_product(const graph_case & c, int n_threads, std::vector<float> & w, std::vector<float> & x) {
    zarn_init_params ip = { 64 * 1024 * 1024, nullptr, false };
    zarn_context * ctx = zarn_init(ip);
    // The first dimension is the length of a row, so this tensor has m rows of k values.
    zarn_tensor * a = zarn_new_tensor_2d(ctx, c.wt, c.k, c.m);
    zarn_tensor * b = zarn_new_tensor_2d(ctx, ZARN_TYPE_F32, c.k, c.n);
    const zarn_type_traits_cpu * tr = zarn_get_type_traits_cpu(c.wt);
    for (int64_t r = 0; r < c.m; ++r) {
        // Goes row by row with the tensor's own byte stride, since a stored row of a quantized
        // type is not k * 4 bytes long.
        tr->from_float(w.data() + r * c.k, (char *) a->data + r * a->nb[1], c.k);
    }
    memcpy(b->data, x.data(), x.size() * 4);
    zarn_tensor * y = zarn_mul_mat(ctx, a, b);
    zarn_cgraph * g = zarn_new_graph(ctx);
    zarn_build_forward_expand(g, y);
    EXPECT_EQ(zarn_graph_compute_with_ctx(ctx, g, n_threads), ZARN_STATUS_SUCCESS);
    std::vector<float> out((size_t) (c.m * c.n));
    memcpy(out.data(), y->data, out.size() * 4);
    // the weights as the product saw them
    for (int64_t r = 0; r < c.m; ++r) {
        const void * row = (const char *) a->data + r * a->nb[1];
        float * dst = w.data() + r * c.k;
        switch (c.wt) {
            case ZARN_TYPE_F16:  for (int64_t l = 0; l < c.k; ++l) dst[l] = zarn_fp16_to_fp32(((const zarn_fp16_t *) row)[l]); break;
            case ZARN_TYPE_Q8_0: zarn_dequantize_row_q8_0(row, dst, c.k); break;
            case ZARN_TYPE_Q4_0: zarn_dequantize_row_q4_0(row, dst, c.k); break;
            // Only f32 weights get here: they were stored without change, so w already holds them.
            default: break;
        }
    }
    // The context owns the memory of the tensors, so the results and the decoded weights have to
    // be copied out before it is freed.
    zarn_free(ctx);
    return out;
}

TEST(cpu_sgemm, backend_products_agree_across_thread_counts) {
    std::mt19937 rng(3);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    for (const graph_case & c : k_graph_cases) {
        SCOPED_TRACE(testing::Message() << zarn_type_name(c.wt) << " m=" << c.m << " n=" << c.n << " k=" << c.k << ": " << c.why);
        std::vector<float> w0((size_t) (c.m * c.k)), x((size_t) (c.n * c.k));
        for (float & v : w0) v = nd(rng);
        for (float & v : x) v = nd(rng);
        // graph_product overwrites its weights, so each run gets a copy of w0. Encoding decoded
        // values again could store something else and spoil the comparison between thread counts.
        std::vector<float> w = w0;
        const std::vector<float> one = graph_product(c, 1, w, x);
        for (int nth : { 3, 8 }) {
            std::vector<float> w2 = w0;
            const std::vector<float> many = graph_product(c, nth, w2, x);
            EXPECT_EQ(0, memcmp(one.data(), many.data(), one.size() * 4)) << "threads " << nth;
        }
        // against f64 of the stored weights and the activations; quantized activations add their own
        // rounding (half a step of 1/127 of the block maximum per value)
        const bool quant = c.wt == ZARN_TYPE_Q8_0 || c.wt == ZARN_TYPE_Q4_0;
        for (int64_t j = 0; j < c.n; ++j) {
            for (int64_t i = 0; i < c.m; ++i) {
                double s = 0, sa = 0;
                for (int64_t l = 0; l < c.k; ++l) {
                    // For f16 weights the activations are rounded to half before the product, so
                    // the reference rounds them as well. Without that, their rounding error would
                    // exceed the narrow float tolerance.
                    const double xv = c.wt == ZARN_TYPE_F16 ? zarn_fp16_to_fp32(zarn_fp32_to_fp16(x[j * c.k + l])) : x[j * c.k + l];
                    s += (double) w[i * c.k + l] * xv;
                    sa += std::fabs((double) w[i * c.k + l] * xv);
                }
                // The bound scales with the sum of absolute products, so cancellation in s does
                // not tighten it. Float pairs get k epsilons of it, as for a plain f32 sum;
                // quantized ones get 3 percent, because the reference uses the activations before
                // they were quantized.
                const double tol = quant ? 0.03 * sa : (double) c.k * FLT_EPSILON * sa;
                ASSERT_NEAR(one[j * c.m + i], s, tol) << "at (" << i << ", " << j << ")";
            }
        }
    }
}

} // namespace
