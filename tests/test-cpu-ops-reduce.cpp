// SUM, SUM_ROWS, MEAN, CUMSUM, ARGMAX, COUNT_EQUAL, ARGSORT and TOP_K against f64 or exact references.
#include "fixtures/op-bench-abort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>

namespace {

using op_bench::abort_case;
using op_bench::check_abort_cases;
using op_bench::context;
using op_bench::fill_uniform;
using op_bench::get_f32;
using op_bench::set_f32;

// Compares unequal to everything, itself included, so the checks below that may meet it go through
// std::isnan rather than ==.
const float k_nan = std::numeric_limits<float>::quiet_NaN();

// Sum of |x| over a row: the scale of the rounding error of an f32 sum of n terms is n * eps * that.
double abs_sum(const float * x, int64_t n) {
    double s = 0;
    // The cast comes before fabs and the addition, so the scale itself is gathered in f64 and adds
    // no f32 rounding to the bound built from it.
    for (int64_t i = 0; i < n; i++) s += std::fabs((double) x[i]);
    return s;
}

TEST(cpu_sum, f32_rows_are_summed_in_f64) {
    context b;
    zarn_tensor * x = b.tensor(ZARN_TYPE_F32, { 3, 2, 2 });
    // Each row of three is 1e8, 1, -1e8. Neighbouring f32 values near 1e8 are 8 apart, so 1e8 + 1
    // falls back to 1e8 in f32 and the row would give 0. In f64 the 1 survives, each row gives 1
    // and the four rows give 4.
    set_f32(x, { 1e8f, 1, -1e8f, 1e8f, 1, -1e8f, 1e8f, 1, -1e8f, 1e8f, 1, -1e8f });
    EXPECT_EQ(b.compute_all(zarn_sum(b, x)), std::vector<float>{ 4.0f }); // an f32 running sum gives 0
}

// ne may list fewer than four sizes; the test pads the others with 1. lo and hi bound the random
// fill, and lo also selects the overflow check further down.
struct sum_case { zarn_type type; std::vector<int64_t> ne; float lo, hi; const char * why; };

// The last entry is built to overflow: 64 * 8 = 512 values of at least 4000 total at least
// 2,048,000, while the largest finite half is 65504.
const sum_case k_sum_cases[] = {
    { ZARN_TYPE_F32,  { 67, 5, 3, 2 }, -3, 3,    "f32 over four dimensions" },
    { ZARN_TYPE_F16,  { 40, 7 },       -2, 2,    "f16: row sums and total in f32" },
    { ZARN_TYPE_BF16, { 33, 4, 3 },    -5, 5,    "bf16: row sums and total in f32" },
    { ZARN_TYPE_F16,  { 64, 8 },       4e3f, 6e3f, "f16 total past the half range becomes infinity" },
};

TEST(cpu_sum, types_against_their_order) {
    for (const sum_case & c : k_sum_cases) {
        SCOPED_TRACE(c.why);
        context b;
        int64_t ne[4] = { 1, 1, 1, 1 };
        for (size_t d = 0; d < c.ne.size(); d++) ne[d] = c.ne[d];
        zarn_tensor * x = zarn_new_tensor(b, c.type, (int) c.ne.size(), ne);
        fill_uniform(x, c.lo, c.hi, 3);
        zarn_tensor * out = zarn_sum(b, x);
        b.compute_all(out);
        // The reference starts from what the tensor holds, not from the values drawn: f16 and bf16
        // storage has already rounded them, and that rounding is no error of the sum.
        const std::vector<float> xv = get_f32(x);
        // The outer dimensions are flattened into rows: 67 x 5 x 3 x 2 holds 2010 values, so nr is
        // 2010 / 67 = 30.
        const int64_t n0 = ne[0], nr = (int64_t) xv.size() / n0;
        // The f32 case adds each row in f64, then adds the row sums, and narrows once at the end.
        // Following the same grouping is what allows EXPECT_EQ here instead of a tolerance.
        if (c.type == ZARN_TYPE_F32) {
            double total = 0;
            for (int64_t r = 0; r < nr; r++) {
                double part = 0;
                for (int64_t i = 0; i < n0; i++) part += xv[r * n0 + i];
                total += part;
            }
            EXPECT_EQ(get_f32(out)[0], (float) total);
        } else {
            // f32 addition is not associative, so the half types must be referenced with the same
            // grouping: one f32 sum per row, then an f32 total over the rows. One flat running sum
            // could round to a different last bit.
            float total = 0;
            for (int64_t r = 0; r < nr; r++) {
                float part = 0;
                for (int64_t i = 0; i < n0; i++) part += xv[r * n0 + i];
                total += part;
            }
            // The total is narrowed only here, after the f32 additions, and compared as raw bits,
            // so a result that is one step off in the 16-bit type fails.
            const uint16_t want = c.type == ZARN_TYPE_F16 ? zarn_fp32_to_fp16(total) : zarn_fp32_to_bf16(total).bits;
            EXPECT_EQ(op_bench::get_bits16(out)[0], want);
            // Only the overflow case has lo above 1000. The bits are pinned to the half infinity
            // as well, so the check does not rest on the conversion helper alone.
            if (c.lo > 1000) {
                EXPECT_EQ(op_bench::get_bits16(out)[0], 0x7C00);
            }
        }
    }
}

TEST(cpu_sum_rows, examples_and_against_f64) {
    {
        context b;
        zarn_tensor * x = b.tensor(ZARN_TYPE_F32, { 4 });
        set_f32(x, { 1, 2, 3, 4 });
        EXPECT_EQ(b.compute_all(zarn_sum_rows(b, x)), std::vector<float>{ 10.0f });
        EXPECT_EQ(b.compute_all(zarn_mean(b, x)), std::vector<float>{ 2.5f });
    }
    // The lengths take a single element, the neighbours on both sides of 16, and a longer row that
    // is no multiple of 16 (300 = 18 * 16 + 12), so whole groups and leftovers are both summed.
    for (int64_t n0 : { 1, 15, 16, 17, 300 }) {
        SCOPED_TRACE(n0);
        context b;
        zarn_tensor * x = b.tensor(ZARN_TYPE_F32, { n0, 3, 2, 2 });
        fill_uniform(x, -2, 2, (uint32_t) n0);
        const std::vector<float> s = b.compute_all(zarn_sum_rows(b, x));
        const std::vector<float> m = b.compute_all(zarn_mean(b, x));
        const std::vector<float> xv = get_f32(x);
        // 3 * 2 * 2 = 12 rows give one value each. ASSERT stops the test here, before the loop
        // would index past a shorter result.
        ASSERT_EQ(s.size(), 12u);
        for (size_t r = 0; r < 12; r++) {
            double want = 0;
            for (int64_t i = 0; i < n0; i++) want += xv[r * n0 + i];
            // 6e-8 is about half the f32 epsilon, the relative error of one rounded addition. For
            // n0 = 300 with |x| up to 2 the row scale is at most 600, so the bound is at most 300
            // * 6e-8 * 600, about 0.011.
            const double tol = (double) n0 * 6e-8 * abs_sum(&xv[r * n0], n0);
            EXPECT_NEAR(s[r], want, tol) << r;
            // The mean inherits the error of the sum divided by n0; the added 1e-7 of the mean's
            // own size leaves room for rounding the division.
            EXPECT_NEAR(m[r], want / (double) n0, tol / (double) n0 + 1e-7 * std::fabs(want / n0)) << r;
        }
    }
}

TEST(cpu_cumsum, running_sums_per_row) {
    {
        context b;
        zarn_tensor * x = b.tensor(ZARN_TYPE_F32, { 4 });
        set_f32(x, { 1, 2, 3, 4 });
        EXPECT_EQ(b.compute_all(zarn_cumsum(b, x)), (std::vector<float>{ 1, 3, 6, 10 }));
    }
    context b;
    zarn_tensor * x = b.tensor(ZARN_TYPE_F32, { 37, 5, 3, 2 });
    fill_uniform(x, -1, 1, 8);
    const std::vector<float> got = b.compute_all(zarn_cumsum(b, x));
    const std::vector<float> xv = get_f32(x);
    // 5 * 3 * 2 = 30 rows of 37, indexed flat.
    for (size_t r = 0; r < 30; r++) {
        float acc = 0; // the order is fixed: one f32 running sum
        for (size_t i = 0; i < 37; i++) {
            // The accumulator restarts from the first element of each row, so nothing carries over
            // from the row before. ASSERT stops at the first wrong prefix, since the later ones
            // are built on it.
            acc = i == 0 ? xv[r * 37] : acc + xv[r * 37 + i];
            ASSERT_EQ(got[r * 37 + i], acc) << r << "," << i;
        }
    }
}

// want is an index, but compute_all hands results back as floats, so the tests compare it as a
// float. That is exact for the row lengths used here, far below 2^24.
struct argmax_case { std::vector<float> row; int32_t want; const char * why; };

TEST(cpu_argmax, last_maximum_and_nan) {
    // Trace of { 5, NaN, 1 }: 5 sets index 0; the NaN becomes the running maximum but equals
    // nothing, so the index stays 0; then 1 replaces the NaN and the index becomes 2. With the NaN
    // last, no element follows to take over and index 0 remains.
    const argmax_case cases[] = {
        { { 1, 3, 3, 2 },     2, "the last of equal maxima" },
        { { 5, k_nan, 1 },    2, "a NaN takes the running maximum, the next element takes over" },
        { { 5, 1, k_nan },    0, "a trailing NaN leaves the index" },
        { { -INFINITY, -INFINITY }, 1, "all minus infinity" },
        { { -3, -1, -2 },     1, "negative values" },
    };
    for (const argmax_case & c : cases) {
        SCOPED_TRACE(c.why);
        context b;
        zarn_tensor * x = b.tensor(ZARN_TYPE_F32, { (int64_t) c.row.size(), 2 });
        std::vector<float> v = c.row;
        // The row is stored twice, so the second row must give the same index counted from its own
        // start. The range comes from c.row because insert must not be given iterators into v
        // itself.
        v.insert(v.end(), c.row.begin(), c.row.end());
        set_f32(x, v);
        EXPECT_EQ(b.compute_all(zarn_argmax(b, x)), (std::vector<float>{ (float) c.want, (float) c.want }));
    }
}

// Rows as long as a vocabulary take a wide pass for the maximum: the same index as the running scan.
TEST(cpu_argmax, long_rows) {
    const int64_t n = 5003; // not a multiple of the lanes
    // set lists the (index, value) pairs written over the random background; the other elements
    // keep their drawn values.
    struct long_case { std::vector<std::pair<int64_t, float>> set; int32_t want; const char * why; };
    const long_case cases[] = {
        { { { 17, 9.0f }, { 4000, 9.0f } }, 4000, "the last of two equal maxima, far apart" },
        { { { 0, 9.0f } }, 0, "the maximum first" },
        { { { n - 1, 9.0f } }, (int32_t) n - 1, "the maximum in the tail past the last whole lane group" },
        { { { 30, 9.0f }, { 2000, k_nan }, { 2001, 8.5f } }, 2001, "a NaN resets the running maximum to the element after it" },
        { { { 30, 9.0f }, { n - 1, k_nan } }, 30, "a trailing NaN leaves the index" },
    };
    for (const long_case & c : cases) {
        SCOPED_TRACE(c.why);
        context b;
        zarn_tensor * x = b.tensor(ZARN_TYPE_F32, { n });
        // The background stays within -8..8, so the planted 9.0 and 8.5 stand above it. In the NaN
        // case this makes 8.5 at 2001 the largest value after the reset, although the 9.0 at 30 is
        // larger over the whole row.
        fill_uniform(x, -8, 8, 21);
        std::vector<float> v = get_f32(x);
        for (const auto & [i, val] : c.set) {
            v[(size_t) i] = val;
        }
        set_f32(x, v);
        EXPECT_EQ(b.compute_all(zarn_argmax(b, x)), (std::vector<float>{ (float) c.want }));
    }
    // signed zeros as the maximum are equal: the last of them
    context b;
    zarn_tensor * x = b.tensor(ZARN_TYPE_F32, { n });
    std::vector<float> v((size_t) n, -1.0f);
    v[100] = 0.0f;
    // -0.0 == 0.0 holds in IEEE comparison, so this later zero ties with the one at 100 and the
    // last-of-equals rule moves the answer to 3000. An ordering that told the signs apart would
    // stay at 100.
    v[3000] = -0.0f;
    set_f32(x, v);
    EXPECT_EQ(b.compute_all(zarn_argmax(b, x)), (std::vector<float>{ 3000.0f }));
}

TEST(cpu_count_equal, partial_counts_add_up) {
    for (int64_t rows : { 1, 10, 29 }) {
        SCOPED_TRACE(rows);
        context b;
        zarn_tensor * x = b.tensor(ZARN_TYPE_I32, { 23, rows, 2 });
        zarn_tensor * y = b.tensor(ZARN_TYPE_I32, { 23, rows, 2 });
        std::mt19937 rng((uint32_t) rows);
        std::vector<float> xv((size_t) zarn_nelements(x)), yv(xv.size());
        int64_t want = 0;
        for (size_t i = 0; i < xv.size(); i++) {
            // Only the values 0 to 3 occur, so about one pair in four matches. With 29 rows that
            // is roughly 333 of 23 * 29 * 2 = 1334 elements, spread over the rows that the workers
            // share.
            xv[i] = (float) (rng() % 4);
            yv[i] = (float) (rng() % 4);
            want += xv[i] == yv[i];
        }
        set_f32(x, xv);
        set_f32(y, yv);
        zarn_tensor * out = zarn_count_equal(b, x, y);
        // The same node is computed again for each thread count. The result must neither depend on
        // how the rows are split nor add to what the previous run left in out.
        for (int n_threads : op_bench::k_thread_counts) {
            ASSERT_TRUE(b.compute(out, n_threads));
            int64_t got = 0;
            // The count is a single 64-bit integer, so its bytes are copied out directly instead
            // of being read through the float helpers.
            memcpy(&got, out->data, sizeof(got));
            EXPECT_EQ(got, want) << n_threads << " threads";
        }
    }
}

TEST(cpu_argsort, examples_both_orders) {
    context b;
    zarn_tensor * x = b.tensor(ZARN_TYPE_F32, { 3 });
    set_f32(x, { 3, 1, 2 });
    // The result holds positions, not values: the smallest value, 1, sits at index 1, then 2 at
    // index 2, then 3 at index 0.
    EXPECT_EQ(b.compute_all(zarn_argsort(b, x, ZARN_SORT_ORDER_ASC)), (std::vector<float>{ 1, 2, 0 }));
    EXPECT_EQ(b.compute_all(zarn_argsort(b, x, ZARN_SORT_ORDER_DESC)), (std::vector<float>{ 0, 2, 1 }));
}

// Each row of idx must be a permutation of 0..n-1 that orders the row's values, equal values (and the
// NaNs) in index order: a router's ties pick the lowest expert ids.
void expect_sorted_rows(const std::vector<float> & xv, const std::vector<float> & idx, int64_t n, bool desc) {
    const int64_t nr = (int64_t) xv.size() / n;
    for (int64_t r = 0; r < nr; r++) {
        // Starts afresh for each row, because indices are relative to their row. With n indices,
        // each in range and none seen twice, the row is a full permutation and no separate check
        // for missing ones is needed.
        std::vector<bool> seen((size_t) n, false);
        for (int64_t j = 0; j < n; j++) {
            const int64_t k = (int64_t) idx[r * n + j];
            // The range tests come first so that seen[k] is not read out of bounds. A failed
            // ASSERT only leaves this helper; the calling test goes on with its next case.
            ASSERT_TRUE(k >= 0 && k < n && !seen[k]) << "row " << r << " is no permutation";
            seen[k] = true;
            if (j > 0) {
                const int64_t kp = (int64_t) idx[r * n + j - 1];
                const float prev = xv[r * n + kp], cur = xv[r * n + k];
                // Two NaNs compare unequal, so they need the isnan test to count as a tie, while
                // -0.0 and 0.0 tie through ==. For a tie the smaller index must come first in both
                // directions: descending is not the ascending order reversed.
                if ((std::isnan(prev) && std::isnan(cur)) || prev == cur) {
                    EXPECT_LT(kp, k) << "row " << r << ": equal values out of index order at " << j;
                }
                // A NaN may follow a number or another NaN in both orders. It must be skipped
                // before the comparison below, which is false whenever a NaN takes part.
                if (std::isnan(cur)) continue;
                ASSERT_FALSE(std::isnan(prev)) << "row " << r << ": a NaN sorts before a number";
                EXPECT_TRUE(desc ? prev >= cur : prev <= cur) << "row " << r << " at " << j;
            }
        }
    }
}

TEST(cpu_argsort, rows_in_order_with_ties_and_nan) {
    // nans and extremes overwrite separate positions of the random rows, so a case can hold NaNs,
    // infinities, signed zeros and plain ties together.
    struct sort_case { int64_t n, rows; bool nans, extremes; const char * why; };
    const sort_case cases[] = {
        { 1, 4, false, false, "single elements" },
        { 100, 7, false, false, "many rows, interleaved over the workers" },
        { 64, 5, true, false, "rows holding NaN stay permutations" },
        { 64, 3, true, true, "zeros of both signs equal, infinities at the ends, NaN after them" },
        { 128, 2, true, true, "the longest row ordered by counting" },
        { 300, 2, true, true, "a row past it, by comparisons" },
    };
    for (const sort_case & c : cases) {
        for (zarn_sort_order order : { ZARN_SORT_ORDER_ASC, ZARN_SORT_ORDER_DESC }) {
            SCOPED_TRACE(testing::Message() << c.why << (order == ZARN_SORT_ORDER_DESC ? " desc" : " asc"));
            context b;
            zarn_tensor * x = b.tensor(ZARN_TYPE_F32, { c.n, c.rows, 2 });
            // Seeded anew for each order, so ascending and descending sort the same values.
            std::mt19937 rng(9);
            std::vector<float> xv((size_t) zarn_nelements(x));
            // The remainder is unsigned and becomes a float before 4 is taken away, so 0 gives -4
            // instead of wrapping. Only nine values from -4 to 4 are possible, so a row of 64 is
            // bound to repeat some.
            for (float & v : xv) v = (float) (rng() % 9) - 4; // many ties
            if (c.nans) {
                for (size_t i = 0; i < xv.size(); i += 3) xv[i] = k_nan;
            }
            if (c.extremes) {
                const float special[] = { -0.0f, 0.0f, INFINITY, -INFINITY, -0.0f };
                // Takes the positions 1, 4, 7 and so on, where i / 3 counts 0, 1, 2 and walks
                // through special. The NaNs sit at 0, 3, 6, so neither overwrites the other, and
                // 2, 5, 8 keep their small integers.
                for (size_t i = 1; i < xv.size(); i += 3) xv[i] = special[(i / 3) % 5];
            }
            set_f32(x, xv);
            expect_sorted_rows(xv, b.compute_all(zarn_argsort(b, x, order)), c.n, order == ZARN_SORT_ORDER_DESC);
        }
    }
}

TEST(cpu_top_k, second_and_first_swapped) {
    struct top_case { int k; std::vector<float> want; };
    // In descending order { 1, 5, 2, 4, 3 } gives the indices 1, 3, 4, 2, 0. The first two trade
    // places, so k = 3 gives 3, 1, 4. With k = 1 there is no second entry to trade with and the
    // largest stays.
    const top_case cases[] = { { 3, { 3, 1, 4 } }, { 1, { 1 } }, { 2, { 3, 1 } } };
    for (const top_case & c : cases) {
        SCOPED_TRACE(c.k);
        context b;
        zarn_tensor * x = b.tensor(ZARN_TYPE_F32, { 5 });
        set_f32(x, { 1, 5, 2, 4, 3 });
        EXPECT_EQ(b.compute_all(zarn_top_k(b, x, c.k)), c.want);
    }
}

TEST(cpu_top_k, wide_rows_in_the_work_buffer) {
    context b;
    const int64_t n = 1000, k = 12;
    zarn_tensor * x = b.tensor(ZARN_TYPE_F32, { n, 9, 2 });
    fill_uniform(x, -10, 10, 14); // distinct values
    const std::vector<float> got = b.compute_all(zarn_top_k(b, x, (int) k)); // the bench guards the work buffer
    const std::vector<float> xv = get_f32(x);
    for (int64_t r = 0; r < 18; r++) {
        std::vector<int32_t> want((size_t) n);
        for (int64_t j = 0; j < n; j++) want[j] = (int32_t) j;
        // std::sort keeps no order among equal values, so this index reference is only unique
        // because the values are distinct.
        std::sort(want.begin(), want.end(), [&](int32_t a, int32_t c) { return xv[r * n + a] > xv[r * n + c]; });
        // Applied to the whole order before the first k entries are compared, to match the swapped
        // head of the result.
        std::swap(want[0], want[1]);
        for (int64_t j = 0; j < k; j++) {
            EXPECT_EQ(got[r * k + j], (float) want[j]) << r << "," << j;
        }
    }
}

// Rows as long as a vocabulary order only the values at or above a cut from block maxima: the whole
// row's ordering where it is unique; with equal values or a NaN at the cut, the k largest all the same.
TEST(cpu_top_k, long_rows) {
    const int64_t n = 20000;
    // exact: the values ordered are distinct, so the index order is the whole row's own
    struct long_case { int k; int levels; bool nan; bool exact; const char * why; };
    const long_case cases[] = {
        { 40, 0, false, true, "distinct values: the whole row's order" },
        { 1, 0, false, true, "one" },
        { 4, 0, true, true, "NaN in the row sorts after every number" },
        { 40, 30, false, false, "few distinct values: equal ones at the cut" },
        { 3000, 0, false, false, "k too large for the cut: the whole row sorted" },
    };
    for (const long_case & c : cases) {
        SCOPED_TRACE(c.why);
        context b;
        zarn_tensor * x = b.tensor(ZARN_TYPE_F32, { n, 2 });
        fill_uniform(x, -10, 10, 33);
        std::vector<float> xv = get_f32(x);
        for (size_t i = 0; i < xv.size(); i++) {
            if (c.levels > 0) {
                // Maps -10..10 onto whole numbers from about -15 to 15 for 30 levels: 3.3 * 30 /
                // 20 = 4.95 becomes 4. Some 650 elements then share each value, so the 40 largest
                // end inside a run of equals.
                xv[i] = std::floor(xv[i] * (float) c.levels / 20.0f);
            }
            // About one element in seven becomes NaN, which leaves far more than k = 4 numbers, so
            // a NaN among the results would be an error.
            if (c.nan && i % 7 == 3) {
                xv[i] = k_nan;
            }
        }
        set_f32(x, xv);
        const std::vector<float> got = b.compute_all(zarn_top_k(b, x, c.k));
        for (int64_t r = 0; r < 2; r++) {
            std::vector<int32_t> want((size_t) n);
            for (int64_t j = 0; j < n; j++) want[j] = (int32_t) j;
            // NaN is placed after the numbers and two NaNs count as equal. A bare va > vd would
            // make NaN equivalent to each number while the numbers differ among themselves, which
            // is no valid ordering for a sort.
            std::stable_sort(want.begin(), want.end(), [&](int32_t a, int32_t d) {
                const float va = xv[r * n + a], vd = xv[r * n + d];
                return !std::isnan(va) && (std::isnan(vd) || va > vd);
            });
            // For k = 1 the swap would move the second largest value into the only slot compared,
            // so it is left out.
            if (c.k > 1) std::swap(want[0], want[1]);
            std::vector<float> got_vals, want_vals;
            for (int64_t j = 0; j < c.k; j++) {
                if (c.exact) {
                    EXPECT_EQ(got[r * c.k + j], (float) want[j]) << r << "," << j;
                }
                got_vals.push_back(xv[r * n + (int64_t) got[r * c.k + j]]);
                want_vals.push_back(xv[r * n + want[j]]);
            }
            // Both lists are sorted before comparing, so the swapped head and the order of ties
            // drop out and only the set of k values, with their repeats, has to agree.
            std::sort(got_vals.begin(), got_vals.end());
            std::sort(want_vals.begin(), want_vals.end());
            EXPECT_EQ(got_vals, want_vals) << "row " << r << ": the k largest values";
        }
    }
}

TEST(cpu_reduce, refusals_name_the_check) {
    const abort_case cases[] = {
        { [](context & b) {
              zarn_tensor * x = b.tensor(ZARN_TYPE_F32, { 4, 3 });
              zarn_tensor * n = zarn_argsort(b, x, ZARN_SORT_ORDER_ASC);
              // The node is built with a valid order and edited afterwards, so the value reaches
              // the compute routine itself. Several cases below do the same with a source, a
              // stride or a parameter.
              n->op_params[0] = 2;
              b.compute(n, 1);
          },
          "zarn/src/zarn-cpu/ops:#: invalid sort order", "sort order 2" },
        { [](context & b) {
              zarn_tensor * x = b.tensor(ZARN_TYPE_F32, { 4, 3 });
              // Transposing a 4 x 3 f32 tensor swaps its strides: neighbours along dimension 0 are
              // then one old row apart, 4 * 4 = 16 bytes instead of 4.
              b.compute(zarn_cumsum(b, zarn_transpose(b, x)), 1);
          },
          "zarn/src/zarn-cpu/ops:#: ZARN_ASSERT(src0->nb[0] == sizeof(float)) failed", "cumsum of a transposed view" },
        { [](context & b) {
              zarn_tensor * x = b.tensor(ZARN_TYPE_F32, { 4, 3 });
              b.compute(zarn_sum_rows(b, zarn_transpose(b, x)), 3);
          },
          "zarn/src/zarn-cpu/ops:#: ZARN_ASSERT(src0->nb[0] == sizeof(float)) failed", "sum_rows of a transposed view" },
        { [](context & b) {
              zarn_tensor * x = b.tensor(ZARN_TYPE_I32, { 4, 3 });
              zarn_tensor * n = zarn_count_equal(b, x, x);
              // Both operands are i32 when the node is built; the second is exchanged only now,
              // with the shape kept, so the type is the one thing that differs.
              n->src[1] = b.tensor(ZARN_TYPE_F32, { 4, 3 });
              b.compute(n, 1);
          },
          "zarn/src/zarn-cpu/ops:#: ZARN_ASSERT(src1->type == ZARN_TYPE_I32) failed", "count_equal of i32 and f32" },
        { [](context & b) {
              zarn_tensor * x = b.tensor(ZARN_TYPE_I32, { 4, 3 });
              zarn_tensor * n = zarn_count_equal(b, x, x);
              // 3 x 4 holds the same 12 elements as 4 x 3, so comparing element counts would not
              // notice the difference; the shapes themselves must be compared.
              n->src[1] = b.tensor(ZARN_TYPE_I32, { 3, 4 });
              b.compute(n, 1);
          },
          "zarn/src/zarn-cpu/ops:#: ZARN_ASSERT(zarn_are_same_shape(src0, src1)) failed", "count_equal of two shapes" },
        { [](context & b) {
              zarn_tensor * x = b.tensor(ZARN_TYPE_F32, { 4, 3 });
              zarn_tensor * n = zarn_top_k(b, x, 2);
              // Places the output indices 8 bytes apart instead of 4.
              n->nb[0] = 8;
              b.compute(n, 1);
          },
          "zarn/src/zarn-cpu/ops:#: ZARN_ASSERT(nb0 == sizeof(float)) failed", "top_k into spaced indices" },
        { [](context & b) {
              zarn_tensor * x = b.tensor(ZARN_TYPE_I32, { 4, 3 });
              // No edit is needed here: the node can be built for i32, and it is the computation
              // that refuses the type.
              zarn_tensor * n = zarn_sum(b, x);
              b.compute(n, 1);
          },
          "zarn/src/zarn-cpu/ops:#: fatal error", "sum of i32" },
    };
    check_abort_cases(cases);
}

} // namespace
