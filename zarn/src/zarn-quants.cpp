// Shared scale searches and the block formats of 32 to 256 values without sub-block scales:
// Q4_0 ... Q8_1, Q1_0, Q2_0, MXFP4, NVFP4, TQ1_0, TQ2_0 and Q8_K.
#define ZARN_FILE "zarn/src/zarn-quants"
#include "zarn-quants.h"

#include <cinttypes>
#include <cmath>
#include <cstring>

// ---------------------------------------------------------------------------------------------
// Checks shared by the row quantizers

bool zarn_quant_find_nonfinite(const float * src, int64_t nrows, int64_t n, int64_t * row, int64_t * col) {
    for (int64_t r = 0; r < nrows; ++r) {
        const float * x = src + r * n;
        // group test first: most rows are clean, and an OR of the flags vectorises
        bool bad = false;
        // The flags are gathered over the whole row with no early exit, since a branch on each
        // value would stop the loop from being vectorised. Only a row known to be bad pays for the
        // second loop, which finds the column.
        for (int64_t j = 0; j < n; ++j) {
            bad |= !std::isfinite(x[j]);
        }
        if (!bad) {
            continue;
        }
        for (int64_t j = 0; j < n; ++j) {
            if (!std::isfinite(x[j])) {
                *row = r;
                *col = j;
                return true;
            }
        }
    }
    return false;
}

// The list is kept by hand: any type without a case here answers false through the default, so a
// new type of this group has to be added.
bool zarn_quant_is_grid_type(enum zarn_type type) {
    switch (type) {
        case ZARN_TYPE_IQ2_XXS:
        case ZARN_TYPE_IQ2_XS:
        case ZARN_TYPE_IQ2_S:
        case ZARN_TYPE_IQ3_XXS:
        case ZARN_TYPE_IQ3_S:
        case ZARN_TYPE_IQ1_S:
        case ZARN_TYPE_IQ1_M:
            return true;
        default:
            return false;
    }
}

