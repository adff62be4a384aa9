// ROPE and ROPE_BACK: identity at position 0, forward then back, the pairings of each mode and the
// multi-section streams against a plain f64 rotation.
#include "fixtures/op-bench.h"
#include "fixtures/zarn-abort.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace {

using op_bench::context;
using op_bench::fill_uniform;
using op_bench::get_f32;
using op_bench::set_f32;

// ne0 is the row length and n_dims the parameter given to the operator, which is not always the
// number of elements rotated: vision rotates 64 with n_dims 32. sections counts pairs per position
// stream and stays zero for the modes without streams.
struct mode_case { int mode; int64_t ne0; int n_dims; int sections[4]; const char * why; };

const mode_case k_modes[] = {
    { ZARN_ROPE_TYPE_NORMAL, 64, 64, {}, "adjacent pairs" },
    { ZARN_ROPE_TYPE_NEOX, 128, 64, {}, "half-split pairs, elements 64-127 copied" },
    { ZARN_ROPE_TYPE_MROPE, 128, 128, { 16, 24, 24, 0 }, "sections 16/24/24" },
    { ZARN_ROPE_TYPE_IMROPE, 128, 128, { 24, 20, 20, 0 }, "interleaved sections" },
    { ZARN_ROPE_TYPE_VISION, 64, 32, { 8, 8, 0, 0 }, "vision: every element rotated" },
};

// Builds the node without computing it. The frequency base 10000 and the other constants are the
// same in the four calls, so forward and back undo each other; rope_ref has the same base written
// in and must change along with them.
zarn_tensor * make_rope(context & b, const mode_case & c, zarn_tensor * x, zarn_tensor * pos, bool back, float attn = 1.0f) {
    int s[4] = { c.sections[0], c.sections[1], c.sections[2], c.sections[3] };
    // This bit marks the modes with several position streams, which take the sections; the other
    // modes go through the plain call.
    if (c.mode & 8) {
        return back ? zarn_rope_multi_back(b, x, pos, nullptr, c.n_dims, s, c.mode, 0, 10000, 1, 0, attn, 32, 1)
                    : zarn_rope_multi(b, x, pos, nullptr, c.n_dims, s, c.mode, 0, 10000, 1, 0, attn, 32, 1);
    }
    return back ? zarn_rope_ext_back(b, x, pos, nullptr, c.n_dims, c.mode, 0, 10000, 1, 0, attn, 32, 1)
                : zarn_rope_ext(b, x, pos, nullptr, c.n_dims, c.mode, 0, 10000, 1, 0, attn, 32, 1);
}

// f64 reference: pair j of the mode rotated by p_stream * base^(-2j/n_dims)
std::vector<double> rope_ref(const mode_case & c, const std::vector<float> & x, int64_t ne1, int64_t ne2,
                             const std::vector<float> & pos) {
    // Starting from a copy of the input leaves the elements outside the rotated pairs as they
    // were, such as 64 to 127 of the half-split case.
    std::vector<double> y(x.begin(), x.end());
    const int64_t ne0 = c.ne0;
    // Vision pairs up the whole row, 64 / 2 = 32 pairs; the other modes rotate n_dims elements, so
    // n_dims / 2 pairs.
    const int64_t pairs = c.mode == ZARN_ROPE_TYPE_VISION ? ne0 / 2 : c.n_dims / 2;
    const int sect = c.sections[0] + c.sections[1] + c.sections[2] + c.sections[3];
    for (int64_t i2 = 0; i2 < ne2; i2++)
        for (int64_t i1 = 0; i1 < ne1; i1++) {
            const size_t row = (size_t) ((i2 * ne1 + i1) * ne0);
            for (int64_t j = 0; j < pairs; j++) {
                int stream = 0;
                int64_t jj = j; // exponent index: vision restarts per section
                if (c.mode & 8) {
                    // Vision has 32 pairs but only 8 + 8 = 16 section slots, so the pattern runs
                    // twice: pair 25 falls in slot 9, like pair 9. sect is zero for the modes
                    // without sections, so the remainder may only be taken inside this branch.
                    const int sec = (int) (j % sect);
                    if (c.mode == ZARN_ROPE_TYPE_IMROPE) {
                        // Streams alternate 0, 1, 2 along the pairs until a section is used up.
                        // With 24/20/20 the limits are 72, 60 and 60, so slots 60 and 63 still
                        // belong to stream 0, while 61 and 62 fall through to stream 3.
                        stream = (sec % 3 == 0 && sec < 3 * c.sections[0]) ? 0 : (sec % 3 == 1 && sec < 3 * c.sections[1]) ? 1
                               : (sec % 3 == 2 && sec < 3 * c.sections[2]) ? 2 : 3;
                    } else {
                        // Here the sections are contiguous runs: with 16/24/24 the pairs 0-15 read
                        // stream 0, 16-39 stream 1 and 40-63 stream 2.
                        stream = sec < c.sections[0] ? 0 : sec < c.sections[0] + c.sections[1] ? 1
                               : sec < c.sections[0] + c.sections[1] + c.sections[2] ? 2 : 3;
                    }
                    if (c.mode == ZARN_ROPE_TYPE_VISION) {
                        const int starts[4] = { 0, c.sections[0], c.sections[0] + c.sections[1], c.sections[0] + c.sections[1] + c.sections[2] };
                        // Counts from the start of the section: slot 9 lies in stream 1, which
                        // starts at 8, so its exponent index is 1 and the second section repeats
                        // the frequencies of the first.
                        jj = sec - starts[stream];
                    }
                }
                // Positions are stored stream after stream, ne2 at a time: with ne2 = 5, stream 1
                // at i2 = 2 reads pos[7]. Rows that differ only in i1 share a position.
                const double p = pos[(size_t) (i2 + stream * ne2)];
                const double theta = p * std::pow(10000.0, -2.0 * (double) jj / c.n_dims);
                int64_t a, bb;
                // Pair j = 3 joins elements 6 and 7 in the adjacent mode, 3 and 3 + 32 in vision,
                // and 3 and 3 + n_dims / 2 in the rest.
                if (c.mode == ZARN_ROPE_TYPE_NORMAL) { a = 2 * j; bb = 2 * j + 1; }
                else if (c.mode == ZARN_ROPE_TYPE_VISION) { a = j; bb = j + c.n_dims; }
                else { a = j; bb = j + c.n_dims / 2; }
                // Both values are read from x and not from y, so the second output does not see
                // the first one already rotated.
                const double x0 = x[row + a], x1 = x[row + bb];
                y[row + a]  = x0 * std::cos(theta) - x1 * std::sin(theta);
                y[row + bb] = x0 * std::sin(theta) + x1 * std::cos(theta);
            }
        }
    return y;
}

TEST(cpu_rope, modes_against_f64_and_back) {
    for (const mode_case & c : k_modes) {
        for (zarn_type type : { ZARN_TYPE_F32, ZARN_TYPE_F16 }) {
            SCOPED_TRACE(testing::Message() << c.why << " " << zarn_type_name(type));
            context b;
            const int64_t ne1 = 3, ne2 = 5;
            zarn_tensor * x = b.tensor(type, { c.ne0, ne1, ne2 });
            fill_uniform(x, -1, 1, 21);
            // Multi-section modes need four streams of ne2 positions, 20 here, even where the last
            // section is empty; the others need one per i2.
            zarn_tensor * pos = b.tensor(ZARN_TYPE_I32, { (c.mode & 8) ? 4 * ne2 : ne2 });
            std::vector<float> pv((size_t) pos->ne[0]);
            // Steps of 7 modulo 23 do not repeat within 20 entries, so reading the wrong stream or
            // slot gives a wrong angle. The largest possible position is 22.
            for (size_t i = 0; i < pv.size(); i++) pv[i] = (float) ((i * 7) % 23);
            set_f32(pos, pv);
            const std::vector<float> xv = get_f32(x);
            const std::vector<float> got = b.compute_all(make_rope(b, c, x, pos, false));
            const std::vector<double> want = rope_ref(c, xv, ne1, ne2, pv);
            // angles up to 22 rad in f32 (theta by repeated products): about 1e-5 absolute; f16 adds its rounding
            const double tol = type == ZARN_TYPE_F32 ? 2e-5 : 2e-3;
            for (size_t i = 0; i < got.size(); i++) ASSERT_NEAR(got[i], want[i], tol) << i;

            zarn_tensor * y = make_rope(b, c, x, pos, false);
            const std::vector<float> back = b.compute_all(make_rope(b, c, y, pos, true));
            // The f32 bound is tighter than the one against the reference: both directions derive
            // the angle alike, so an error in it cancels and mostly the rounding of the rotation
            // remains. The f16 bound is twice the forward one.
            for (size_t i = 0; i < back.size(); i++) ASSERT_NEAR(back[i], xv[i], type == ZARN_TYPE_F32 ? 1e-5 : 4e-3) << i;
        }
    }
}

TEST(cpu_rope, position_zero_is_identity_and_attn_factor_scales) {
    for (const mode_case & c : k_modes) {
        SCOPED_TRACE(c.why);
        context b;
        zarn_tensor * x = b.tensor(ZARN_TYPE_F32, { c.ne0, 2, 3 });
        fill_uniform(x, -1, 1, 22);
        zarn_tensor * pos = b.tensor(ZARN_TYPE_I32, { (c.mode & 8) ? 12 : 3 });
        set_f32(pos, std::vector<float>((size_t) pos->ne[0], 0.0f));
        const std::vector<float> xv = get_f32(x);
        // At position 0 the angle is 0, cosine 1 and sine 0, so x0 * 1 - x1 * 0 returns x0
        // unchanged and exact equality can be required.
        EXPECT_EQ(b.compute_all(make_rope(b, c, x, pos, false)), xv);
        const std::vector<float> twice = b.compute_all(make_rope(b, c, x, pos, false, 2.0f));
        const int64_t rotated = c.mode == ZARN_ROPE_TYPE_VISION ? c.ne0 : c.n_dims;
        for (size_t i = 0; i < xv.size(); i++) {
            // The factor reaches the rotated elements only; those merely copied, 64 to 127 of the
            // half-split case, keep their value. Doubling an f32 here is exact, so no tolerance is
            // needed.
            EXPECT_EQ(twice[i], (int64_t) (i % (size_t) c.ne0) < rotated ? 2 * xv[i] : xv[i]) << i;
        }
    }
}