// Gate for a whole matrix before anything is written. The shape tests come first because the scan
// for nan and infinity reads nrows * n_per_row values and would run on a meaningless length
// otherwise. With a block size of 32, a row of 100 values is refused, as 4 of them would fit no
// block. An empty matrix passes.
bool zarn_quant_rows_ok(enum zarn_type type, const float * src, int64_t nrows, int64_t n_per_row) {
    const int64_t blck = zarn_blck_size(type);
    if (nrows < 0 || n_per_row < 0) {
        zarn_log_internal(ZARN_LOG_LEVEL_ERROR, "quantize_%s: invalid shape of %" PRId64 " rows of %" PRId64 " values\n",
                          zarn_type_name(type), nrows, n_per_row);
        return false;
    }
    if (n_per_row % blck != 0) {
        // a remainder would be dropped silently while the caller counts it as written
        zarn_log_internal(ZARN_LOG_LEVEL_ERROR,
                          "quantize_%s: n_per_row = %" PRId64 " is not a multiple of the block size %" PRId64 " of %s\n",
                          zarn_type_name(type), n_per_row, blck, zarn_type_name(type));
        return false;
    }
    int64_t row = 0;
    int64_t col = 0;
    if (zarn_quant_find_nonfinite(src, nrows, n_per_row, &row, &col)) {
        // The value is read again only to choose the word in the message; the scan reports a
        // position, not which kind of value it met.
        const float v = src[row * n_per_row + col];
        zarn_log_internal(ZARN_LOG_LEVEL_ERROR, "quantize_%s: row %" PRId64 " is invalid: %s value at column %" PRId64 "\n",
                          zarn_type_name(type), row, std::isnan(v) ? "nan" : "inf", col);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Shared scale searches

namespace {

// Scale searches try many scales on the same values: they run side by side, one a lane, each lane doing
// the scalar steps in the scalar order (no fused steps in this library), so each trial's sums are those
// of the trial alone. Lanes as wide as the processor's vectors; they never leave this file, so how a
// build passes them to a function does not matter.
#if defined(__AVX512F__)
constexpr int k_trial_lanes = 16;
#else
constexpr int k_trial_lanes = 8;
#endif
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
// Both vector types have lanes of the same width, so a cast between them reinterprets the bits
// lane by lane, whereas __builtin_convertvector converts the numbers. The helpers below rely on
// this difference.
typedef float   trial_f __attribute__((vector_size(k_trial_lanes * sizeof(float))));
typedef int32_t trial_i __attribute__((vector_size(k_trial_lanes * sizeof(int32_t))));

// round_to_int of each lane
inline __attribute__((always_inline)) trial_i trial_round(trial_f v) {
    // The constant is 1.5 * 2^23, where neighbouring floats are 1 apart, so the addition itself
    // rounds to a whole number, ties to even in the default rounding mode. The low 23 bits then
    // hold the result plus 0x00400000, which the next line takes off: -3 leaves 0x003FFFFD and
    // comes back as -3. This holds only while the magnitude stays below about 2^22.
    const trial_f s = v + 12582912.0f;
    return ((trial_i) s & 0x007FFFFF) - 0x00400000;
}

// Clamps without branches. A lane comparison yields all ones or all zeros, so each result serves
// as a mask choosing between the lane and its bound. The upper test runs on the already raised
// value; lo must not exceed hi.
inline __attribute__((always_inline)) trial_i trial_clamp(trial_i l, trial_i lo, trial_i hi) {
    const trial_i under = (trial_i) (l < lo);
    l = (l & ~under) | (lo & under);
    const trial_i over = (trial_i) (l > hi);
    return (l & ~over) | (hi & over);
}

// round_to_int of each lane, clamped to [0, top], as floats
inline __attribute__((always_inline)) trial_f trial_levels(trial_f v, trial_i top) {
    // The second argument, trial_i{}, is the lower bound of zero in every lane. The levels come
    // back as floats because the callers multiply them straight into weighted sums.
    return __builtin_convertvector(trial_clamp(trial_round(v), trial_i{}, top), trial_f);
}

inline __attribute__((always_inline)) trial_f trial_abs(trial_f v) {
    // Clearing the sign bit gives the magnitude without a comparison, for all lanes at once.
    return (trial_f) ((trial_i) v & 0x7FFFFFFF);
}

#pragma GCC diagnostic pop

} // namespace

// Finds one scale for signed levels -nmax ... nmax-1 and stores them in L raised by nmax, so L
// holds 0 ... 2*nmax-1. A first guess is followed by 18 slightly different inverse scales, and the
// one whose levels fit best under the weights wins. A null w means each value is weighted by its
// own square. The returned scale can be negative; x[i] is approximated by scale * (L[i] - nmax).
float zarn_make_qx_quants(int n, int nmax, const float * x, int8_t * L, const float * w) {
    if (n <= 0) {
        return 0.0f;
    }
    float max  = 0.0f;
    float amax = 0.0f;
    for (int i = 0; i < n; ++i) {
        const float ax = fabsf(x[i]);
        if (ax > amax) {
            amax = ax;
            max  = x[i];
        }
    }
    // Below this magnitude the division by max would be meaningless. The levels are zeroed and the
    // scale of 0 makes the block decode to zero whatever L holds.
    if (amax < all_zero_eps) {
        memset(L, 0, n);
        return 0.0f;
    }
    // The minus sign sends the value of largest magnitude to -nmax, the end of the range with one
    // more step than the positive one. With nmax = 8 and max = 4 the inverse scale is -2: the
    // value 4 becomes level -8, and 1 becomes -2, stored as 6.
    float iscale = -nmax / max;
    float sumlx = 0.0f;
    float suml2 = 0.0f;
    for (int i = 0; i < n; ++i) {
        int l = round_to_int(iscale * x[i]);
        // The clamp matters for values of the opposite sign to max. With nmax = 8 and max = -4, a
        // value of 3.9 gives 7.8, rounds to 8 and must drop to 7.
        l = l < -nmax ? -nmax : (l > nmax - 1 ? nmax - 1 : l);
        L[i] = (int8_t) (l + nmax);
        const float c = w ? w[i] : x[i] * x[i];
        sumlx += c * x[i] * l;
        suml2 += c * l * l;
    }
    // For fixed levels, sumlx / suml2 is the scale with the least weighted squared error, and
    // scale * sumlx is how much error it removes compared with coding zeros. That second figure is
    // the score the trials compete on. If all weights are zero, suml2 is zero and the scale stays
    // 0.
    float scale = suml2 != 0.0f ? sumlx / suml2 : 0.0f;
    float best  = scale * sumlx;
    // the trials -9 ... -1, 1 ... 9
    constexpr int n_trials = 18;
    // Rounded up to whole vectors: 18 trials need 3 sets of 8 lanes or 2 sets of 16.
    constexpr int n_sets   = (n_trials + k_trial_lanes - 1) / k_trial_lanes;
    trial_f is[n_sets];
    for (int k = 0; k < n_sets * k_trial_lanes; ++k) {
        // Lanes 0 to 8 get -9 ... -1 and lanes 9 to 17 get 1 ... 9; 0 is left out because it is
        // the first guess above. Spare lanes repeat trial 9 so that they hold ordinary numbers,
        // and the selection loop never looks at them.
        const int t = k < n_trials ? (k < 9 ? k - 9 : k - 8) : 9;
        is[k / k_trial_lanes][k % k_trial_lanes] = -(nmax + 0.1f * t) / max;
    }
    const trial_i lo = trial_i{} - nmax;
    const trial_i hi = trial_i{} + (nmax - 1);
    trial_f slx[n_sets]{}, sl2[n_sets]{};
    for (int i = 0; i < n; ++i) {
        const float c  = w ? w[i] : x[i] * x[i];
        // The product c * x[i] is formed first, as the scalar expression c * x[i] * l does from
        // left to right. Grouping it differently could change the last bits of the sums and so
        // which trial wins.
        const float cx = c * x[i];
        for (int h = 0; h < n_sets; ++h) {
            const trial_f lf = __builtin_convertvector(trial_clamp(trial_round(is[h] * x[i]), lo, hi), trial_f);
            slx[h] += cx * lf;
            sl2[h] += c * lf * lf;
        }
    }
    // The trials are judged in their numeric order against a best that rises as they win, so on
    // equal scores the earlier one stays.
    for (int k = 0; k < n_trials; ++k) {
        const int   h    = k / k_trial_lanes;
        const int   lane = k % k_trial_lanes;
        const float lx   = slx[h][lane];
        const float l2   = sl2[h][lane];
        // The score of a trial is lx * lx / l2, multiplied out here to avoid a division per trial.
        // With lx = 6 and l2 = 4 the score is 9; against a best of 8 the test reads 36 > 32 and
        // the trial wins. Requiring l2 > 0 also protects the division that sets the scale.
        if (l2 > 0.0f && lx * lx > best * l2) {
            for (int i = 0; i < n; ++i) {
                // The vector pass keeps only sums, so the winner's levels are worked out again
                // here. Rounding and bounds must match those of the vector pass, or L would not
                // belong to the scale returned.
                int l = round_to_int(is[h][lane] * x[i]);
                l = l < -nmax ? -nmax : (l > nmax - 1 ? nmax - 1 : l);
                L[i] = (int8_t) (l + nmax);
            }
            scale = lx / l2;
            best  = scale * lx;
        }
    }
    return scale;
}

namespace {

// One search of zarn_make_qmin_quants: its values, the running best and the next trial to run.
struct qmin_search {
    const float * x;
    const float * w;
    uint8_t *     L;
    float min, max, sum_w, sum_x, scale, best_error;
    int   next;
};

// The range, the weighted sums and the first guess; a search of values all alike ends here.
void qmin_start(qmin_search & s, int n, int nmax, int trials, bool abs_error) {
    const float * x = s.x;
    const float * w = s.w;
    float min   = x[0];
    float max   = x[0];
    float sum_w = w[0];
    float sum_x = sum_w * x[0];
    for (int i = 1; i < n; ++i) {
        if (x[i] < min) min = x[i];
        if (x[i] > max) max = x[i];
        const float wi = w[i];
        sum_w += wi;
        sum_x += wi * x[i];
    }
    // Keeps the minimum at or below zero, so the offset handed out later is never negative. Values
    // between 2 and 5 are therefore coded over 0 ... 5.
    if (min > 0.0f) {
        min = 0.0f;
    }
    s.min = min;
    s.max = max;
    s.sum_w = sum_w;
    s.sum_x = sum_x;
    s.scale = 0.0f;
    s.best_error = 0.0f;
    // Marks the search as finished in advance, so the early return below needs no flag of its own;
    // the last line of the function sets next to 0 when there are trials to run.
    s.next = trials;
    // Reached when the values are all equal and not positive, where the range is empty and would
    // be divided by. Levels of 0 with scale 0 leave only the minimum: values all equal to -2 are
    // restored exactly as -2. Equal positive values go on, because their minimum was lowered to 0.
    if (max <= min) {
        memset(s.L, 0, n);
        return;
    }
    const float iscale = nmax / (max - min);
    const float scale  = 1.0f / iscale;
    // The error of the plain range-based guess is the mark the trials have to beat. It uses the
    // same measure as they do, weighted absolute or weighted squared difference, as abs_error
    // selects.
    float best_error = 0.0f;
    for (int i = 0; i < n; ++i) {
        const int l = round_to_int(iscale * (x[i] - min));
        s.L[i] = (uint8_t) (l < 0 ? 0 : (l > nmax ? nmax : l));
        const float diff = scale * s.L[i] + min - x[i];
        best_error += w[i] * (abs_error ? fabsf(diff) : diff * diff);
    }
    s.scale = scale;
    s.best_error = best_error;
    s.next = 0;
}

// The next trials of P searches side by side, up to the first better one of each: a better trial moves
// the minimum the later trials start from, so those run again in the next round.
template <int P>
void qmin_round(qmin_search * const * ss, int n, int nmax, float r_start, float r_step, int trials, bool abs_error) {
    const float * x[P];
    const float * w[P];
    float         min[P];
    trial_f       is[P];
    for (int p = 0; p < P; ++p) {
        x[p]   = ss[p]->x;
        w[p]   = ss[p]->w;
        // The minimum is copied because the fields of the search change when a trial wins, while
        // the levels of that trial must still be computed from the minimum it was run with.
        min[p] = ss[p]->min;
        const float range = ss[p]->max - min[p];
        for (int k = 0; k < k_trial_lanes; ++k) {
            // Each lane stretches the range by a slightly different amount. With nmax = 15,
            // r_start = -0.9 and r_step = 0.05, trial 0 uses 14.1 / range and trial 18 uses 15 /
            // range, the same spacing as the plain guess.
            is[p][k] = (r_start + r_step * (ss[p]->next + k) + nmax) / range;
        }
    }
    const trial_i top = trial_i{} + nmax;
    trial_f sum_l[P]{}, sum_l2[P]{}, sum_xl[P]{};
    for (int i = 0; i < n; ++i) {
        for (int p = 0; p < P; ++p) {
            const trial_f lf = trial_levels(is[p] * (x[p][i] - min[p]), top);
            const trial_f wl = w[p][i] * lf;
            sum_l[p]  += wl;
            sum_l2[p] += wl * lf;
            sum_xl[p] += wl * x[p][i];
        }
    }
    trial_f sc[P]{}, mn[P]{};
    bool    fit[P][k_trial_lanes]{};
    for (int p = 0; p < P; ++p) {
        const float sum_w = ss[p]->sum_w;
        const float sum_x = ss[p]->sum_x;
        // Lanes past the last trial are computed with the rest of the vector but are kept out of
        // the fit here and out of the choice below.
        for (int k = 0; k < k_trial_lanes && ss[p]->next + k < trials; ++k) {
            // D is the determinant of the weighted least-squares problem for scale and minimum
            // together. It is not positive when, for instance, all levels are equal, since then no
            // slope can be told; such a lane keeps fit false and cannot win.
            const float D = sum_w * sum_l2[p][k] - sum_l[p][k] * sum_l[p][k];
            if (D > 0.0f) {
                sc[p][k] = (sum_w * sum_xl[p][k] - sum_x * sum_l[p][k]) / D;
                mn[p][k] = (sum_l2[p][k] * sum_x - sum_l[p][k] * sum_xl[p][k]) / D;
                // A positive minimum is not allowed, so it is set to 0 and the scale is fitted
                // again for a line through zero. The earlier scale belonged to the other minimum
                // and would no longer be the best one. D > 0 has already ruled out a zero sum_l2
                // for non-negative weights.
                if (mn[p][k] > 0.0f) {
                    mn[p][k] = 0.0f;
                    sc[p][k] = sum_xl[p][k] / sum_l2[p][k];
                }
                fit[p][k] = true;
            }
        }
    }
    trial_f err[P]{};
    for (int i = 0; i < n; ++i) {
        for (int p = 0; p < P; ++p) {
            // The levels are computed a second time rather than stored for every lane. They come
            // from the old minimum, while the error is measured with the fitted scale and minimum.
            const trial_f diff = sc[p] * trial_levels(is[p] * (x[p][i] - min[p]), top) + mn[p] - x[p][i];
            err[p] += w[p][i] * (abs_error ? trial_abs(diff) : diff * diff);
        }
    }
    for (int p = 0; p < P; ++p) {
        qmin_search & s = *ss[p];
        const int t0 = s.next;
        // Assumes no lane wins and moves past the whole vector. It may overshoot the trial count,
        // which is harmless because the driver only asks whether next is below it.
        s.next = t0 + k_trial_lanes;
        for (int k = 0; k < k_trial_lanes && t0 + k < trials; ++k) {
            // Only the first better lane is taken. Its minimum becomes the starting point for the
            // later trials, so what the lanes after it computed is out of date. If trial 2 of 0
            // ... 7 wins, next becomes 3 and trials 3 to 7 run again, just as a one-by-one loop
            // would have done them.
            if (fit[p][k] && err[p][k] < s.best_error) {
                for (int i = 0; i < n; ++i) {
                    const int l = round_to_int(is[p][k] * (x[p][i] - min[p]));
                    s.L[i] = (uint8_t) (l < 0 ? 0 : (l > nmax ? nmax : l));
                }
                s.best_error = err[p][k];
                s.scale = sc[p][k];
                s.min   = mn[p][k];
                s.next  = t0 + k + 1;
                break;
            }
        }
    }
}

} // namespace

// Solves count independent searches of n values each, stored one after another in x, w and L.
// Every search yields a scale and an offset with x approximated by scale * L - offset. Pairing
// only affects speed: the two searches share no values, so each result is the one it would get
// alone. n must be at least 1, because the first value is read without a test.
void zarn_make_qmin_quants_set(int count, int n, int nmax, const float * x, const float * w, uint8_t * L,
                               float * scales, float * offsets, float r_start, float r_step, int trials,
                               bool abs_error) {
    // two searches at a time: each trial's sums are chains of n dependent adds, and two searches'
    // chains overlap where one search's would wait
    for (int j = 0; j < count; j += 2) {
        // An odd count leaves one search for the last round.
        const int m = count - j < 2 ? count - j : 2;
        qmin_search s[2];
        for (int q = 0; q < m; ++q) {
            s[q].x = x + (size_t) (j + q) * n;
            s[q].w = w + (size_t) (j + q) * n;
            s[q].L = L + (size_t) (j + q) * n;
            qmin_start(s[q], n, nmax, trials, abs_error);
        }
        for (;;) {
            qmin_search * live[2];
            int n_live = 0;
            // The two searches may need a different number of rounds, since each win sends one of
            // them back to repeat trials. The list is rebuilt every time, and when one is finished
            // the other carries on alone with the narrower version.
            for (int q = 0; q < m; ++q) {
                if (s[q].next < trials) {
                    live[n_live++] = &s[q];
                }
            }
            if (n_live == 2) {
                qmin_round<2>(live, n, nmax, r_start, r_step, trials, abs_error);
            } else if (n_live == 1) {
                qmin_round<1>(live, n, nmax, r_start, r_step, trials, abs_error);
            } else {
                break;
            }
        }
        for (int q = 0; q < m; ++q) {
            scales[j + q]  = s[q].scale;
            // The offset is the negated minimum and so zero or positive. Callers that store a
            // signed minimum have to negate it again.
            offsets[j + q] = -s[q].min;
        }
    }
}

// The single-search form goes through the same code as the set, so both give identical results for
// the same values.
float zarn_make_qmin_quants(int n, int nmax, const float * x, const float * w, uint8_t * L, float * offset,
                            float r_start, float r_step, int trials, bool abs_error) {
    float scale = 0.0f;
    zarn_make_qmin_quants_set(1, n, nmax, x, w, L, &scale, offset, r_start, r_step, trials, abs_error);
    return scale;
}

// Finds a scale for non-negative values with levels 0 ... nmax. It first picks the best of nine
// inverse scales by weighted squared error, then improves single levels in up to five passes. The
// values must not be negative: there is no lower clamp, and a negative level would wrap when
// stored as uint8_t. The weights are required here, unlike in zarn_make_qx_quants.
float zarn_make_qpos_quants(int n, int nmax, const float * x, uint8_t * L, const float * w) {
    float max = 0.0f;
    for (int i = 0; i < n; ++i) {
        if (x[i] > max) max = x[i];
    }
    if (max < all_zero_eps) {
        memset(L, 0, n);
        return 0.0f;
    }
    float iscale = nmax / max;
    for (int i = 0; i < n; ++i) {
        L[i] = (uint8_t) round_to_int(iscale * x[i]);
    }
    const float scale = 1.0f / iscale;
    float best_mse = 0.0f;
    for (int i = 0; i < n; ++i) {
        const float diff = x[i] - scale * L[i];
        best_mse += w[i] * diff * diff;
    }
    for (int is = -4; is <= 4; ++is) {
        if (is == 0) {
            continue;
        }
        // The trials spread the inverse scale by up to 0.4 of a level around the first guess. With
        // nmax = 15 and max = 3 they run from 14.6 / 3 to 15.4 / 3, against 15 / 3 for the guess.
        const float iscale_is = (0.1f * is + nmax) / max;
        const float scale_is  = 1.0f / iscale_is;
        float mse = 0.0f;
        for (int i = 0; i < n; ++i) {
            int l = round_to_int(iscale_is * x[i]);
            l = l > nmax ? nmax : l;
            const float diff = x[i] - scale_is * l;
            mse += w[i] * diff * diff;
        }
        // Only the inverse scale is remembered. L still holds the first guess at this point and is
        // rebuilt below from the winner, together with the sums the refinement needs.
        if (mse < best_mse) {
            best_mse = mse;
            iscale   = iscale_is;
        }
    }
    float sumlx = 0.0f;
    float suml2 = 0.0f;
    for (int i = 0; i < n; ++i) {
        int l = round_to_int(iscale * x[i]);
        l = l > nmax ? nmax : l;
        L[i] = (uint8_t) l;
        sumlx += w[i] * x[i] * l;
        suml2 += w[i] * l * l;
    }
    // Coordinate descent: each value is taken out of the sums, given the level that suits the
    // scale of the remaining values, and put back if the total fit improves. The passes end early
    // once one of them changes nothing.
    for (int itry = 0; itry < 5; ++itry) {
        int n_changed = 0;
        for (int i = 0; i < n; ++i) {
            const float wi = w[i];
            float slx = sumlx - wi * x[i] * L[i];
            float sl2 = suml2 - wi * L[i] * L[i];
            if (slx > 0.0f && sl2 > 0.0f) {
                // sl2 / slx is the inverse of the best scale for the other values, so the product
                // is this value's ideal level under that scale. With x = 2, slx = 10 and sl2 = 20
                // the new level is 4. The test above keeps the divisor positive.
                int new_l = round_to_int(x[i] * sl2 / slx);
                new_l = new_l > nmax ? nmax : new_l;
                if (new_l != L[i]) {
                    slx += wi * x[i] * new_l;
                    sl2 += wi * new_l * new_l;
                    // Compares slx^2 / sl2 with sumlx^2 / suml2, both multiplied out. A change is
                    // accepted only if it is strictly better, so the passes do not swap back and
                    // forth between equal fits. L and both sums must be updated together.
                    if (slx * slx * suml2 > sumlx * sumlx * sl2) {
                        L[i]  = (uint8_t) new_l;
                        sumlx = slx;
                        suml2 = sl2;
                        ++n_changed;
                    }
                }
            }
        }
        if (!n_changed) {
            break;
        }
    }
    return suml2 > 0.0f ? sumlx / suml2 : 0.0f;
}

// Signed counterpart of the search above, with each value weighted by its own square and no trial
// scales. L holds signed levels while the refinement runs and is raised by nmax only at the end,
// so the caller receives 0 ... 2*nmax-1.
float zarn_make_qsym_quants(int n, int nmax, const float * x, int8_t * L) {
    float max  = 0.0f;
    float amax = 0.0f;
    for (int i = 0; i < n; ++i) {
        const float ax = fabsf(x[i]);
        if (ax > amax) {
            amax = ax;
            max  = x[i];
        }
    }
    if (amax < all_zero_eps) {
        memset(L, 0, n);
        return 0.0f;
    }
    const float iscale = -nmax / max;
    float sumlx = 0.0f;
    float suml2 = 0.0f;
    for (int i = 0; i < n; ++i) {
        int l = round_to_int(iscale * x[i]);
        l = l < -nmax ? -nmax : (l > nmax - 1 ? nmax - 1 : l);
        L[i] = (int8_t) l;
        const float w = x[i] * x[i];
        sumlx += w * x[i] * l;
        suml2 += w * l * l;
    }
    for (int itry = 0; itry < 5; ++itry) {
        int n_changed = 0;
        for (int i = 0; i < n; ++i) {
            const float w = x[i] * x[i];
            float slx = sumlx - w * x[i] * L[i];
            // A value whose remaining sum is not positive keeps its level; the division two lines
            // further down relies on this test.
            if (slx > 0.0f) {
                float sl2 = suml2 - w * L[i] * L[i];
                int new_l = round_to_int(x[i] * sl2 / slx);
                new_l = new_l < -nmax ? -nmax : (new_l > nmax - 1 ? nmax - 1 : new_l);
                if (new_l != L[i]) {
                    slx += w * x[i] * new_l;
                    sl2 += w * new_l * new_l;
                    if (sl2 > 0.0f && slx * slx * suml2 > sumlx * sumlx * sl2) {
                        L[i]  = (int8_t) new_l;
                        sumlx = slx;
                        suml2 = sl2;
                        ++n_changed;
                    }
                }
            }
        }
        if (!n_changed) {
            break;
        }
    }
    // The shift has to wait until the passes are over, because they multiply by L as a signed
    // level. A block of tiny values returns earlier with L all zero and scale 0, and so skips it.
    for (int i = 0; i < n; ++i) {
        L[i] = (int8_t) (L[i] + nmax);
    }
    return suml2 > 0.0f ? sumlx / suml2 : 0.0f;
}

// ---------------------------------------------------------------------------------------------
// Legacy 32-value formats

// Signed value of the largest magnitude; the earliest of equal magnitudes wins.
static inline float signed_absmax(const float * x, int n, float * amax_out) {
    float amax = 0.0f;
    float max  = 0.0f;
    for (int j = 0; j < n; ++j) {
        const float v = x[j];
        if (fabsf(v) > amax) {
            amax = fabsf(v);
            max  = v;
        }
    }
    if (amax_out) {
        *amax_out = amax;
    }
    return max;
}

// Drops the fraction toward zero. The row quantizers add one half, and where needed the centre
// code, beforehand, so the argument is not negative and truncation acts as rounding to the nearest
// code.
static inline int trunc_to_int(float v) {
    return (int) v;
}

// Codes 16 levels around a centre of 8 with a single factor. Values of the first half of a block
// go to the low nibbles and those of the second half to the high ones, an order the dequantizer
// depends on. A zero block gets code 8 everywhere, which decodes to zero.
void zarn_quantize_row_q4_0_ref(const float * x, void * vy, int64_t k) {
    block_q4_0 * y = (block_q4_0 *) vy;
    const int nb = (int) (k / QK4_0);
    for (int i = 0; i < nb; ++i) {
        const float * xb = x + i * QK4_0;
        const float max = signed_absmax(xb, QK4_0, nullptr);
        // Dividing by -8 gives the largest magnitude code 0, the far end of the range. For max =
        // 4, d is -0.5 and id is -2: the value 4 becomes 0.5, code 0, and decodes to -8 * -0.5 =
        // 4. A value of -4 reaches 16.5, is limited to 15 and decodes to -3.5.
        const float d  = max / -8.0f;
        const float id = d != 0.0f ? 1.0f / d : 0.0f;
        y[i].d = ZARN_FP32_TO_FP16(d);
        for (int j = 0; j < QK4_0 / 2; ++j) {
            const int q0 = trunc_to_int(xb[j] * id + 8.5f);
            const int q1 = trunc_to_int(xb[j + QK4_0 / 2] * id + 8.5f);
            y[i].qs[j] = (uint8_t) ((q0 < 15 ? q0 : 15) | ((q1 < 15 ? q1 : 15) << 4));
        }
    }
}

// Stores a step and a minimum instead of a centred factor, so the 16 codes span exactly min ...
// max of the block. With min = -1 and max = 2 the step is 0.2, and a value of 0 gets code 5. A
// block of equal values has step 0 and codes 0, and the stored minimum alone restores it.
void zarn_quantize_row_q4_1_ref(const float * x, void * vy, int64_t k) {
    block_q4_1 * y = (block_q4_1 *) vy;
    const int nb = (int) (k / QK4_1);
    for (int i = 0; i < nb; ++i) {
        const float * xb = x + i * QK4_1;
        float min = xb[0];
        float max = xb[0];
        for (int j = 1; j < QK4_1; ++j) {
            if (xb[j] < min) min = xb[j];
            if (xb[j] > max) max = xb[j];
        }
        const float d  = (max - min) / 15.0f;
        const float id = d != 0.0f ? 1.0f / d : 0.0f;
        y[i].d = ZARN_FP32_TO_FP16(d);
        y[i].m = ZARN_FP32_TO_FP16(min);
        for (int j = 0; j < QK4_1 / 2; ++j) {
            const int q0 = trunc_to_int((xb[j] - min) * id + 0.5f);
            const int q1 = trunc_to_int((xb[j + QK4_1 / 2] - min) * id + 0.5f);
            y[i].qs[j] = (uint8_t) ((q0 < 15 ? q0 : 15) | ((q1 < 15 ? q1 : 15) << 4));
        }
    }
}

// Same scheme as Q4_0 with 32 levels centred on 16. The low four bits of a code go into nibbles,
// and the fifth bit of value j is kept as bit j of a 32-bit word.
void zarn_quantize_row_q5_0_ref(const float * x, void * vy, int64_t k) {
    block_q5_0 * y = (block_q5_0 *) vy;
    const int nb = (int) (k / QK5_0);
    for (int i = 0; i < nb; ++i) {
        const float * xb = x + i * QK5_0;
        const float max = signed_absmax(xb, QK5_0, nullptr);
        const float d  = max / -16.0f;
        const float id = d != 0.0f ? 1.0f / d : 0.0f;
        y[i].d = ZARN_FP32_TO_FP16(d);
        uint32_t qh = 0;
        for (int j = 0; j < QK5_0 / 2; ++j) {
            int q0 = trunc_to_int(xb[j] * id + 16.5f);
            int q1 = trunc_to_int(xb[j + QK5_0 / 2] * id + 16.5f);
            // The value opposite in sign to max can reach 32, whose low five bits are 0. Without
            // this limit it would be stored as the code for the other end of the range.
            q0 = q0 < 31 ? q0 : 31;
            q1 = q1 < 31 ? q1 : 31;
            y[i].qs[j] = (uint8_t) ((q0 & 0x0F) | ((q1 & 0x0F) << 4));
            qh |= ((uint32_t) (q0 & 0x10) >> 4) << j;
            qh |= ((uint32_t) (q1 & 0x10) >> 4) << (j + QK5_0 / 2);
        }
        zarn_store_u32(y[i].qh, qh);
    }
}

// Combines the step and minimum of Q4_1 with the split fifth bit of Q5_0, giving codes 0 ... 31.
void zarn_quantize_row_q5_1_ref(const float * x, void * vy, int64_t k) {
    block_q5_1 * y = (block_q5_1 *) vy;
    const int nb = (int) (k / QK5_1);
    for (int i = 0; i < nb; ++i) {
        const float * xb = x + i * QK5_1;
        float min = xb[0];
        float max = xb[0];
        for (int j = 1; j < QK5_1; ++j) {
            if (xb[j] < min) min = xb[j];
            if (xb[j] > max) max = xb[j];
        }
        const float d  = (max - min) / 31.0f;
        const float id = d != 0.0f ? 1.0f / d : 0.0f;
        y[i].d = ZARN_FP32_TO_FP16(d);
        y[i].m = ZARN_FP32_TO_FP16(min);
        uint32_t qh = 0;
        for (int j = 0; j < QK5_1 / 2; ++j) {
            const int q0 = trunc_to_int((xb[j] - min) * id + 0.5f);
            const int q1 = trunc_to_int((xb[j + QK5_1 / 2] - min) * id + 0.5f);
            y[i].qs[j] = (uint8_t) ((q0 & 0x0F) | ((q1 & 0x0F) << 4));
            qh |= ((uint32_t) (q0 & 0x10) >> 4) << j;
            qh |= ((uint32_t) (q1 & 0x10) >> 4) << (j + QK5_1 / 2);
        }
        zarn_store_u32(y[i].qh, qh);
    }
}

// Symmetric codes -127 ... 127, so -128 is not produced and a zero stays exactly zero. With a
// largest magnitude of 2.54 the step is 0.02 and a value of 1 becomes 50. Rounding takes halves
// away from zero.
void zarn_quantize_row_q8_0_ref(const float * x, void * vy, int64_t k) {
    block_q8_0 * y = (block_q8_0 *) vy;
    const int nb = (int) (k / QK8_0);
    for (int i = 0; i < nb; ++i) {
        const float * xb = x + i * QK8_0;
        float amax = 0.0f;
        for (int j = 0; j < QK8_0; ++j) {
            const float v = fabsf(xb[j]);
            amax = v > amax ? v : amax;
        }
        const float d  = amax / 127.0f;
        const float id = d != 0.0f ? 1.0f / d : 0.0f;
        y[i].d = ZARN_FP32_TO_FP16(d);
        for (int j = 0; j < QK8_0; ++j) {
            y[i].qs[j] = (int8_t) roundf(xb[j] * id);
        }
    }
}

// The same codes as Q8_0 plus the sum of the block's codes times the step. With a step of 0.02 and
// codes adding up to 100, s is 2. A changed code would make s stale, so both are written in one
// pass.
void zarn_quantize_row_q8_1_ref(const float * x, void * vy, int64_t k) {
    block_q8_1 * y = (block_q8_1 *) vy;
    const int nb = (int) (k / QK8_1);
    for (int i = 0; i < nb; ++i) {
        const float * xb = x + i * QK8_1;
        float amax = 0.0f;
        for (int j = 0; j < QK8_1; ++j) {
            const float v = fabsf(xb[j]);
            amax = v > amax ? v : amax;
        }
        const float d  = amax / 127.0f;
        const float id = d != 0.0f ? 1.0f / d : 0.0f;
        y[i].d = ZARN_FP32_TO_FP16(d);
        int sum = 0;
        for (int j = 0; j < QK8_1; ++j) {
            const int q = (int) roundf(xb[j] * id);
            y[i].qs[j] = (int8_t) q;
            sum += q;
        }
        // from the single-precision d, not the stored half
        y[i].s = ZARN_FP32_TO_FP16(d * (float) sum);
    }
}

// Inverse of the Q4_0 layout: byte j yields values j and j + QK4_0 / 2, with 8 taken off each
// nibble. The factor may be negative and needs no special case.
void zarn_dequantize_row_q4_0(const void * vx, float * y, int64_t k) {
    const block_q4_0 * x = (const block_q4_0 *) vx;
    const int nb = (int) (k / QK4_0);
    for (int i = 0; i < nb; ++i) {
        const float d = ZARN_FP16_TO_FP32(x[i].d);
        for (int j = 0; j < QK4_0 / 2; ++j) {
            const int x0 = (x[i].qs[j] & 0x0F) - 8;
            const int x1 = (x[i].qs[j] >> 4) - 8;
            y[i * QK4_0 + j]             = d * x0;
            y[i * QK4_0 + j + QK4_0 / 2] = d * x1;
        }
    }
}

void zarn_dequantize_row_q4_1(const void * vx, float * y, int64_t k) {
    const block_q4_1 * x = (const block_q4_1 *) vx;
    const int nb = (int) (k / QK4_1);
    for (int i = 0; i < nb; ++i) {
        const float d = ZARN_FP16_TO_FP32(x[i].d);
        const float m = ZARN_FP16_TO_FP32(x[i].m);
        for (int j = 0; j < QK4_1 / 2; ++j) {
            // The fused form rounds d * code + m once. A separate multiply and add could differ in
            // the last bit, so the two are not interchangeable where results must match exactly.
            y[i * QK4_1 + j]             = std::fma(d, (float) (x[i].qs[j] & 0x0F), m);
            y[i * QK4_1 + j + QK4_1 / 2] = std::fma(d, (float) (x[i].qs[j] >> 4), m);
        }
    }
}

void zarn_dequantize_row_q5_0(const void * vx, float * y, int64_t k) {
    const block_q5_0 * x = (const block_q5_0 *) vx;
    const int nb = (int) (k / QK5_0);
    for (int i = 0; i < nb; ++i) {
        const float d = ZARN_FP16_TO_FP32(x[i].d);
        const uint32_t qh = zarn_load_u32(x[i].qh);
        for (int j = 0; j < QK5_0 / 2; ++j) {
            // Moves bit j of the word back to position 4 of the code, above its nibble. The second
            // half of the block uses bits 16 and up, as the quantizer wrote them.
            const int xh0 = (int) ((qh >> j) & 1) << 4;
            const int xh1 = (int) ((qh >> (j + QK5_0 / 2)) & 1) << 4;
            const int x0 = ((x[i].qs[j] & 0x0F) | xh0) - 16;
            const int x1 = ((x[i].qs[j] >> 4) | xh1) - 16;
            y[i * QK5_0 + j]             = d * x0;
            y[i * QK5_0 + j + QK5_0 / 2] = d * x1;
        }
    }
}

void zarn_dequantize_row_q5_1(const void * vx, float * y, int64_t k) {
    const block_q5_1 * x = (const block_q5_1 *) vx;
    const int nb = (int) (k / QK5_1);
    for (int i = 0; i < nb; ++i) {
        const float d = ZARN_FP16_TO_FP32(x[i].d);
        const float m = ZARN_FP16_TO_FP32(x[i].m);
        const uint32_t qh = zarn_load_u32(x[i].qh);
        for (int j = 0; j < QK5_1 / 2; ++j) {
            // The fifth bits are put back as for Q5_0, but no centre is subtracted, because the
            // codes here count up from the stored minimum.
            const int xh0 = (int) ((qh >> j) & 1) << 4;
            const int xh1 = (int) ((qh >> (j + QK5_1 / 2)) & 1) << 4;
            const int x0 = (x[i].qs[j] & 0x0F) | xh0;
            const int x1 = (x[i].qs[j] >> 4) | xh1;
            y[i * QK5_1 + j]             = std::fma(d, (float) x0, m);
            y[i * QK5_1 + j + QK5_1 / 2] = std::fma(d, (float) x1, m);
        }
    }
}

void zarn_dequantize_row_q8_0(const void * vx, float * y, int64_t k) {
    const block_q8_0 * x = (const block_q8_0 *) vx;
    const int nb = (int) (k / QK8_0);
    for (int i = 0; i < nb; ++i) {
        const float d = ZARN_FP16_TO_FP32(x[i].d);
        for (int j = 0; j < QK8_0; ++j) {
            y[i * QK8_0 + j] = d * x[i].qs[j];
        }
    }
}

// sigma2 of a row: the mean square, summed with fused multiply-adds in index order.
static float row_sigma2_fma(const float * x, int64_t n) {
    float sum = 0.0f;
    for (int64_t j = 0; j < n; ++j) {
        sum = std::fma(x[j], x[j], sum);
    }
    // The divisor is the row length; for an empty row the quotient is not a number, but the
    // callers then have no block to weigh with it.
    return sum / (float) n;
}

// Weights for one block of 32 values: the importance times the square root of the row's mean
// square plus the value's own square. With sigma2 = 9, a value of 4 and an importance of 2 the
// weight is 2 * 5 = 10. The row term keeps small values from losing all influence, while an
// importance of zero still gives weight zero.
static void weights_legacy(const float * x, const float * qw, float sigma2, float * w) {
    for (int j = 0; j < 32; ++j) {
        w[j] = qw[j] * sqrtf(std::fma(x[j], x[j], sigma2));
    }
}

// Weighted variant of the Q4_0 converter. The mean square is taken over the entire row, so a
// block's result depends on its row and not just on its own 32 values. The stored layout equals
// that of the reference converter, and one dequantizer serves both.
static void quantize_row_q4_0_impl(const float * x, block_q4_0 * y, int64_t n_per_row, const float * qw) {
    const float sigma2 = row_sigma2_fma(x, n_per_row);
    const int nb = (int) (n_per_row / QK4_0);
    float  w[QK4_0];
    int8_t L[QK4_0];
    for (int ib = 0; ib < nb; ++ib) {
        const float * xb  = x + QK4_0 * ib;
        const float * qwb = qw + QK4_0 * ib;
        if (zarn_quant_all_zero(qwb, QK4_0)) {
            // nothing to weigh: the unweighted quantizer instead of a block of zeros
            zarn_quantize_row_q4_0_ref(xb, y + ib, QK4_0);
            continue;
        }
        weights_legacy(xb, qwb, sigma2, w);
        const float d = zarn_make_qx_quants(QK4_0, 8, xb, L, w);
        y[ib].d = ZARN_FP32_TO_FP16(d);
        for (int j = 0; j < 16; ++j) {
            // zarn_make_qx_quants with nmax = 8 returns levels 0 ... 15, already centred on 8, so
            // they fit a nibble without a mask or a further offset.
            y[ib].qs[j] = (uint8_t) (L[j] | (L[j + 16] << 4));
        }
    }
}

// As for Q4_0, but nmax = 16 gives levels 0 ... 31, whose fifth bits have to be collected in the
// extra word.
static void quantize_row_q5_0_impl(const float * x, block_q5_0 * y, int64_t n_per_row, const float * qw) {
    const float sigma2 = row_sigma2_fma(x, n_per_row);
    const int nb = (int) (n_per_row / QK5_0);
    float  w[QK5_0];
    int8_t L[QK5_0];
    for (int ib = 0; ib < nb; ++ib) {
        const float * xb  = x + QK5_0 * ib;
        const float * qwb = qw + QK5_0 * ib;
        if (zarn_quant_all_zero(qwb, QK5_0)) {
            zarn_quantize_row_q5_0_ref(xb, y + ib, QK5_0);
            continue;
        }
        weights_legacy(xb, qwb, sigma2, w);
        const float d = zarn_make_qx_quants(QK5_0, 16, xb, L, w);
        y[ib].d = ZARN_FP32_TO_FP16(d);
        uint32_t qh = 0;
        for (int j = 0; j < 16; ++j) {
            const uint8_t xi0 = (uint8_t) L[j];
            const uint8_t xi1 = (uint8_t) L[j + 16];
            y[ib].qs[j] = (uint8_t) ((xi0 & 0x0F) | ((xi1 & 0x0F) << 4));
            qh |= ((uint32_t) (xi0 & 0x10) >> 4) << j;
            qh |= ((uint32_t) (xi1 & 0x10) >> 4) << (j + 16);
        }
        zarn_store_u32(y[ib].qh, qh);
    }
}

static void quantize_row_q4_1_impl(const float * x, block_q4_1 * y, int64_t n_per_row, const float * qw) {
    const float sigma2 = row_sigma2_fma(x, n_per_row);
    const int nb = (int) (n_per_row / QK4_1);
    float   w[QK4_1];
    uint8_t L[QK4_1];
    for (int ib = 0; ib < nb; ++ib) {
        const float * xb  = x + QK4_1 * ib;
        const float * qwb = qw + QK4_1 * ib;
        if (zarn_quant_all_zero(qwb, QK4_1)) {
            zarn_quantize_row_q4_1_ref(xb, y + ib, QK4_1);
            continue;
        }
        weights_legacy(xb, qwb, sigma2, w);
        float min = 0.0f;
        // The 37 trials cover 14.1 / range to 15.9 / range in steps of 0.05, judged by squared
        // error. Unlike the reference converter, this search never uses a minimum above zero.
        const float d = zarn_make_qmin_quants(QK4_1, 15, xb, w, L, &min, -0.9f, 0.05f, 37, false);
        y[ib].d = ZARN_FP32_TO_FP16(d);
        // The variable called min receives the offset, which is the negated minimum; the block
        // stores the minimum itself, hence the sign change.
        y[ib].m = ZARN_FP32_TO_FP16(-min);
        for (int j = 0; j < 16; ++j) {
            y[ib].qs[j] = (uint8_t) (L[j] | (L[j + 16] << 4));
        }
    }
}

static void quantize_row_q5_1_impl(const float * x, block_q5_1 * y, int64_t n_per_row, const float * qw) {
    const float sigma2 = row_sigma2_fma(x, n_per_row);
    const int nb = (int) (n_per_row / QK5_1);
    float   w[QK5_1];
    uint8_t L[QK5_1];
    for (int ib = 0; ib < nb; ++ib) {
        const float * xb  = x + QK5_1 * ib;
        const float * qwb = qw + QK5_1 * ib;
        if (zarn_quant_all_zero(qwb, QK5_1)) {
            zarn_quantize_row_q5_1_ref(xb, y + ib, QK5_1);
            continue;
        }
        weights_legacy(xb, qwb, sigma2, w);
        float min = 0.0f;
        // With 31 as the top level the same trial settings cover 30.1 / range to 31.9 / range.
        const float d = zarn_make_qmin_quants(QK5_1, 31, xb, w, L, &min, -0.9f, 0.05f, 37, false);
        y[ib].d = ZARN_FP32_TO_FP16(d);
        y[ib].m = ZARN_FP32_TO_FP16(-min);
        uint32_t qh = 0;
        for (int j = 0; j < 16; ++j) {
            const uint8_t xi0 = L[j];
            const uint8_t xi1 = L[j + 16];
            y[ib].qs[j] = (uint8_t) ((xi0 & 0x0F) | ((xi1 & 0x0F) << 4));
            qh |= ((uint32_t) (xi0 & 0x10) >> 4) << j;
            qh |= ((uint32_t) (xi1 & 0x10) >> 4) << (j + 16);
        }
        zarn_store_u32(y[ib].qh, qh);
    }
}

// Hands the shared row template both converters of the format, the reference one and the weighted
// one, with the block type as template argument. The two must write the same layout. The next
// three functions follow the same pattern.
size_t zarn_quantize_q4_0(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix) {
    return zarn_quant_rows<block_q4_0>(ZARN_TYPE_Q4_0, zarn_quantize_row_q4_0_ref, quantize_row_q4_0_impl,
                                     src, dst, nrows, n_per_row, imatrix);
}

size_t zarn_quantize_q4_1(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix) {
    return zarn_quant_rows<block_q4_1>(ZARN_TYPE_Q4_1, zarn_quantize_row_q4_1_ref, quantize_row_q4_1_impl,
                                     src, dst, nrows, n_per_row, imatrix);
}

size_t zarn_quantize_q5_0(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix) {
    return zarn_quant_rows<block_q5_0>(ZARN_TYPE_Q5_0, zarn_quantize_row_q5_0_ref, quantize_row_q5_0_impl,
                                     src, dst, nrows, n_per_row, imatrix);
}

size_t zarn_quantize_q5_1(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix) {
    return zarn_quant_rows<block_q5_1>(ZARN_TYPE_Q5_1, zarn_quantize_row_q5_1_ref, quantize_row_q5_1_impl,
                                     src, dst, nrows, n_per_row, imatrix);
}

// Formats without a weighted search: the reference converter whatever the importance.
static size_t quantize_rows_unweighted(enum zarn_type type, zarn_from_float_t ref,
                                       const float * src, void * dst, int64_t nrows, int64_t n_per_row) {
    // A refused matrix returns 0 and leaves dst untouched. A matrix with no rows also returns 0,
    // so 0 by itself does not prove an error.
    if (!zarn_quant_rows_ok(type, src, nrows, n_per_row)) {
        return 0;
    }
    // All rows are converted in one call as a single run of values. That works because the check
    // above made sure every row is a whole number of blocks, so no block reaches into the next
    // row.
    ref(src, dst, nrows * n_per_row);
    return nrows * zarn_row_size(type, n_per_row);
}

// The importance is accepted so that the signature matches the other formats, but it has no effect
// on the result.
size_t zarn_quantize_q8_0(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix) {
    ZARN_UNUSED(imatrix);
    return quantize_rows_unweighted(ZARN_TYPE_Q8_0, zarn_quantize_row_q8_0_ref, src, dst, nrows, n_per_row);
}

// ---------------------------------------------------------------------------------------------
// Q1_0 and Q2_0

void zarn_quantize_row_q1_0_ref(const float * x, void * vy, int64_t k) {
    block_q1_0 * y = (block_q1_0 *) vy;
    const int nb = (int) (k / QK1_0);
    for (int i = 0; i < nb; ++i) {
        const float * xb = x + i * QK1_0;
        float sum = 0.0f;
        for (int j = 0; j < QK1_0; ++j) {
            sum += fabsf(xb[j]);
        }
        // The constant is exactly 1/128, so the factor is the mean only for blocks of 128 values
        // and must change along with QK1_0.
        y[i].d = ZARN_FP32_TO_FP16(sum * 0.0078125f);
        // The bits are set with OR, so anything already in the output buffer has to be cleared
        // first.
        memset(y[i].qs, 0, sizeof(y[i].qs));
        for (int j = 0; j < QK1_0; ++j) {
            // Zero counts as positive, including negative zero, and decodes to +d rather than to
            // 0, as the format has no code for zero.
            if (xb[j] >= 0.0f) {
                y[i].qs[j / 8] |= (uint8_t) (1u << (j % 8));
            }
        }
    }
}

// Scales a block by its largest magnitude, rounds, and stores each level plus 1 in two bits, four
// values to a byte with the first in the lowest bits. With a largest magnitude of 2, a value of
// 0.9 rounds to 0, 1 rounds up to 1 and -1.5 rounds to -1, giving codes 1, 2 and 0. In a zero
// block every value gets code 1, which decodes to zero.
void zarn_quantize_row_q2_0_ref(const float * x, void * vy, int64_t k) {
    block_q2_0 * y = (block_q2_0 *) vy;
    const int nb = (int) (k / QK2_0);
    for (int i = 0; i < nb; ++i) {
        const float * xb = x + i * QK2_0;
        float amax = 0.0f;
        for (int j = 0; j < QK2_0; ++j) {
            if (fabsf(xb[j]) > amax) amax = fabsf(xb[j]);
        }
        y[i].d = ZARN_FP32_TO_FP16(amax);
        const float id = amax > 0.0f ? 1.0f / amax : 0.0f;
        memset(y[i].qs, 0, sizeof(y[i].qs));
        for (int j = 0; j < QK2_0; ++j) {
            int q = (int) roundf(xb[j] * id);
            q = q < 0 ? -1 : (q > 2 ? 2 : q);
            y[i].qs[j / 4] |= (uint8_t) ((q + 1) << (2 * (j % 4)));
        }
    }
}

void zarn_dequantize_row_q1_0(const void * vx, float * y, int64_t k) {
    const block_q1_0 * x = (const block_q1_0 *) vx;
    const int nb = (int) (k / QK1_0);
    for (int i = 0; i < nb; ++i) {
        const float d = ZARN_FP16_TO_FP32(x[i].d);
        for (int j = 0; j < QK1_0; ++j) {
            y[i * QK1_0 + j] = ((x[i].qs[j / 8] >> (j % 8)) & 1) ? d : -d;
        }
    }
}

void zarn_dequantize_row_q2_0(const void * vx, float * y, int64_t k) {
    const block_q2_0 * x = (const block_q2_0 *) vx;
    const int nb = (int) (k / QK2_0);
    for (int i = 0; i < nb; ++i) {
        const float d = ZARN_FP16_TO_FP32(x[i].d);
        for (int j = 0; j < QK2_0; ++j) {
            const int q = (x[i].qs[j / 4] >> (2 * (j % 4))) & 3;
            // Takes off the 1 added when storing, so codes 0, 1 and 2 mean -d, 0 and d.
            y[i * QK2_0 + j] = d * (float) (q - 1);
        }
    }
}

size_t zarn_quantize_q1_0(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix) {
    ZARN_UNUSED(imatrix);
    return quantize_rows_unweighted(ZARN_TYPE_Q1_0, zarn_quantize_row_q1_0_ref, src, dst, nrows, n_per_row);
}

size_t zarn_quantize_q2_0(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix) {
    ZARN_UNUSED(imatrix);
    return quantize_rows_unweighted(ZARN_TYPE_Q2_0, zarn_quantize_row_q2_0_ref, src, dst, nrows, n_per_row);
}

// ---------------------------------------------------------------------------------------------
// MXFP4 and NVFP4

int zarn_best_index_fp4(float x, float d) {
    int   best     = 0;
    float best_err = fabsf(kvalues_fp4[0] * d - x);
    for (int i = 1; i < 16; ++i) {
        const float err = fabsf(kvalues_fp4[i] * d - x);
        if (err < best_err) {
            best_err = err;
            best     = i;
        }
    }
    return best;
}

// One power-of-two scale, kept as a biased exponent byte, serves the whole block, and every value
// takes the nearest table entry under that scale.
void zarn_quantize_row_mxfp4_ref(const float * x, void * vy, int64_t k) {
    block_mxfp4 * y = (block_mxfp4 *) vy;
    const int nb = (int) (k / QK_MXFP4);
    for (int i = 0; i < nb; ++i) {
        const float * xb = x + i * QK_MXFP4;
        float amax = 0.0f;
        for (int j = 0; j < QK_MXFP4; ++j) {
            if (fabsf(xb[j]) > amax) amax = fabsf(xb[j]);
        }
        int e = 0;
        // The reference converter can be called without the row check, so infinity is handled
        // here: its logarithm could not be converted to an int. A zero block skips both branches
        // and keeps exponent 0.
        if (std::isinf(amax)) {
            e = 254;
        } else if (amax > 0.0f) {
            // amax in the top binade of the FP4 range; subnormal blocks clamp to the smallest scale
            e = (int) floorf(log2f(amax)) - 2 + 127;
            e = e < 0 ? 0 : (e > 254 ? 254 : e);
        }
        y[i].e = (uint8_t) e;
        // The codes are searched with the scale read back from the stored byte, through the same
        // function the dequantizer uses, so the nearest entry is judged on the value that will
        // really be restored.
        const float d = zarn_e8m0_to_fp32_half((uint8_t) e);
        for (int j = 0; j < QK_MXFP4 / 2; ++j) {
            const int q0 = zarn_best_index_fp4(xb[j], d);
            const int q1 = zarn_best_index_fp4(xb[j + QK_MXFP4 / 2], d);
            y[i].qs[j] = (uint8_t) (q0 | (q1 << 4));
        }
    }
}

// Splits a block into groups of QK_NVFP4_SUB values, each with its own small floating-point scale,
// so one large value only coarsens its own group.
void zarn_quantize_row_nvfp4_ref(const float * x, void * vy, int64_t k) {
    block_nvfp4 * y = (block_nvfp4 *) vy;
    const int nb = (int) (k / QK_NVFP4);
    for (int i = 0; i < nb; ++i) {
        for (int g = 0; g < QK_NVFP4 / QK_NVFP4_SUB; ++g) {
            const float * xb = x + i * QK_NVFP4 + g * QK_NVFP4_SUB;
            float amax = 0.0f;
            for (int j = 0; j < QK_NVFP4_SUB; ++j) {
                if (fabsf(xb[j]) > amax) amax = fabsf(xb[j]);
            }
            // 6 is the largest magnitude the 4-bit float can express, so this scale lets the
            // group's largest value just reach it. With a largest value of 3 the wanted scale is
            // 0.5.
            const uint8_t b = zarn_fp32_to_ue4m3(amax / 6.0f);
            y[i].d[g] = b;
            // The scale is decoded again before the search because the byte holds only a few
            // mantissa bits. Choosing codes with the unrounded scale could pick a neighbour that
            // is further off after decoding.
            const float s = zarn_ue4m3_to_fp32_half(b);
            for (int j = 0; j < QK_NVFP4_SUB / 2; ++j) {
                const int q0 = zarn_best_index_fp4(xb[j], s);
                const int q1 = zarn_best_index_fp4(xb[j + QK_NVFP4_SUB / 2], s);
                // The literal 8 is the number of code bytes per group, two values to a byte, and
                // so is tied to groups of 16 values. The dequantizer uses the same stride.
                y[i].qs[8 * g + j] = (uint8_t) (q0 | (q1 << 4));
            }
        }
    }
}

void zarn_dequantize_row_mxfp4(const void * vx, float * y, int64_t k) {
    const block_mxfp4 * x = (const block_mxfp4 *) vx;
    const int nb = (int) (k / QK_MXFP4);
    for (int i = 0; i < nb; ++i) {
        const float d = zarn_e8m0_to_fp32_half(x[i].e);
        for (int j = 0; j < QK_MXFP4 / 2; ++j) {
            // Table and scale function are those of the quantizer, so the product is exactly the
            // candidate that zarn_best_index_fp4 measured against.
            y[i * QK_MXFP4 + j]                = kvalues_fp4[x[i].qs[j] & 0x0F] * d;
            y[i * QK_MXFP4 + j + QK_MXFP4 / 2] = kvalues_fp4[x[i].qs[j] >> 4] * d;
        }
    }
}

void zarn_dequantize_row_nvfp4(const void * vx, float * y, int64_t k) {
    const block_nvfp4 * x = (const block_nvfp4 *) vx;
    const int nb = (int) (k / QK_NVFP4);
    for (int i = 0; i < nb; ++i) {
        for (int g = 0; g < QK_NVFP4 / QK_NVFP4_SUB; ++g) {
            const float d = zarn_ue4m3_to_fp32_half(x[i].d[g]);
            float * yb = y + i * QK_NVFP4 + g * QK_NVFP4_SUB;
            for (int j = 0; j < QK_NVFP4_SUB / 2; ++j) {
                yb[j]                    = kvalues_fp4[x[i].qs[8 * g + j] & 0x0F] * d;
                yb[j + QK_NVFP4_SUB / 2] = kvalues_fp4[x[i].qs[8 * g + j] >> 4] * d;
            }
        }
    }
}

size_t zarn_quantize_mxfp4(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix) {
    ZARN_UNUSED(imatrix);
    return quantize_rows_unweighted(ZARN_TYPE_MXFP4, zarn_quantize_row_mxfp4_ref, src, dst, nrows, n_per_row);
}

size_t zarn_quantize_nvfp4(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix) {
    ZARN_UNUSED(imatrix);
    return quantize_rows_unweighted(ZARN_TYPE_NVFP4, zarn_quantize_row_nvfp4_ref, src, dst, nrows, n_per_row);
}

// ---------------------------------------------------------------------------------------------
// TQ1_0 and TQ2_0

// Digits 0..2 of the 256 values of a ternary block and its stored factor.
static void ternary_digits(const float * x, uint8_t * t, zarn_fp16_t * dh) {
    // The factor is the largest magnitude itself, so after scaling the values lie between -1 and
    // 1. Those of at least half the largest magnitude become -1 or 1, the others 0, and adding 1
    // makes the digit. In a zero block every digit is 1, which decodes to zero.
    float amax = 0.0f;
    for (int j = 0; j < QK_K; ++j) {
        if (fabsf(x[j]) > amax) amax = fabsf(x[j]);
    }
    *dh = ZARN_FP32_TO_FP16(amax);
    const float id = amax != 0.0f ? 1.0f / amax : 0.0f;
    for (int j = 0; j < QK_K; ++j) {
        t[j] = (uint8_t) ((int) roundf(x[j] * id) + 1);
    }
}

// Five (or four, shifted up one place) base-3 digits as the ceiling of 256*T/243.
static inline uint8_t tq1_byte(int T) {
    // Adding 242 before the division rounds up. T is at most 242, which gives 255, so the result
    // fits a byte. Digits 2, 0, 1, 0, 2 make T = 173 and byte 183. Rounding down instead would
    // leave the fraction slightly too small, and tq1_digit could read a digit one too low.
    return (uint8_t) ((T * 256 + 242) / 243);
}

// Packs 256 digits into 52 bytes: 32 bytes hold values 0 ... 159, 16 bytes hold 160 ... 239, and 4
// bytes hold the last 16. The five digits of a byte are not neighbours but lie 32, 16 or 4 values
// apart, so consecutive bytes hold consecutive values of the same digit place.
void zarn_quantize_row_tq1_0_ref(const float * x, void * vy, int64_t k) {
    block_tq1_0 * y = (block_tq1_0 *) vy;
    const int nb = (int) (k / QK_K);
    uint8_t t[QK_K];
    for (int i = 0; i < nb; ++i) {
        ternary_digits(x + i * QK_K, t, &y[i].d);
        for (int m = 0; m < 32; ++m) {
            const int T = 81 * t[m] + 27 * t[m + 32] + 9 * t[m + 64] + 3 * t[m + 96] + t[m + 128];
            y[i].qs[m] = tq1_byte(T);
        }
        for (int m = 0; m < 16; ++m) {
            const int T = 81 * t[160 + m] + 27 * t[176 + m] + 9 * t[192 + m] + 3 * t[208 + m] + t[224 + m];
            y[i].qs[32 + m] = tq1_byte(T);
        }
        for (int j = 0; j < 4; ++j) {
            const int T = 27 * t[240 + j] + 9 * t[244 + j] + 3 * t[248 + j] + t[252 + j];
            // These bytes carry only four digits. Multiplying by 3 moves them up so the first one
            // sits in the place worth 81, as in the full bytes, and the same digit reader works on
            // both.
            y[i].qh[j] = tq1_byte(3 * T);
        }
    }
}

void zarn_quantize_row_tq2_0_ref(const float * x, void * vy, int64_t k) {
    block_tq2_0 * y = (block_tq2_0 *) vy;
    const int nb = (int) (k / QK_K);
    uint8_t t[QK_K];
    for (int i = 0; i < nb; ++i) {
        ternary_digits(x + i * QK_K, t, &y[i].d);
        for (int h = 0; h < 2; ++h) {
            for (int m = 0; m < 32; ++m) {
                uint8_t q = 0;
                for (int n = 0; n < 4; ++n) {
                    // Value 128 * h + 32 * n + m goes to byte 32 * h + m at bit 2 * n. Value 200,
                    // for example, has h = 1, n = 2 and m = 8, and lands in bits 4 and 5 of byte
                    // 40.
                    q |= (uint8_t) ((t[128 * h + 32 * n + m] & 3) << (2 * n));
                }
                y[i].qs[32 * h + m] = q;
            }
        }
    }
}

// Reads digit n of a byte seen as a fraction of 256. Multiplying by 3^n and keeping only the low 8
// bits drops the digits before it, and a further multiplication by 3 pushes the wanted one into
// the high byte. For byte 183 and n = 2: 183 * 9 = 1647, its low 8 bits are 111, and 333 >> 8 is
// 1. The cast to uint8_t is what discards the earlier digits.
static inline int tq1_digit(uint8_t b, int n) {
    static constexpr uint8_t pow3[6] = { 1, 3, 9, 27, 81, 243 };
    const uint8_t q = (uint8_t) (b * pow3[n]);
    return (int) (((uint16_t) q * 3) >> 8);
}

void zarn_dequantize_row_tq1_0(const void * vx, float * y, int64_t k) {
    const block_tq1_0 * x = (const block_tq1_0 *) vx;
    const int nb = (int) (k / QK_K);
    for (int i = 0; i < nb; ++i) {
        const float d = ZARN_FP16_TO_FP32(x[i].d);
        float * yb = y + i * QK_K;
        // The three loop pairs mirror the three parts written by the quantizer, with strides 32,
        // 16 and 4. The last part stops at four digits, since its fifth place is only padding.
        for (int n = 0; n < 5; ++n) {
            for (int m = 0; m < 32; ++m) {
                yb[32 * n + m] = (float) (tq1_digit(x[i].qs[m], n) - 1) * d;
            }
        }
        for (int n = 0; n < 5; ++n) {
            for (int m = 0; m < 16; ++m) {
                yb[160 + 16 * n + m] = (float) (tq1_digit(x[i].qs[32 + m], n) - 1) * d;
            }
        }
        for (int n = 0; n < 4; ++n) {
            for (int j = 0; j < 4; ++j) {
                yb[240 + 4 * n + j] = (float) (tq1_digit(x[i].qh[j], n) - 1) * d;
            }
        }
    }
}

void zarn_dequantize_row_tq2_0(const void * vx, float * y, int64_t k) {
    const block_tq2_0 * x = (const block_tq2_0 *) vx;
    const int nb = (int) (k / QK_K);
    for (int i = 0; i < nb; ++i) {
        const float d = ZARN_FP16_TO_FP32(x[i].d);
        float * yb = y + i * QK_K;
        for (int h = 0; h < 2; ++h) {
            for (int n = 0; n < 4; ++n) {
                for (int m = 0; m < 32; ++m) {
                    // Codes 0 ... 2 become -1 ... 1 by taking off 1, with the same index formula
                    // as in the quantizer.
                    const int c = (x[i].qs[32 * h + m] >> (2 * n)) & 3;
                    yb[128 * h + 32 * n + m] = (float) (c - 1) * d;
                }
            }
        }
    }
}

size_t zarn_quantize_tq1_0(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix) {
    ZARN_UNUSED(imatrix);
    return quantize_rows_unweighted(ZARN_TYPE_TQ1_0, zarn_quantize_row_tq1_0_ref, src, dst, nrows, n_per_row);
}

size_t zarn_quantize_tq2_0(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix) {
    ZARN_UNUSED(imatrix);
    return quantize_rows_unweighted(ZARN_TYPE_TQ2_0, zarn_quantize_row_tq2_0_ref, src, dst, nrows, n_per_row);
}

// ---------------------------------------------------------------------------------------------
// Q8_K

void zarn_quantize_row_q8_K_ref(const float * x, void * vy, int64_t k) {
    block_q8_K * y = (block_q8_K *) vy;
    const int nb = (int) (k / QK_K);
    for (int i = 0; i < nb; ++i) {
        const float * xb = x + i * QK_K;
        float amax = 0.0f;
        const float max = signed_absmax(xb, QK_K, &amax);
        // Zero blocks are written out in full, sums included, because the division by max below is
        // not possible for them.
        if (amax == 0.0f) {
            y[i].d = 0.0f;
            memset(y[i].qs, 0, sizeof(y[i].qs));
            memset(y[i].bsums, 0, sizeof(y[i].bsums));
            continue;
        }
        // The largest magnitude goes to -127. With max = 2.54 the inverse scale is -50, the value
        // 2.54 becomes -127, and with d = -0.02 it decodes to 2.54 again.
        const float iscale = -127.0f / max;
        for (int j = 0; j < QK_K; ++j) {
            const int v = round_to_int(iscale * xb[j]);
            y[i].qs[j] = (int8_t) (v < 127 ? v : 127);
        }
        for (int g = 0; g < QK_K / 16; ++g) {
            int sum = 0;
            for (int j = 0; j < 16; ++j) {
                // The sums read the stored codes, after the limit, so they match what a reader of
                // qs finds. Their magnitude is at most 16 * 127 = 2032, well within int16_t.
                sum += y[i].qs[16 * g + j];
            }
            y[i].bsums[g] = (int16_t) sum;
        }
        y[i].d = 1.0f / iscale;
    }
}

void zarn_dequantize_row_q8_K(const void * vx, float * y, int64_t k) {
    const block_q8_K * x = (const block_q8_K *) vx;
    const int nb = (int) (k / QK_K);
    for (int i = 0; i < nb; ++i) {
        for (int j = 0; j < QK_K; ++j) {
            y[i * QK_K + j] = x[i].d * x[i].qs[j];
        }
    }
}