TEST(cpu_rope, refusals_name_the_check) {
    struct abort_case { std::function<void(context &)> run; const char * line; const char * why; };
    // Builds a valid node for rows of 16 first, then overwrites its parameters, so the odd values
    // reach the compute routine. The 12 positions are four streams for the 3 entries of dimension
    // 2.
    const auto rope_with = [](context & b, int mode, int n_dims, std::function<void(zarn_tensor *)> edit) {
        zarn_tensor * x = b.tensor(ZARN_TYPE_F32, { 16, 2, 3 });
        zarn_tensor * pos = b.tensor(ZARN_TYPE_I32, { 12 });
        int s[4] = { 2, 2, 2, 0 };
        zarn_tensor * n = zarn_rope_multi(b, x, pos, nullptr, 16, s, ZARN_ROPE_TYPE_MROPE, 0, 10000, 1, 0, 1, 32, 1);
        n->op_params[1] = n_dims;
        n->op_params[2] = mode;
        // Runs after n_dims and mode are set, so an edit has the last word. A nullptr makes an
        // empty std::function, which tests false and is skipped.
        if (edit) edit(n);
        b.compute(n, 1);
    };
    const abort_case cases[] = {
        { [&](context & b) { rope_with(b, 1, 16, nullptr); }, "zarn/src/zarn-cpu/ops:#: rope type not supported", "mode 1" },
        { [&](context & b) { rope_with(b, 16, 16, nullptr); }, "zarn/src/zarn-cpu/ops:#: rope type not supported", "mode 16" },
        { [&](context & b) { rope_with(b, 41, 16, nullptr); }, "zarn/src/zarn-cpu/ops:#: rope type not supported", "mode 41" },
        { [&](context & b) { rope_with(b, 0, 18, nullptr); }, "zarn/src/zarn-cpu/ops:#: ZARN_ASSERT(n_dims <= ne0) failed", "n_dims past the row" },
        { [&](context & b) { rope_with(b, 0, 5, nullptr); }, "zarn/src/zarn-cpu/ops:#: ZARN_ASSERT(n_dims % 2 == 0) failed", "odd n_dims" },
        { [&](context & b) { rope_with(b, 0, -2, nullptr); }, "zarn/src/zarn-cpu/ops:#: ZARN_ASSERT(n_dims >= 0) failed", "negative n_dims" },
        { [&](context & b) { rope_with(b, 8, 16, [](zarn_tensor * n) { n->op_params[11] = 0; n->op_params[12] = 0; n->op_params[13] = 0; }); },
          "zarn/src/zarn-cpu/ops:#: ZARN_ASSERT(sections[0] > 0 || sections[1] > 0 || sections[2] > 0) failed", "no sections" },
        { [&](context & b) { rope_with(b, 8, 16, [](zarn_tensor * n) { n->op_params[11] = 30; }); },
          "zarn/src/zarn-cpu/ops:#: ZARN_ASSERT(sect_dims <= ne0) failed", "sections longer than the row" },
        { [&](context & b) { rope_with(b, 8, 16, [](zarn_tensor * n) { n->op_params[11] = 2; n->op_params[12] = -2; n->op_params[13] = 0; }); },
          "zarn/src/zarn-cpu/ops:#: ZARN_ASSERT(sect_dims > 0) failed", "sections summing to zero" },
        { [&](context & b) { rope_with(b, 24, 4, nullptr); }, "zarn/src/zarn-cpu/ops:#: ZARN_ASSERT(n_dims == ne0/2) failed", "vision n_dims" },
        { [&](context & b) {
              // n_dims = 8 is half of the row of 16, so the vision check on n_dims passes and the
              // 4 factors are what gets refused. The lambda may hold b by reference because it
              // runs before rope_with returns.
              rope_with(b, 24, 8, [&](zarn_tensor * n) { n->src[2] = b.tensor(ZARN_TYPE_F32, { 4 }); });
          },
          "zarn/src/zarn-cpu/ops:#: ZARN_ASSERT(src2->ne[0] >= n_pairs) failed", "vision reads n_dims frequency factors" },
    };
    for (const abort_case & c : cases) {
        SCOPED_TRACE(c.why);
        // The abort ends the process it happens in, so each case runs in a child with a context of
        // its own, and the parent lives on to compare the message.
        abort_result r = run_in_child([&] { context b; c.run(b); });
        EXPECT_TRUE(r.aborted);
        // The expected texts carry # in place of the source line, so moving code in the routines
        // does not break them.
        EXPECT_EQ(strip_line(r.message), c.line);
    }
}

} // namespace
