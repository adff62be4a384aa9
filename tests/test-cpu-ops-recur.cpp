// State-space and linear-attention recurrences, the gated delta rule and the triangular solve, through
// the real compute loop against plain f64 references: two sequences of five tokens each, the same bytes
// at every thread count, the final states behind the outputs.

#include "fixtures/op-bench.h"
#include "fixtures/zarn-abort.h"
#include "fixtures/cpu-ops-close.h"

#include "zarn.h"
#include "zarn-cpu.h"
#include "zarn-cpu/threadpool.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <algorithm>
#include <cmath>
#include <utility>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using op_bench::fill_uniform;
using op_bench::get_f32;
using op_bench::set_f32;

// ---------------------------------------------------------------------------------------------
// SSM_CONV

struct conv_case {
    // nc is the number of taps, d_inner the channels, n_t the tokens per sequence and n_s the
    // sequences.
    int64_t nc, d_inner, n_t, n_s;
    const char * why;
};

// The sizes are chosen to reach the path each why names, so changing one can silently lose its
// coverage. For instance 37 tokens are two blocks of 16 and five more, and 40 channels are two
// blocks of 16 and half a block.
const conv_case k_conv_cases[] = {
    { 4, 7, 5, 2, "four taps, channels not a multiple of the workers" },
    { 1, 5, 5, 2, "one tap: the column itself times the tap" },
    { 0, 6, 5, 2, "no taps: every output is 0" },
    { 3, 2, 5, 2, "more workers than channels" },
    { 4, 5, 37, 2, "two blocks of 16 tokens summed together, then a tail of five" },
    { 3, 40, 20, 2, "blocks of 16 channels whole and in part, then a tail of four tokens" },
};

// Computes each output as the plain f64 dot product of one channel's taps with the nc input
// columns starting at token t, and holds the operator's result to it within a bound that depends
// on the size of the terms.
TEST(cpu_ssm, conv_matches_reference) {
    for (const conv_case & c : k_conv_cases) {
        SCOPED_TRACE(c.why);
        op_bench::context b;
        // Every token needs a full set of taps, so nc - 1 older columns come before the new ones:
        // four taps and five tokens take 3 + 5 = 8 columns.
        const int64_t ncs = c.nc - 1 + c.n_t;
        zarn_tensor * sx = b.tensor(ZARN_TYPE_F32, { ncs < 0 ? 0 : ncs, c.d_inner, c.n_s });
        zarn_tensor * w  = b.tensor(ZARN_TYPE_F32, { c.nc, c.d_inner });
        fill_uniform(sx, -1, 1, 1);
        fill_uniform(w, -1, 1, 2);
        if (c.nc == 0) {
            // an empty kernel over windows of n_t columns: the input holds one column more than it reads
            sx = b.tensor(ZARN_TYPE_F32, { c.n_t - 1, c.d_inner, c.n_s });
            fill_uniform(sx, -1, 1, 1);
        }
        zarn_tensor * out = zarn_ssm_conv(b, sx, w);
        // The operator makes one output per position of the taps, input width - nc + 1. That is 8
        // - 4 + 1 = 5 for four taps, and 4 - 0 + 1 = 5 for the case without taps.
        ASSERT_EQ(out->ne[1], c.n_t);
        const std::vector<float> got = b.compute_all(out);
        close_check expect_close;
        const std::vector<float> x = get_f32(sx), k = get_f32(w);
        const int64_t nx = sx->ne[0];
        for (int64_t s = 0; s < c.n_s; s++)
            for (int64_t t = 0; t < c.n_t; t++)
                for (int64_t i1 = 0; i1 < c.d_inner; i1++) {
                    // mag sums the absolute terms. The rounding error of a float sum grows with
                    // that, not with the sum itself, which may cancel to almost 0 and would then
                    // leave no room for any error.
                    double want = 0, mag = 0;
                    for (int64_t j = 0; j < c.nc; j++) {
                        const double p = (double) x[(size_t) ((s * c.d_inner + i1) * nx + t + j)] * k[(size_t) (i1 * c.nc + j)];
                        want += p;
                        mag += std::fabs(p);
                    }
                    // The layout turns round between input and output: the input keeps a channel's
                    // columns side by side, the output keeps a token's channels side by side.
                    const size_t i = (size_t) ((s * c.n_t + t) * c.d_inner + i1);
                    expect_close(got[i], want, mag, (double) c.nc, "y", i);
                }
    }
}

// ---------------------------------------------------------------------------------------------
// SSM_SCAN

constexpr int64_t k_nr = 3, k_nh = 4, k_ng = 2, k_nt = 5, k_ns = 2, k_slots = 3;

// One shape of the scan. The last three fields have defaults, so a row that leaves them out runs
// five tokens per sequence with three rows per head and no forced step.
struct scan_case {
    int64_t nc;        // d_state
    bool    per_head;  // A of one value per head, else one per state element
    int32_t ids[2];    // slot of each sequence's initial state
    const char * why;
    int64_t n_t = k_nt; // tokens per sequence: 64 and more with one decay per head go in chunks of 64
    int64_t nr  = k_nr; // head_dim
    float   first_dt = 0; // when not 0, head 0's dt at each sequence's first token
};

// The token counts sit on both sides of the chunk length of 64: 63 stays below it, 64 fills one
// chunk, 70 leaves six over and 133 is two chunks and five. The state widths do the same for
// blocks of 16: 15 is a tail alone, 17 a block and one, 40 two blocks and eight.
const scan_case k_scan_cases[] = {
    { 16, true,  { 2, 0 }, "one 16-wide block, sequences from other slots" },
    { 17, true,  { 1, 2 }, "one block and a tail of one" },
    { 15, true,  { 0, 1 }, "the tail alone" },
    { 40, true,  { 1, 1 }, "two blocks and a tail; both sequences start from the same slot" },
    { 17, false, { 2, 1 }, "one decay per state element" },
    { 16, true,  { 2, 0 }, "exactly one chunk, each sequence from a stored state", 64 },
    { 40, true,  { 1, 2 }, "two chunks and a short last one carry the state across their boundaries", 133, 5 },
    { 128, true, { 1, 1 }, "a chunk and a short one, rows of four full vectors, one stored state for both", 70, 64 },
    { 40, true,  { 2, 1 }, "head rows of a 16-block and four past it, state of two blocks and eight past them, in chunks", 70, 20 },
    { 16, true,  { 0, 2 }, "one token short of a chunk: token by token", 63 },
    { 17, false, { 2, 1 }, "one decay per state element goes token by token however long", 70 },
    { 16, true,  { 1, 0 }, "a huge first step: the later decays within the chunk stay exact beside its log decay", 64, k_nr, 3000.0f },
};

// The operands of one scan and the node over them. These are plain pointers into the context given
// to build_scan, so use them while that context is alive.
struct scan_graph {
    zarn_tensor *s, *x, *dt, *A, *B, *C, *ids, *out;
};

// Builds a scan over inputs with fixed seeds. Two calls with the same arguments give the same
// values even in different contexts, and the in-place tests rely on this when they compare two
// runs. ng is a parameter so that a test can ask for a group count that does not divide the heads.
scan_graph build_scan(op_bench::context & b, int64_t nc, bool per_head, const int32_t * ids, int64_t ng = k_ng,
                      int64_t n_t = k_nt, int64_t nr = k_nr, float first_dt = 0) {
    scan_graph g;
    g.s   = b.tensor(ZARN_TYPE_F32, { nc, nr, k_nh, k_slots });
    g.x   = b.tensor(ZARN_TYPE_F32, { nr, k_nh, n_t, k_ns });
    g.dt  = b.tensor(ZARN_TYPE_F32, { k_nh, n_t, k_ns });
    // The first dimension of A selects the form: 1 is one decay per head, nc one per state
    // element.
    g.A   = b.tensor(ZARN_TYPE_F32, { per_head ? 1 : nc, k_nh });
    g.B   = b.tensor(ZARN_TYPE_F32, { nc, ng, n_t, k_ns });
    g.C   = b.tensor(ZARN_TYPE_F32, { nc, ng, n_t, k_ns });
    g.ids = b.tensor(ZARN_TYPE_I32, { k_ns });
    fill_uniform(g.s, -1, 1, 11);
    fill_uniform(g.x, -1, 1, 12);
    fill_uniform(g.dt, -3, 3, 13);
    // A is negative and the step is positive after softplus, so every decay exp(dt * A) lies below
    // 1 and the state stays bounded however many tokens run.
    fill_uniform(g.A, -2, -0.1f, 14);
    fill_uniform(g.B, -1, 1, 15);
    fill_uniform(g.C, -1, 1, 16);
    // dt past the softplus threshold on some heads: 20 still goes through it, 20.5 is taken as it is
    // (where the case has so many heads and tokens: a one-token step has fewer)
    std::vector<float> dt = get_f32(g.dt);
    // The positions count heads first, then tokens. With four heads and several tokens, 1 is head
    // 1 of token 0, 6 is head 2 of token 1 and 9 is head 1 of token 2, all in the first sequence.
    // With one token dt has eight values, so 9 is skipped.
    for (const auto & [i, v] : { std::pair<size_t, float>{ 1, 20.0f }, { 6, 20.5f }, { 9, -30.0f } }) {
        if (i < dt.size()) {
            dt[i] = v;
        }
    }
    // Token 0 of sequence i starts at i * n_t * k_nh, so with 64 tokens the values at 0 and 256
    // are replaced. A first_dt of 0 ends the loop at once and keeps the drawn steps.
    for (int64_t i = 0; i < k_ns && first_dt != 0; i++) {
        dt[(size_t) (i * n_t * k_nh)] = first_dt;
    }
    set_f32(g.dt, dt);
    // The ids tensor is I32 but set_f32 takes floats. Small slot numbers pass through a float
    // exactly.
    set_f32(g.ids, { (float) ids[0], (float) ids[1] });
    g.out = zarn_ssm_scan(b, g.s, g.x, g.dt, g.A, g.B, g.C, g.ids);
    return g;
}

// Replays the recurrence in f64, token by token whatever the operator's chunking, and checks every
// output and each sequence's final state. A second array follows the size of the terms behind each
// state element to set the error bound.
TEST(cpu_ssm, scan_matches_reference) {
    for (const scan_case & c : k_scan_cases) {
        SCOPED_TRACE(c.why);
        op_bench::context b(32u << 20);
        const scan_graph g = build_scan(b, c.nc, c.per_head, c.ids, k_ng, c.n_t, c.nr, c.first_dt);
        const std::vector<float> got = b.compute_all(g.out);
        close_check expect_close;
        const std::vector<float> s0 = get_f32(g.s), x = get_f32(g.x), dt = get_f32(g.dt), A = get_f32(g.A),
                                 B = get_f32(g.B), C = get_f32(g.C);
        const int64_t nc = c.nc, nr = c.nr, nt = c.n_t;
        const size_t slot = (size_t) (nc * nr * k_nh);
        const size_t ny = (size_t) (nr * k_nh * nt * k_ns);
        // The node returns one flat row: first all outputs, then one whole final state per
        // sequence. With nc = 16 and five tokens that is 3 * 4 * 5 * 2 = 120 outputs and two
        // states of 192 values.
        ASSERT_EQ(got.size(), ny + slot * k_ns);
        for (int64_t i = 0; i < k_ns; i++) {
            // Each sequence works on its own copy of its starting slot, so two sequences with the
            // same id do not see each other's updates.
            std::vector<double> st(s0.begin() + c.ids[i] * slot, s0.begin() + (c.ids[i] + 1) * slot);
            std::vector<double> mag_st(slot); // running sum of |terms| behind each state element
            for (size_t e = 0; e < slot; e++) mag_st[e] = std::fabs(st[e]);
            for (int64_t t = 0; t < nt; t++) {
                for (int64_t h = 0; h < k_nh; h++) {
                    double d = dt[(size_t) ((i * nt + t) * k_nh + h)];
                    // Softplus, left out above 20, where it adds almost nothing to d. The cut is
                    // also needed by the reference itself: for the step of 3000, exp would
                    // overflow even in f64 and the result would be infinite.
                    if (!(d > 20.0)) d = std::log(std::exp(d) + 1.0);
                    // Neighbouring heads share a group of B and C: with four heads and two groups,
                    // heads 0 and 1 read group 0, heads 2 and 3 read group 1.
                    const int64_t grp = h / (k_nh / k_ng);
                    for (int64_t i1 = 0; i1 < nr; i1++) {
                        const double x_dt = d * x[(size_t) (((i * nt + t) * k_nh + h) * nr + i1)];
                        double y = 0, mag = 0;
                        for (int64_t i0 = 0; i0 < nc; i0++) {
                            const double a  = c.per_head ? A[(size_t) h] : A[(size_t) (h * nc + i0)];
                            const double dA = std::exp(d * a);
                            const size_t bi = (size_t) (((i * nt + t) * k_ng + grp) * nc + i0);
                            const size_t e  = (size_t) ((h * nr + i1) * nc + i0);
                            // The state is decayed and fed before the output reads it, so y
                            // already includes the current token. The softplus step scales both
                            // the decay's exponent and the input.
                            st[e] = st[e] * dA + B[bi] * x_dt;
                            mag_st[e] = mag_st[e] * dA + std::fabs(B[bi] * x_dt);
                            y += st[e] * C[bi];
                            mag += mag_st[e] * std::fabs(C[bi]);
                        }
                        const size_t yi = (size_t) (((i * nt + t) * k_nh + h) * nr + i1);
                        // The term count grows with t because the state carries the rounding of
                        // every earlier token along, on top of the nc products summed for this
                        // output.
                        expect_close(got[yi], y, mag, (double) (nc + 4 * (t + 1)), "y", yi);
                    }
                }
            }
            // The state is checked once, after the last token, since the node returns no state in
            // between.
            for (size_t e = 0; e < slot; e++) {
                expect_close(got[ny + i * slot + e], st[e], mag_st[e], 4.0 * nt, "state", e);
            }
        }
    }
}

// A prompt's scan goes through many tokens in one node: outputs and final states are the bits of the
// same scan one token per node, each node starting from the state the previous one left.
TEST(cpu_ssm, long_scan_gives_the_bits_of_one_token_at_a_time) {
    // nc is the state width, n_t the tokens and nr the rows per head. Every case uses one
    // sequence, four heads and two groups.
    struct long_case {
        int64_t nc, n_t, nr;
        const char * why;
    };
    // All token counts stay below 64, the length from which the scan works in chunks. 37 is two
    // runs of 16 and five more, 19 one run and three more.
    const long_case cases[] = {
        { 128, 37, 4, "a state row held in registers, tokens in several runs and a short last one" },
        { 40, 19, 3, "rows with a tail: the row kernel token by token" },
        { 16, 16, 2, "exactly one run of tokens" },
    };
    const int64_t nh = 4, ng = 2;
    for (const long_case & c : cases) {
        SCOPED_TRACE(testing::Message() << "nc=" << c.nc << " tokens=" << c.n_t << ": " << c.why);
        // The inputs are kept as plain vectors outside the block, because the long scan's context
        // is gone when the single steps are built from the same values.
        std::vector<float> s0, x, dt, A, B, C, want_y, got;
        {
            op_bench::context b(32u << 20);
            zarn_tensor * s   = b.tensor(ZARN_TYPE_F32, { c.nc, c.nr, nh, 1 });
            zarn_tensor * tx  = b.tensor(ZARN_TYPE_F32, { c.nr, nh, c.n_t, 1 });
            zarn_tensor * tdt = b.tensor(ZARN_TYPE_F32, { nh, c.n_t, 1 });
            zarn_tensor * tA  = b.tensor(ZARN_TYPE_F32, { 1, nh });
            zarn_tensor * tB  = b.tensor(ZARN_TYPE_F32, { c.nc, ng, c.n_t, 1 });
            zarn_tensor * tC  = b.tensor(ZARN_TYPE_F32, { c.nc, ng, c.n_t, 1 });
            zarn_tensor * ids = b.tensor(ZARN_TYPE_I32, { 1 });
            fill_uniform(s, -1, 1, 21);
            fill_uniform(tx, -1, 1, 22);
            fill_uniform(tdt, -3, 3, 23);
            fill_uniform(tA, -2, -0.1f, 24);
            fill_uniform(tB, -1, 1, 25);
            fill_uniform(tC, -1, 1, 26);
            set_f32(ids, { 0.0f });
            s0 = get_f32(s), x = get_f32(tx), dt = get_f32(tdt), A = get_f32(tA), B = get_f32(tB), C = get_f32(tC);
            got = b.compute_all(zarn_ssm_scan(b, s, tx, tdt, tA, tB, tC, ids));
        }
        // ny and nb are the values one token takes in the outputs and in B or C. They also step
        // through the saved vectors: with 4 rows and 4 heads, ny is 16 and token 2 of x starts at
        // 32.
        const size_t ny = (size_t) (c.nr * nh), nb = (size_t) (c.nc * ng), slot = (size_t) (c.nc * c.nr * nh);
        std::vector<float> state = s0;
        // Each token gets a node of its own in a new context. The state travels between nodes as a
        // vector of floats, which keeps its bits.
        for (int64_t t = 0; t < c.n_t; t++) {
            op_bench::context b;
            zarn_tensor * s   = b.tensor(ZARN_TYPE_F32, { c.nc, c.nr, nh, 1 });
            zarn_tensor * tx  = b.tensor(ZARN_TYPE_F32, { c.nr, nh, 1, 1 });
            zarn_tensor * tdt = b.tensor(ZARN_TYPE_F32, { nh, 1, 1 });
            zarn_tensor * tA  = b.tensor(ZARN_TYPE_F32, { 1, nh });
            zarn_tensor * tB  = b.tensor(ZARN_TYPE_F32, { c.nc, ng, 1, 1 });
            zarn_tensor * tC  = b.tensor(ZARN_TYPE_F32, { c.nc, ng, 1, 1 });
            zarn_tensor * ids = b.tensor(ZARN_TYPE_I32, { 1 });
            set_f32(s, state);
            set_f32(tx, std::vector<float>(x.begin() + t * ny, x.begin() + (t + 1) * ny));
            set_f32(tdt, std::vector<float>(dt.begin() + t * nh, dt.begin() + (t + 1) * nh));
            set_f32(tA, A);
            set_f32(tB, std::vector<float>(B.begin() + t * nb, B.begin() + (t + 1) * nb));
            set_f32(tC, std::vector<float>(C.begin() + t * nb, C.begin() + (t + 1) * nb));
            set_f32(ids, { 0.0f });
            const std::vector<float> step = b.compute_all(zarn_ssm_scan(b, s, tx, tdt, tA, tB, tC, ids));
            // A step's result is its ny outputs followed by the final state. The first part is
            // appended to the wanted outputs, the rest becomes the next step's initial state.
            want_y.insert(want_y.end(), step.begin(), step.begin() + ny);
            state.assign(step.begin() + ny, step.end());
        }
        ASSERT_EQ(got.size(), want_y.size() + slot);
        // memcmp compares bits, so a zero of the other sign counts as a difference, which a float
        // comparison would let pass.
        EXPECT_EQ(0, std::memcmp(got.data(), want_y.data(), sizeof(float) * want_y.size())) << "outputs";
        EXPECT_EQ(0, std::memcmp(got.data() + want_y.size(), state.data(), sizeof(float) * slot)) << "final states";
    }
}

// With zero tokens there are no outputs, so the result is just the area for the two final states,
// and the operator must leave that untouched.
TEST(cpu_ssm, scan_without_tokens_writes_nothing) {
    op_bench::context b;
    zarn_tensor * s   = b.tensor(ZARN_TYPE_F32, { 16, k_nr, k_nh, k_slots });
    zarn_tensor * x   = b.tensor(ZARN_TYPE_F32, { k_nr, k_nh, 0, k_ns });
    zarn_tensor * dt  = b.tensor(ZARN_TYPE_F32, { k_nh, 0, k_ns });
    zarn_tensor * A   = b.tensor(ZARN_TYPE_F32, { 1, k_nh });
    zarn_tensor * B   = b.tensor(ZARN_TYPE_F32, { 16, k_ng, 0, k_ns });
    zarn_tensor * C   = b.tensor(ZARN_TYPE_F32, { 16, k_ng, 0, k_ns });
    zarn_tensor * ids = b.tensor(ZARN_TYPE_I32, { k_ns });
    fill_uniform(s, -1, 1, 17);
    set_f32(ids, { 0.0f, 1.0f });
    const std::vector<float> got = b.compute_all(zarn_ssm_scan(b, s, x, dt, A, B, C, ids));
    ASSERT_EQ(got.size(), (size_t) (16 * k_nr * k_nh * k_ns));
    // the bench fills computed nodes with a NaN pattern first: the state blocks must still hold it
    for (float e : got) {
        uint32_t bits;
        // The pattern is a NaN, which is unequal even to itself, so it has to be compared as an
        // integer.
        memcpy(&bits, &e, 4);
        ASSERT_EQ(bits, 0x7FBADBADu);
    }
}

TEST(cpu_ssm, scan_refuses_slot_outside_states) {
    struct bad_ids { int32_t ids[2]; const char * why; };
    // There are three slots, so 0 to 2 are valid. Each row puts one bad id beside a good one, in
    // the second place and in the first, so both sequences' ids have to be checked.
    const bad_ids cases[] = { { { 0, 3 } , "one past the last slot" }, { { -1, 0 }, "negative slot" } };
    for (const bad_ids & c : cases) {
        SCOPED_TRACE(c.why);
        // The refusal aborts the process, so the scan runs in a child and the test goes on with
        // the message that child left.
        abort_result r = run_in_child([&] {
            op_bench::context b;
            const scan_graph g = build_scan(b, 16, true, c.ids);
            b.compute(g.out, 1);
        });
        EXPECT_TRUE(r.aborted);
        EXPECT_EQ(strip_line(r.message), "zarn/src/zarn-cpu/ops:#: ZARN_ASSERT(slot >= 0 && slot < n_slots) failed");
    }
}

TEST(cpu_ssm, scan_refuses_heads_not_divisible_by_groups) {
    abort_result r = run_in_child([] {
        op_bench::context b;
        // Both slots are valid, so the group count is the one thing wrong: 4 % 3 leaves 1.
        const int32_t ids[2] = { 0, 1 };
        const scan_graph g = build_scan(b, 16, true, ids, 3);
        b.compute(g.out, 1);
    });
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(strip_line(r.message), "zarn/src/zarn-cpu/ops:#: ZARN_ASSERT(nh % ng == 0) failed");
}

TEST(cpu_ssm, scan_refuses_non_f32_state) {
    abort_result r = run_in_child([] {
        op_bench::context b;
        const int32_t ids[2] = { 0, 1 };
        scan_graph g = build_scan(b, 16, true, ids);
        g.s->type = ZARN_TYPE_F16; // bypasses the constructor, which takes any state type
        b.compute(g.out, 1);
    });
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(strip_line(r.message), "zarn/src/zarn-cpu/ops:#: fatal error");
}

// ---------------------------------------------------------------------------------------------
// RWKV_WKV6, GATED_LINEAR_ATTN, RWKV_WKV7

enum wkv_op { WKV6, GLA, WKV7 };

// S is the head size and H the number of heads. Each head carries a state matrix of S x S values
// for every sequence.
struct wkv_case {
    wkv_op  op;
    int64_t S, H;
    const char * why;
};

// The wkv7 rows need a head size that is a multiple of 16, as the refusal table further down
// shows. The other two operators run here with 8.
const wkv_case k_wkv_cases[] = {
    { WKV6, 8,  3, "wkv6: bonus on the old state, decay td" },
    { GLA,  8,  3, "gated linear attention: output from the new state" },
    { WKV7, 16, 3, "wkv7: one 16-block per state row" },
    { WKV7, 64, 2, "wkv7: four 16-blocks per state row" },
};

// k_tokens counts the tokens of one sequence. The operators get all sequences in one run of 5 * 2
// = 10 tokens, one sequence after the other.
constexpr int64_t k_tokens = 5, k_seqs = 2;

// tf stays null except for wkv6, which makes it the test for whether the operator has one. The
// pointers belong to the context given to build_wkv.
struct wkv_inputs {
    std::vector<zarn_tensor *> vecs; // the per-token vectors, in source order
    zarn_tensor * tf = nullptr;
    zarn_tensor * state;
    zarn_tensor * out;
};

// Builds one of the three operators over inputs with fixed seeds. T is the total over both
// sequences, not the count for one. The state has room for k_seqs sequences, so a T that does not
// divide by 2 makes a node that must be refused when computed.
wkv_inputs build_wkv(op_bench::context & b, const wkv_case & c, int64_t T) {
    wkv_inputs in;
    const int n_vec = c.op == WKV6 ? 4 : c.op == GLA ? 4 : 6;
    for (int i = 0; i < n_vec; i++) {
        zarn_tensor * t = b.tensor(ZARN_TYPE_F32, { c.S, c.H, T });
        // A first fill for every vector. The switch below fills some again with narrower ranges,
        // where the recurrence needs them to stay bounded.
        fill_uniform(t, -1, 1, 100 + i);
        in.vecs.push_back(t);
    }
    in.state = b.tensor(ZARN_TYPE_F32, { c.S * c.S * c.H, k_seqs });
    fill_uniform(in.state, -1, 1, 99);
    // The same factor is written again as a double in the reference and must stay equal to this
    // one. 0.375 has an exact binary form, so float and double agree.
    const float scale = 0.375f;
    switch (c.op) {
        case WKV6: { // k, v, r, tf, td, state; td a decay in (0, 1)
            // tf has one value per channel and is shared by all tokens, so it is kept apart from
            // the per-token vectors. In vecs the decay td therefore has index 3.
            in.tf = b.tensor(ZARN_TYPE_F32, { c.S, c.H });
            fill_uniform(in.tf, -1, 1, 98);
            fill_uniform(in.vecs[3], 0.5f, 1.0f, 97);
            in.out = zarn_rwkv_wkv6(b, in.vecs[0], in.vecs[1], in.vecs[2], in.tf, in.vecs[3], in.state);
            break;
        }
        case GLA: // k, v, q, g
            fill_uniform(in.vecs[3], 0.5f, 1.0f, 97);
            in.out = zarn_gated_linear_attn(b, in.vecs[0], in.vecs[1], in.vecs[2], in.vecs[3], in.state, scale);
            break;
        case WKV7: // r, w, k, v, a, b; small a and b keep the state bounded
            // Index 1 is w, which multiplies the old state. Between 0.5 and 1 it shrinks the state
            // a little at each token without wiping it out.
            fill_uniform(in.vecs[1], 0.5f, 1.0f, 97);
            fill_uniform(in.vecs[4], -0.2f, 0.2f, 96);
            fill_uniform(in.vecs[5], -0.2f, 0.2f, 95);
            in.out = zarn_rwkv_wkv7(b, in.vecs[0], in.vecs[1], in.vecs[2], in.vecs[3], in.vecs[4], in.vecs[5], in.state);
            break;
    }
    return in;
}

// Runs each recurrence in f64, one head of one sequence at a time, with the operator's choice made
// inside the row loop. Outputs are checked after every token and the state matrix after the
// sequence's last one.
TEST(cpu_wkv, recurrences_match_reference) {
    for (const wkv_case & c : k_wkv_cases) {
        SCOPED_TRACE(c.why);
        op_bench::context b;
        const int64_t T = k_tokens * k_seqs;
        const wkv_inputs in = build_wkv(b, c, T);
        const std::vector<float> got = b.compute_all(in.out);
        close_check expect_close;
        std::vector<std::vector<float>> v;
        for (zarn_tensor * t : in.vecs) v.push_back(get_f32(t));
        const std::vector<float> tf = in.tf ? get_f32(in.tf) : std::vector<float>();
        const std::vector<float> s0 = get_f32(in.state);
        const int64_t S = c.S, H = c.H, C = S * H;
        // All outputs come first, C for each of the T tokens, and then one state of C * S values
        // per sequence. With S = 8 and H = 3 that is 240 outputs and 384 state values.
        ASSERT_EQ(got.size(), (size_t) (C * T + C * S * k_seqs));
        const double scale = 0.375;
        for (int64_t seq = 0; seq < k_seqs; seq++) {
            for (int64_t h = 0; h < H; h++) {
                // The state of one head starts here both in the input and, counted from the end of
                // the outputs, in the result. Heads lie inside sequences.
                const size_t base = (size_t) (seq * C * S + h * S * S);
                std::vector<double> st(s0.begin() + base, s0.begin() + base + S * S);
                std::vector<double> mag(S * S);
                for (int64_t e = 0; e < S * S; e++) mag[e] = std::fabs(st[e]);
                for (int64_t tt = 0; tt < k_tokens; tt++) {
                    // Tokens are numbered across sequences, so the second sequence's first token
                    // is 5.
                    const int64_t t = seq * k_tokens + tt;
                    // Reads channel ch of this head at this token from the i-th per-token vector.
                    // The meaning of i follows the order of the operator's sources: 0 is k for
                    // wkv6 and gated linear attention, but r for wkv7.
                    auto at = [&](int i, int64_t ch) { return (double) v[i][(size_t) (t * C + h * S + ch)]; };
                    // The new state is built apart from the old one, so every read of st in this
                    // token sees the matrix as the previous token left it.
                    std::vector<double> y(S, 0.0), ymag(S, 0.0), ns(S * S), nmag(S * S);
                    for (int64_t i = 0; i < S; i++) {
                        if (c.op == WKV7) {
                            // For wkv7 the old row i is first summed against a. That single
                            // number, spread over the row by b, joins the decayed old value and
                            // the product k * v. The sum must be complete before any new value is
                            // made, hence the two loops. Output i then comes from the new row i.
                            double sa = 0, samag = 0;
                            for (int64_t j = 0; j < S; j++) {
                                sa += at(4, j) * st[i * S + j];
                                samag += std::fabs(at(4, j)) * mag[i * S + j];
                            }
                            for (int64_t j = 0; j < S; j++) {
                                const double kv = at(2, j) * at(3, i);
                                ns[i * S + j] = st[i * S + j] * at(1, j) + kv + at(5, j) * sa;
                                nmag[i * S + j] = mag[i * S + j] * at(1, j) + std::fabs(kv) + std::fabs(at(5, j)) * samag;
                                y[i] += at(0, j) * ns[i * S + j];
                                ymag[i] += std::fabs(at(0, j)) * nmag[i * S + j];
                            }
                            continue;
                        }
                        // For the other two operators the roles of the axes differ from wkv7:
                        // output j gathers from all rows i of column j, so it is complete after
                        // the outer loop ends.
                        for (int64_t j = 0; j < S; j++) {
                            const double kv = at(0, i) * at(1, j);
                            const double s  = st[i * S + j];
                            if (c.op == WKV6) {
                                // wkv6 reads the old state, before decay, and lets the current
                                // token in through tf. The state gets the same k * v without that
                                // factor.
                                y[j] += at(2, i) * (s + tf[(size_t) (h * S + i)] * kv);
                                ymag[j] += std::fabs(at(2, i)) * (mag[i * S + j] + std::fabs(tf[(size_t) (h * S + i)] * kv));
                                ns[i * S + j] = s * at(3, i) + kv;
                                nmag[i * S + j] = mag[i * S + j] * at(3, i) + std::fabs(kv);
                            } else {
                                ns[i * S + j] = s * at(3, i) + kv;
                                nmag[i * S + j] = mag[i * S + j] * at(3, i) + std::fabs(kv);
                                // Here the output reads the value just written, so the current
                                // token counts in full and the old state is already decayed.
                                y[j] += ns[i * S + j] * scale * at(2, i);
                                ymag[j] += nmag[i * S + j] * std::fabs(scale * at(2, i));
                            }
                        }
                    }
                    st = ns;
                    mag = nmag;
                    for (int64_t j = 0; j < S; j++) {
                        const size_t yi = (size_t) (t * C + h * S + j);
                        expect_close(got[yi], y[j], ymag[j], (double) (S + 4 * (tt + 1)), "y", yi);
                    }
                }
                for (int64_t e = 0; e < S * S; e++) {
                    const size_t si = (size_t) (C * T + base + e);
                    // Each wkv7 state value takes in a sum of S products per token, so its bound
                    // is S times wider than that of the other two, whose values gain one product
                    // per token.
                    expect_close(got[si], st[e], mag[e], 4.0 * k_tokens * (c.op == WKV7 ? S : 1), "state", si);
                }
            }
        }
    }
}

TEST(cpu_wkv, no_tokens_leaves_states_alone) {
    for (const wkv_case & c : k_wkv_cases) {
        SCOPED_TRACE(c.why);
        op_bench::context b;
        // With no tokens the whole result is the state area, C * S values for each of the two
        // sequences.
        const wkv_inputs in = build_wkv(b, c, 0);
        const std::vector<float> got = b.compute_all(in.out);
        // the bench fills computed nodes with a NaN pattern first: nothing may have replaced it
        for (float x : got) {
            uint32_t bits;
            memcpy(&bits, &x, 4);
            ASSERT_EQ(bits, 0x7FBADBADu);
        }
    }
}

// msg is the failed check's text, which the test joins to the source prefix common to all of them.
struct wkv_bad {
    wkv_op  op;
    int64_t S, T;
    const char * msg;
    const char * why;
};

// Each row breaks one rule and keeps the other, so the message shows which check fired: size 24
// leaves 8 over after one block but has an even 10 tokens, while size 16 is fine and its 3 tokens
// do not split over two sequences.
const wkv_bad k_wkv_bad[] = {
    { WKV7, 8,  10, "ZARN_ASSERT(S % 16 == 0) failed",                 "wkv7 head size without whole 16-blocks" },
    { WKV7, 24, 10, "ZARN_ASSERT(S % 16 == 0) failed",                 "wkv7 head size 24" },
    { WKV6, 8,  9,  "ZARN_ASSERT(n_seqs > 0 && T % n_seqs == 0) failed", "wkv6 tokens not split evenly over the sequences" },
    { GLA,  8,  7,  "ZARN_ASSERT(n_seqs > 0 && T % n_seqs == 0) failed", "gla tokens not split evenly over the sequences" },
    { WKV7, 16, 3,  "ZARN_ASSERT(n_seqs > 0 && T % n_seqs == 0) failed", "wkv7 tokens not split evenly over the sequences" },
};

TEST(cpu_wkv, refuses_shapes_that_leave_the_state_area) {
    for (const wkv_bad & c : k_wkv_bad) {
        SCOPED_TRACE(c.why);
        abort_result r = run_in_child([&] {
            op_bench::context b;
            // The case is rebuilt as a wkv_case with two heads, since build_wkv takes the shape
            // from there and the token count separately.
            const wkv_inputs in = build_wkv(b, { c.op, c.S, 2, c.why }, c.T);
            b.compute(in.out, 1);
        });
        EXPECT_TRUE(r.aborted);
        EXPECT_EQ(strip_line(r.message), std::string("zarn/src/zarn-cpu/ops:#: ") + c.msg);
    }
}

// ---------------------------------------------------------------------------------------------
// GATED_DELTA_NET

struct gdn_case {
    // S_v is the side of the square state and H the number of value heads. Hq and Hk are the heads
    // of q and k, NSq and NSk their sequences. Each may be smaller than its value counterpart if
    // it divides evenly.
    int64_t S_v, H, Hq, Hk, NSq, NSk;
    bool    per_column; // one gate per state column, else one per head
    int32_t K;          // snapshots
    int64_t T;
    const char * why;
};

// Chunks can cover only tokens whose state need not be kept, that is T - K + 1 of them, and 16 is
// the least that runs chunked. So T = 70 with K = 3 gives 68 chunked tokens and two single ones,
// while T = 34 with K = 20 leaves 15 and runs token by token. In the same way 130 tokens are four
// chunks of 32 and one of two.
const gdn_case k_gdn_cases[] = {
    { 8,  4, 4, 4, 2, 2, false, 1, 5, "per-head gate, the one state updated in place in dst" },
    { 8,  4, 1, 2, 1, 2, true,  3, 5, "per-column gate, one q head for all, k heads repeat cyclically, q shared by sequences" },
    { 16, 2, 2, 1, 2, 1, false, 4, 2, "more snapshots than tokens: the last two keep what was there" },
    { 4, 16, 16, 16, 2, 2, true, 2, 5, "32 rows: about four chunks per worker" },
    { 20, 2, 2, 2, 2, 2, true, 2, 4, "state rows of a 16-lane block and a tail of four" },
    { 64, 1, 1, 1, 2, 2, true, 2, 3, "two states of 64 rows split into blocks of rows across the workers" },
    { 8,  4, 4, 4, 2, 2, false, 1, 16, "sixteen tokens, the fewest that run chunk by chunk: one short chunk" },
    { 16, 2, 2, 2, 2, 2, false, 1, 32, "exactly one chunk of 32" },
    { 16, 2, 2, 2, 2, 2, false, 1, 64, "exactly two chunks of 32" },
    { 8,  2, 1, 2, 1, 2, false, 1, 33, "a second chunk of one token, too short for the tiles; q shared, k heads repeat" },
    { 32, 2, 2, 2, 2, 2, false, 1, 130, "five chunks carrying the state over four boundaries, 16-row blocks across workers" },
    { 16, 2, 2, 2, 2, 2, false, 3, 70, "snapshots after the chunks: 68 tokens chunk by chunk, the last two one by one" },
    { 16, 2, 2, 2, 2, 2, false, 20, 34, "snapshots leave 15 tokens before them: all token by token" },
    { 40, 1, 1, 1, 1, 1, false, 1, 40, "chunked blocks of 32 and 8 state rows, the columns past whole vectors in the generic form" },
    { 20, 2, 2, 2, 2, 2, false, 1, 40, "state rows of one 16-row block and a tail of four, chunked" },
    { 8,  2, 2, 2, 2, 2, true,  1, 40, "a gate per column runs token by token at any length" },
};

// Repeats the gated delta rule in f64 for each head of each sequence: scale the state by the gate,
// correct it towards v along k, then read it with q. The states after the last K tokens are
// checked against the snapshots.
TEST(cpu_delta_net, matches_reference_with_snapshots) {
    for (const gdn_case & c : k_gdn_cases) {
        SCOPED_TRACE(c.why);
        op_bench::context b;
        const int64_t S_v = c.S_v, H = c.H, T = c.T, NS = 2;
        zarn_tensor * q  = b.tensor(ZARN_TYPE_F32, { S_v, c.Hq, T, c.NSq });
        zarn_tensor * k  = b.tensor(ZARN_TYPE_F32, { S_v, c.Hk, T, c.NSk });
        zarn_tensor * v  = b.tensor(ZARN_TYPE_F32, { S_v, H, T, NS });
        zarn_tensor * g  = b.tensor(ZARN_TYPE_F32, { c.per_column ? S_v : 1, H, T, NS });
        zarn_tensor * be = b.tensor(ZARN_TYPE_F32, { 1, H, T, NS });
        zarn_tensor * st = b.tensor(ZARN_TYPE_F32, { S_v, S_v, H, NS });
        fill_uniform(q, -1, 1, 21);
        fill_uniform(k, -0.5f, 0.5f, 22);
        fill_uniform(v, -1, 1, 23);
        // The gate is given as a logarithm. Values from -0.5 to 0 mean factors from about 0.61 to
        // 1, so the state can shrink but not grow through the gate.
        fill_uniform(g, -0.5f, 0.0f, 24);
        fill_uniform(be, 0.0f, 1.0f, 25);
        fill_uniform(st, -1, 1, 26);
        zarn_tensor * out = zarn_gated_delta_net(b, q, k, v, g, be, st, c.K);
        const std::vector<float> got = b.compute_all(out);
        close_check expect_close;
        const std::vector<float> Q = get_f32(q), Kk = get_f32(k), V = get_f32(v), G = get_f32(g), B = get_f32(be),
                                 S0 = get_f32(st);
        const size_t mat = (size_t) (S_v * S_v);
        const size_t ny  = (size_t) (S_v * H * T * NS);
        // After the outputs come K snapshots, each with the matrices of all heads and sequences.
        // The first case has 8 * 4 * 5 * 2 = 320 outputs and one snapshot of 64 * 4 * 2 = 512
        // values.
        ASSERT_EQ(got.size(), ny + c.K * mat * H * NS);
        const double f = 1.0 / std::sqrt((double) S_v);
        for (int64_t s = 0; s < NS; s++) {
            for (int64_t h = 0; h < H; h++) {
                // Offset of this head's matrix in the initial states, and likewise inside every
                // snapshot.
                const size_t base = (size_t) (s * H + h) * mat;
                std::vector<double> S(S0.begin() + base, S0.begin() + base + mat), M(mat);
                for (size_t e = 0; e < mat; e++) M[e] = std::fabs(S[e]);
                for (int64_t t = 0; t < T; t++) {
                    // Index of this head at this token in v, g and beta. Heads lie inside tokens
                    // and tokens inside sequences.
                    const size_t hts = (size_t) ((s * T + t) * H + h);
                    for (int64_t m = 0; m < S_v; m++)
                        for (int64_t i = 0; i < S_v; i++) {
                            // A per-column gate gives column i the same factor in every row m. A
                            // per-head gate has a single value for the whole matrix.
                            const double e = std::exp((double) G[c.per_column ? hts * S_v + i : hts]);
                            S[m * S_v + i] *= e;
                            M[m * S_v + i] *= e;
                        }
                    // With one k sequence NS / NSk is 2, so s = 0 and s = 1 both read sequence 0.
                    // With two it is 1 and each reads its own. Heads wrap round: with two k heads,
                    // value head 3 reads head 1. q follows the same rule.
                    const float * kr = &Kk[(size_t) ((((s / (NS / c.NSk)) * T + t) * c.Hk + h % c.Hk) * S_v)];
                    const float * qr = &Q[(size_t) ((((s / (NS / c.NSq)) * T + t) * c.Hq + h % c.Hq) * S_v)];
                    for (int64_t m = 0; m < S_v; m++) {
                        // The dot product of row m with k is what the decayed state predicts for
                        // v[m]. It has to be complete before the row is changed below. Rows do not
                        // read each other, so updating in place is fine.
                        double dot = 0, dmag = 0;
                        for (int64_t i = 0; i < S_v; i++) {
                            dot += S[m * S_v + i] * kr[i];
                            dmag += M[m * S_v + i] * std::fabs(kr[i]);
                        }
                        const double vm = V[hts * S_v + m];
                        // The correction is the prediction's error times beta. With beta 0 the row
                        // stays as decayed, and the row gains a multiple of k in proportion to it.
                        const double d  = B[hts] * (vm - dot);
                        const double dm = B[hts] * (std::fabs(vm) + dmag);
                        for (int64_t i = 0; i < S_v; i++) {
                            S[m * S_v + i] += kr[i] * d;
                            M[m * S_v + i] += std::fabs(kr[i]) * dm;
                        }
                    }
                    // The output is read once every row is corrected, so it includes the current
                    // token. It is scaled by 1 / sqrt(S_v), a quarter for a side of 16.
                    for (int64_t m = 0; m < S_v; m++) {
                        double y = 0, ym = 0;
                        for (int64_t i = 0; i < S_v; i++) {
                            y += S[m * S_v + i] * qr[i];
                            ym += M[m * S_v + i] * std::fabs(qr[i]);
                        }
                        expect_close(got[hts * S_v + m], f * y, f * ym, (double) (3 * S_v * (t + 1)), "y", hts * S_v + m);
                    }
                    // Snapshots run backwards in time: 0 holds the state after the last token, 1
                    // the one before. With T = 5 and K = 3, tokens 4, 3 and 2 go to snapshots 0, 1
                    // and 2, and earlier states are not returned.
                    const int64_t j = T - 1 - t;
                    if (j < c.K) {
                        for (size_t e = 0; e < mat; e++) {
                            const size_t si = ny + (size_t) j * mat * H * NS + base + e;
                            expect_close(got[si], S[e], M[e], (double) (3 * S_v * (t + 1)), "snapshot", si);
                        }
                    }
                }
            }
        }
        // snapshots past the tokens are never written: the bench's NaN pattern is still there
        for (size_t i = ny + (size_t) std::min<int64_t>(c.K, T) * mat * H * NS; i < got.size(); i++) {
            uint32_t bits;
            memcpy(&bits, &got[i], 4);
            ASSERT_EQ(bits, 0x7FBADBADu) << "snapshot float " << i;
        }
    }
}

TEST(cpu_delta_net, no_tokens_copies_the_states_into_the_one_snapshot) {
    op_bench::context b;
    zarn_tensor * q  = b.tensor(ZARN_TYPE_F32, { 4, 2, 0, 2 });
    zarn_tensor * k  = b.tensor(ZARN_TYPE_F32, { 4, 2, 0, 2 });
    zarn_tensor * v  = b.tensor(ZARN_TYPE_F32, { 4, 2, 0, 2 });
    zarn_tensor * g  = b.tensor(ZARN_TYPE_F32, { 1, 2, 0, 2 });
    zarn_tensor * be = b.tensor(ZARN_TYPE_F32, { 1, 2, 0, 2 });
    zarn_tensor * st = b.tensor(ZARN_TYPE_F32, { 4, 4, 2, 2 });
    fill_uniform(st, -1, 1, 27);
    // No token means no outputs, so the result is one snapshot of 4 * 4 * 2 * 2 = 64 values, which
    // must be the initial states bit for bit in value and in the same order.
    const std::vector<float> got = b.compute_all(zarn_gated_delta_net(b, q, k, v, g, be, st, 1));
    EXPECT_EQ(got, get_f32(st));
}

TEST(cpu_delta_net, refuses_sequences_that_do_not_divide) {
    abort_result r = run_in_child([] {
        op_bench::context b;
        // three sequences over k's two: the third would read past k
        zarn_tensor * q  = b.tensor(ZARN_TYPE_F32, { 4, 1, 2, 3 });
        zarn_tensor * k  = b.tensor(ZARN_TYPE_F32, { 4, 1, 2, 2 });
        zarn_tensor * v  = b.tensor(ZARN_TYPE_F32, { 4, 1, 2, 3 });
        zarn_tensor * g  = b.tensor(ZARN_TYPE_F32, { 1, 1, 2, 3 });
        zarn_tensor * be = b.tensor(ZARN_TYPE_F32, { 1, 1, 2, 3 });
        zarn_tensor * st = b.tensor(ZARN_TYPE_F32, { 4, 4, 1, 3 });
        // q has all three sequences and the one head matches everywhere, so k's sequence count is
        // the only thing the check can object to: 3 % 2 leaves 1.
        b.compute(zarn_gated_delta_net(b, q, k, v, g, be, st, 1), 1);
    });
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(strip_line(r.message), "zarn/src/zarn-cpu/ops:#: ZARN_ASSERT(Hq > 0 && Hk > 0 && NSq > 0 && NSk > 0 && "
                                     "NS % NSq == 0 && NS % NSk == 0) failed");
}

// ---------------------------------------------------------------------------------------------
// The in-place forms: the final states go into the store's rows, which may be the rows read

struct in_place_case {
    int32_t ids[2]; // the slot each sequence starts from; the states go to rows 1 and 2
    const char * why;
};

// The rows where ids and targets overlap fail if a state is written before all its readers are
// done. With { 2, 1 }, writing the first sequence's result to row 1 would destroy the second one's
// starting state.
const in_place_case k_in_place_cases[] = {
    { { 1, 2 }, "each sequence reads and writes its own row" },
    { { 0, 3 }, "slots outside the rows written" },
    { { 2, 1 }, "two sequences swap rows" },
    { { 1, 1 }, "both start from the row the first one writes" },
    { { 2, 0 }, "the first starts from the row the second one writes" },
};

// The written rows 1 and 2 have an untouched row on each side, so a write running past either end
// changes row 0 or row 3.
constexpr int64_t k_ip_slots = 4, k_ip_head = 1, k_ip_seqs = 2;

// The operator over a store [n_state, k_ip_slots] and the slot ids: the plain form when s_out is null.
using in_place_build = std::function<zarn_tensor *(op_bench::context &, zarn_tensor * store, zarn_tensor * ids,
                                                   zarn_tensor * s_out)>;

// Turns a float into its bits, so that a comparison tells 0 from -0 and treats equal NaN patterns
// as equal. Copying the bytes avoids reading a float through an integer pointer.
uint32_t bits_of(float x) {
    uint32_t u;
    memcpy(&u, &x, 4);
    return u;
}

// The in-place form gives the plain form's outputs, its states in the store's rows k_ip_head.. and
// leaves the other rows alone, bit for bit: both run the same arithmetic on the same values.
void expect_in_place_matches_plain(int64_t n_state, int64_t n_y, const in_place_build & build) {
    for (const in_place_case & c : k_in_place_cases) {
        SCOPED_TRACE(c.why);
        // Builds and computes one form in a fresh context. The store has a fixed seed, so both
        // forms start from the same rows. The build callback has to fill its own tensors the same
        // way on every call too, or the bit comparison means nothing.
        auto run = [&](bool in_place, std::vector<float> & store_before, std::vector<float> & store_after) {
            op_bench::context b;
            zarn_tensor * store = b.tensor(ZARN_TYPE_F32, { n_state, k_ip_slots });
            zarn_tensor * ids   = b.tensor(ZARN_TYPE_I32, { k_ip_seqs });
            fill_uniform(store, -1, 1, 41);
            set_f32(ids, { (float) c.ids[0], (float) c.ids[1] });
            store_before = get_f32(store);
            // The target is a view of the store itself: two rows of n_state floats, starting
            // k_ip_head rows in. The offset is in bytes, hence the 4.
            zarn_tensor * s_out = in_place ? zarn_view_1d(b, store, n_state * k_ip_seqs, (size_t) (k_ip_head * n_state) * 4)
                                           : nullptr;
            const std::vector<float> got = b.compute_all(build(b, store, ids, s_out));
            store_after = get_f32(store);
            return got;
        };
        std::vector<float> before, plain_after, after;
        const std::vector<float> want = run(false, before, plain_after);
        const std::vector<float> got  = run(true, before, after);
        // Both results have the same size, so the in-place node still has a state area behind its
        // outputs. That area is not compared; the states are looked up in the store instead.
        ASSERT_EQ(got.size(), want.size());
        ASSERT_EQ(want.size(), (size_t) (n_y + n_state * k_ip_seqs));
        for (int64_t i = 0; i < n_y; i++) {
            ASSERT_EQ(bits_of(got[(size_t) i]), bits_of(want[(size_t) i])) << "output " << i;
        }
        for (int64_t r = 0; r < k_ip_slots; r++) {
            const bool written = r >= k_ip_head && r < k_ip_head + k_ip_seqs;
            for (int64_t e = 0; e < n_state; e++) {
                // Written row r must hold the plain form's final state r - k_ip_head, so row 2 is
                // compared with the second sequence's. Any other row must hold what was filled in
                // at the start.
                const float w = written ? want[(size_t) (n_y + (r - k_ip_head) * n_state + e)] : before[(size_t) (r * n_state + e)];
                ASSERT_EQ(bits_of(after[(size_t) (r * n_state + e)]), bits_of(w)) << "store row " << r << " value " << e;
            }
        }
    }
}

// The window kept for the next call is the last nc - 1 columns of each channel. With four taps
// that is three columns, so five tokens replace the window wholly, while a single token leaves two
// old columns in it.
const conv_case k_conv_window_cases[] = {
    { 4, 7, 5, 2, "four taps: the last three columns of each channel kept" },
    { 4, 40, 20, 2, "channels over several workers, tokens in blocks of 16 and a tail" },
    { 4, 150, 9, 2, "a worker's channels in runs of 64, of 16 and a tail" },
    { 1, 5, 3, 2, "one tap: no window to keep" },
    { 4, 7, 1, 2, "one token: the window is two stored columns and the new one" },
    { 4, 150, 1, 2, "one token over vectors of 16 channels and a tail, a worker's channels starting anywhere" },
    { 3, 18, 37, 1, "one sequence, two blocks of 16 tokens and a tail, a partial block of channels" },
    { 4, 1100, 19, 2, "channels in a block of 1024 through all tokens, then one of 76: runs of 64, of 16 and a tail" },
};

// How the window reaches the operator: joined in one tensor, or as the stored columns and the new
// rows apart (those rows inside wider ones, as a projection's slice is); the stored columns may be
// the very store row the next window goes to.
enum class conv_form { plain, in_place, split, split_from_store };

// What follows the convolution: nothing, or SiLU with or without a bias, inside the split forms and as
// separate ADD and SILU nodes after the plain one.
enum class conv_act { none, silu, bias_silu };

struct conv_form_case {
    conv_form form;
    const char * why;
    conv_act act = conv_act::none;
};

// The plain form is missing here because it is the reference: the test runs it once for every row,
// followed by the same activation. Rows with an activation use the split forms, as the test has no
// in-place call that takes one.
const conv_form_case k_conv_forms[] = {
    { conv_form::in_place, "the joined window, the next one written to the store" },
    { conv_form::split, "the stored columns and strided new rows read apart" },
    { conv_form::split_from_store, "the stored columns read from the store row the next window overwrites" },
    { conv_form::split, "SiLU inside: the bits of the node after it, wherever a worker's channels start", conv_act::silu },
    { conv_form::split_from_store, "the bias and SiLU inside, the next window over the stored columns", conv_act::bias_silu },
};

// Feeds the same samples to every form and asks for the bits of the plain convolution, for the
// right window in the store and for an unchanged rest of the store.
TEST(cpu_in_place, ssm_conv_keeps_the_next_windows) {
    for (const conv_case & c : k_conv_window_cases) {
        // k1 is the number of columns kept per channel, n_win the size of all windows together and
        // nw the width of the joined input. Four taps, seven channels, five tokens and two
        // sequences give 3, 42 and 8.
        const int64_t k1 = c.nc - 1, n_win = k1 * c.d_inner * c.n_s, nw = k1 + c.n_t;
        // Returns the outputs. Through store_after it hands back the store's three rows with the
        // window expected in it appended behind them.
        auto run = [&](conv_form form, conv_act act, std::vector<float> & store_after) {
            op_bench::context b;
            zarn_tensor * sx    = b.tensor(ZARN_TYPE_F32, { nw, c.d_inner, c.n_s });
            zarn_tensor * w     = b.tensor(ZARN_TYPE_F32, { c.nc, c.d_inner });
            // Three rows, the middle one being the target, so a write too far in either direction
            // shows up. With one tap the window is empty and the row length is raised to 1 to keep
            // a real tensor.
            zarn_tensor * store = b.tensor(ZARN_TYPE_F32, { std::max<int64_t>(n_win, 1), 3 });
            // the new columns as rows of d_inner inside rows of d_inner + 3
            zarn_tensor * wide  = b.tensor(ZARN_TYPE_F32, { c.d_inner + 3, c.n_t, c.n_s });
            zarn_tensor * prev  = b.tensor(ZARN_TYPE_F32, { std::max<int64_t>(k1, 1), c.d_inner, c.n_s });
            fill_uniform(sx, -1, 1, 51);
            fill_uniform(w, -1, 1, 52);
            fill_uniform(store, -1, 1, 53);
            // The three extra values per row are random as well, so an operator that took the rows
            // as packed would read them and give other outputs.
            fill_uniform(wide, -1, 1, 54);
            const std::vector<float> x = get_f32(sx);
            std::vector<float> wv = get_f32(wide), st = get_f32(store), pv((size_t) zarn_nelements(prev));
            for (int64_t q = 0; q < c.n_s; q++)
                for (int64_t i = 0; i < c.d_inner; i++) {
                    for (int64_t j = 0; j < k1; j++) {
                        const float v = x[(size_t) ((q * c.d_inner + i) * nw + j)];
                        // The stored columns keep the joined window's layout, a channel's columns
                        // side by side. For the form that reads from the store they are also
                        // placed in its second row, which then serves as input and target at once.
                        pv[(size_t) ((q * c.d_inner + i) * k1 + j)] = v;
                        if (form == conv_form::split_from_store) {
                            st[(size_t) (n_win + (q * c.d_inner + i) * k1 + j)] = v;
                        }
                    }
                    for (int64_t t = 0; t < c.n_t; t++) {
                        // The new columns are turned round: in sx a channel's tokens are
                        // neighbours, in wide a token's channels are.
                        wv[(size_t) ((q * c.n_t + t) * (c.d_inner + 3) + i)] = x[(size_t) ((q * c.d_inner + i) * nw + k1 + t)];
                    }
                }
            set_f32(wide, wv);
            set_f32(store, st);
            if (k1 > 0) {
                set_f32(prev, pv);
            }
            zarn_tensor * rows = zarn_view_3d(b, wide, c.d_inner, c.n_t, c.n_s, wide->nb[1], wide->nb[2], 0);
            // the windows go to the store's second row on
            zarn_tensor * win = zarn_view_1d(b, store, n_win, (size_t) store->nb[1]);
            // Reshaping the target view makes prev the same memory as win, so the operator has to
            // be done with the old columns before it overwrites them. Without a window, prev
            // becomes a view with no columns.
            if (form == conv_form::split_from_store && k1 > 0) {
                prev = zarn_reshape_3d(b, win, k1, c.d_inner, c.n_s);
            } else if (k1 == 0) {
                prev = zarn_view_3d(b, prev, 0, c.d_inner, c.n_s, 0, 0, 0);
            }
            zarn_tensor * bias = b.tensor(ZARN_TYPE_F32, { c.d_inner });
            fill_uniform(bias, -1, 1, 55);
            zarn_tensor * out = nullptr;
            // A split form with an activation takes it into the operator, with a null bias for
            // SiLU alone. This branch would also catch the in-place form and run it as a split
            // one, so that form must be listed without an activation.
            if (act != conv_act::none && form != conv_form::plain) {
                out = zarn_ssm_conv_split_silu_into(b, prev, rows, w, act == conv_act::bias_silu ? bias : nullptr, win);
            } else {
                // The other cases run the bare convolution. For the plain form the bias and SiLU
                // follow as nodes of their own, in the same order as inside the operator: bias
                // first.
                out = form == conv_form::plain    ? zarn_ssm_conv(b, sx, w)
                    : form == conv_form::in_place ? zarn_ssm_conv_into(b, sx, w, win)
                                                  : zarn_ssm_conv_split_into(b, prev, rows, w, win);
                if (act == conv_act::bias_silu) {
                    out = zarn_add(b, out, bias);
                }
                if (act != conv_act::none) {
                    out = zarn_silu(b, out);
                }
            }
            const std::vector<float> got = b.compute_all(out);
            store_after = get_f32(store);
            std::vector<float> cols;
            for (int64_t q = 0; q < c.n_s; q++)
                for (int64_t i = 0; i < c.d_inner; i++)
                    for (int64_t j = 0; j < k1; j++)
                        cols.push_back(x[(size_t) ((q * c.d_inner + i) * nw + c.n_t + j)]);
            store_after.insert(store_after.end(), cols.begin(), cols.end()); // the expected window at the end
            return got;
        };
        std::vector<float> plain_store;
        for (const conv_form_case & f : k_conv_forms) {
            SCOPED_TRACE(std::string(c.why) + "; " + f.why);
            const std::vector<float> want = run(conv_form::plain, f.act, plain_store);
            std::vector<float> store;
            const std::vector<float> got = run(f.form, f.act, store);
            ASSERT_EQ(got.size(), want.size());
            for (size_t i = 0; i < got.size(); i++) {
                ASSERT_EQ(bits_of(got[i]), bits_of(want[i])) << "output " << i;
            }
            // The store's own values end at stored, and the expected window starts there in
            // plain_store. When there is no window n_win is 0, so no element counts as written and
            // the whole store must be unchanged.
            const int64_t row = std::max<int64_t>(n_win, 1), stored = 3 * row;
            for (int64_t e = 0; e < stored; e++) {
                const bool written = e >= row && e < row + n_win;
                // the plain run leaves the store as filled; its tail holds the expected window
                const float w = written ? plain_store[(size_t) (stored + e - row)] : plain_store[(size_t) e];
                ASSERT_EQ(bits_of(store[(size_t) e]), bits_of(w)) << "store value " << e;
            }
        }
    }
}

// The fields select which optional parts of the scan a case uses. n_t falls back to the five
// tokens of the other scan tests.
struct in_place_scan_case {
    bool per_head; // A of one value per head, else one per state element
    bool skip;     // D given: each output gains D of its head times x
    const char * why;
    int64_t n_t = k_nt;
};

const in_place_scan_case k_in_place_scan_cases[] = {
    { true,  false, "one decay per head, no skip" },
    { true,  true,  "one decay per head, the skip added as a product and a sum after the scan would" },
    { false, true,  "one decay per state element with the skip" },
    { true,  true,  "in chunks, the skip and the states in the store's rows", 70 },
    { true,  true,  "a decode step: one token's rows of x and y read and written as the head's own", 1 },
};

TEST(cpu_in_place, ssm_scan_writes_the_store_rows) {
    // 17 is one block of 16 and a tail of one, so both the wide and the single-element path write
    // into the store.
    constexpr int64_t nc = 17;
    for (const in_place_scan_case & sc : k_in_place_scan_cases) {
        SCOPED_TRACE(sc.why);
        const int64_t n_y = k_nr * k_nh * sc.n_t * k_ns;
        expect_in_place_matches_plain(nc * k_nr * k_nh, n_y,
            [&](op_bench::context & b, zarn_tensor * store, zarn_tensor * ids, zarn_tensor * s_out) {
                // build_scan is called for its inputs. Its own state, slot ids and node are passed
                // over in favour of the store and ids given by the caller, so these ids have no
                // effect.
                const int32_t unused[2] = { 0, 1 };
                scan_graph g = build_scan(b, nc, sc.per_head, unused, k_ng, sc.n_t);
                zarn_tensor * D = b.tensor(ZARN_TYPE_F32, { 1, k_nh });
                fill_uniform(D, -1, 1, 18);
                // The reshape shares the store's memory, so the scan reads its initial states from
                // the very rows that s_out may overwrite.
                zarn_tensor * s = zarn_reshape_4d(b, store, nc, k_nr, k_nh, k_ip_slots);
                if (s_out != nullptr) {
                    return zarn_ssm_scan_into(b, s, g.x, g.dt, g.A, g.B, g.C, ids, s_out, sc.skip ? D : nullptr);
                }
                zarn_tensor * r = zarn_ssm_scan(b, s, g.x, g.dt, g.A, g.B, g.C, ids);
                if (!sc.skip) {
                    return r;
                }
                // the outputs plus the skip, then the states as the scan left them
                zarn_tensor * y = zarn_view_4d(b, r, k_nr, k_nh, sc.n_t, k_ns, g.x->nb[1], g.x->nb[2], g.x->nb[3], 0);
                // D has one value per head, which the product spreads over that head's rows. The
                // separate nodes round after the product and again after the sum, and the built-in
                // skip must give those same bits.
                y = zarn_add(b, y, zarn_mul(b, g.x, D));
                zarn_tensor * st = zarn_view_1d(b, r, zarn_nelements(r) - n_y, (size_t) n_y * 4);
                // The sum made a new tensor for the outputs, so they are joined again with the
                // final states to give the outputs-then-states layout the caller checks.
                return zarn_concat(b, zarn_reshape_1d(b, y, n_y), st, 0);
            });
    }
}

// A scan on several workers splits its heads (in chunks also into parts of their rows): each worker's
// share must give the bits of one worker, outputs and states, whether the states go to the store's own rows
// (also when a sequence starts from a row another one writes) or to the node. The store is large
// enough that the node is not left to one worker, as the other scan tests' nodes are.
TEST(cpu_in_place, ssm_scan_split_across_workers_gives_the_one_worker_bits) {
    // slots is the number of rows in the store, which also sets its size. ids beyond n_seqs are
    // ignored, so the one-sequence cases just fill the second with 0.
    struct split_case {
        int64_t nc, nr, nh, n_t, slots;
        int32_t ids[2];
        int64_t n_seqs;
        bool    in_place;
        int     workers;
        const char * why;
    };
    // Heads are not a multiple of the workers in several rows, so shares come out uneven. In the
    // chunked rows, 70 tokens cross one chunk boundary and 130 cross two, where a share has to
    // pick up its own state again.
    const split_case cases[] = {
        { 32, 5, 7, 1, 8, { 3, 0 }, 1, true, 4, "one token, a last worker with fewer heads than the others" },
        { 32, 5, 7, 5, 8, { 3, 2 }, 2, true, 3, "a draft of five tokens, two sequences apart from the rows written" },
        { 32, 5, 7, 20, 8, { 3, 2 }, 2, false, 8, "more tokens than one call takes: the states written into the node" },
        { 32, 5, 7, 1, 8, { 2, 1 }, 2, true, 4, "each sequence starts from the row the other one writes: own rows copied out" },
        { 128, 5, 2, 1, 8, { 0, 0 }, 1, true, 13, "more workers than heads" },
        { 128, 64, 5, 1, 2, { 1, 0 }, 1, true, 3, "heads of 64 rows, each worker's held in registers a pair of rows at a time" },
        { 128, 64, 5, 70, 8, { 3, 2 }, 2, true, 3, "in chunks: heads in quarters of their rows, two sequences" },
        { 128, 32, 5, 70, 8, { 2, 1 }, 2, true, 4, "in chunks: heads in halves, each sequence from the row the other writes" },
        { 64, 32, 3, 130, 8, { 3, 0 }, 1, false, 4, "in chunks: halves carried over two chunk boundaries, the states written into the node" },
    };
    for (const split_case & c : cases) {
        SCOPED_TRACE(testing::Message() << c.workers << " workers: " << c.why);
        const int64_t n_state = c.nc * c.nr * c.nh, head = 1;
        // The in-place states start at row 1, so the store must have a row for each sequence after
        // row 0. The case with two slots and one sequence just fits.
        ASSERT_LE(head + c.n_seqs, c.slots);
        std::vector<std::vector<uint8_t>> outs, stores;
        // The one-worker run comes first and is the reference at index 0. Both runs fill new
        // tensors from the same seeds, so any difference comes from the split.
        for (int workers : { 1, c.workers }) {
            op_bench::context b(64u << 20);
            zarn_tensor * store = b.tensor(ZARN_TYPE_F32, { c.nc, c.nr, c.nh, c.slots });
            zarn_tensor * x  = b.tensor(ZARN_TYPE_F32, { c.nr, c.nh, c.n_t, c.n_seqs });
            zarn_tensor * dt = b.tensor(ZARN_TYPE_F32, { c.nh, c.n_t, c.n_seqs });
            zarn_tensor * A  = b.tensor(ZARN_TYPE_F32, { 1, c.nh });
            zarn_tensor * B  = b.tensor(ZARN_TYPE_F32, { c.nc, 1, c.n_t, c.n_seqs });
            zarn_tensor * C  = b.tensor(ZARN_TYPE_F32, { c.nc, 1, c.n_t, c.n_seqs });
            zarn_tensor * D  = b.tensor(ZARN_TYPE_F32, { 1, c.nh });
            zarn_tensor * ids = b.tensor(ZARN_TYPE_I32, { c.n_seqs });
            fill_uniform(store, -1, 1, 71);
            fill_uniform(x, -1, 1, 72);
            fill_uniform(dt, -3, 3, 73);
            fill_uniform(A, -2, -0.1f, 74);
            fill_uniform(B, -1, 1, 75);
            fill_uniform(C, -1, 1, 76);
            fill_uniform(D, -1, 1, 77);
            set_f32(ids, std::vector<float>(c.ids, c.ids + c.n_seqs));
            // D goes into the in-place form alone. This does not disturb the comparison, since
            // both runs of a case use the same form.
            zarn_tensor * out = c.in_place
                ? zarn_ssm_scan_into(b, store, x, dt, A, B, C, ids,
                                     zarn_view_1d(b, store, n_state * c.n_seqs, (size_t) (head * n_state) * sizeof(float)), D)
                : zarn_ssm_scan(b, store, x, dt, A, B, C, ids);
            zarn_cgraph * g = zarn_new_graph(b);
            zarn_build_forward_expand(g, out);
            zarn_threadpool_params tpp = zarn_threadpool_params_default(workers);
            zarn_threadpool * tp = zarn_threadpool_new(&tpp);
            ASSERT_NE(tp, nullptr);
            tp->forced_n = workers;
            zarn_compute_plan plan = zarn_graph_plan(g, workers, tp);
            std::vector<uint8_t> work(plan.work_size);
            // The plan points into this vector, which therefore has to stay alive and keep its
            // size until the graph is computed.
            plan.work_data = work.data();
            const zarn_status st = zarn_graph_compute(g, &plan);
            // The pool is freed before the status is checked, because a failed ASSERT returns from
            // the test at once and would leave it behind.
            zarn_threadpool_free(tp);
            ASSERT_EQ(st, ZARN_STATUS_SUCCESS);
            // In place, only the outputs at the front of the node are compared: the states went to
            // the store, which is compared whole.
            const size_t n_y = (size_t) zarn_nelements(x) * sizeof(float);
            outs.emplace_back((const uint8_t *) out->data, (const uint8_t *) out->data + (c.in_place ? n_y : zarn_nbytes(out)));
            stores.emplace_back((const uint8_t *) store->data, (const uint8_t *) store->data + zarn_nbytes(store));
        }
        // Wrapping the comparison in EXPECT_TRUE keeps a failure's message to the label instead of
        // printing two long byte vectors.
        EXPECT_TRUE(outs[0] == outs[1]) << "outputs";
        EXPECT_TRUE(stores[0] == stores[1]) << "the store";
    }
}

TEST(cpu_in_place, wkv7_writes_the_store_rows) {
    // whole heads a worker; and heads of four blocks of 16 rows, which workers share (each copies its own rows out)
    for (const wkv_case & c : { wkv_case{ WKV7, 16, 3, "one block a head" }, wkv_case{ WKV7, 64, 2, "heads split by rows" } }) {
        SCOPED_TRACE(c.why);
        const int64_t T = k_tokens * k_seqs, C = c.S * c.H;
        // With S = 16 and H = 3 a state has 48 * 16 = 768 values and the ten tokens give 480
        // outputs.
        expect_in_place_matches_plain(C * c.S, C * T,
            [&](op_bench::context & b, zarn_tensor * store, zarn_tensor * ids, zarn_tensor * s_out) {
                const wkv_inputs in = build_wkv(b, c, T);
                const std::vector<zarn_tensor *> & x = in.vecs;
                // The plain form gets its starting states from a gather of the rows named by ids,
                // while the in-place form takes the store and ids directly. The state tensor
                // build_wkv made is left out of both.
                return s_out != nullptr ? zarn_rwkv_wkv7_into(b, x[0], x[1], x[2], x[3], x[4], x[5], store, ids, s_out)
                                        : zarn_rwkv_wkv7(b, x[0], x[1], x[2], x[3], x[4], x[5], zarn_get_rows(b, store, ids));
            });
    }
}

// No tokens: the in-place form writes nothing, not even where sequences swap rows (its own state
// area holds no state to copy out).
TEST(cpu_in_place, wkv7_without_tokens_leaves_the_store_alone) {
    const wkv_case c = { WKV7, 16, 3, "" };
    op_bench::context b;
    const wkv_inputs in = build_wkv(b, c, 0);
    zarn_tensor * store = b.tensor(ZARN_TYPE_F32, { c.S * c.S * c.H, k_ip_slots });
    zarn_tensor * ids   = b.tensor(ZARN_TYPE_I32, { k_ip_seqs });
    fill_uniform(store, -1, 1, 41);
    // Swapped rows are the case in which starting states would have to be copied out before
    // writing, so it is the one to try with nothing to compute.
    set_f32(ids, { 2.0f, 1.0f });
    const std::vector<float> before = get_f32(store);
    zarn_tensor * s_out = zarn_view_1d(b, store, c.S * c.S * c.H * k_ip_seqs, (size_t) (k_ip_head * c.S * c.S * c.H) * 4);
    const std::vector<zarn_tensor *> & x = in.vecs;
    // Counts from one worker to more workers than the three heads. A new node is built for each,
    // and the store must still equal the values read before the first.
    for (int nth : { 1, 3, 8 }) {
        ASSERT_TRUE(b.compute(zarn_rwkv_wkv7_into(b, x[0], x[1], x[2], x[3], x[4], x[5], store, ids, s_out), nth));
        const std::vector<float> after = get_f32(store);
        ASSERT_EQ(after.size(), before.size());
        EXPECT_EQ(memcmp(after.data(), before.data(), before.size() * sizeof(float)), 0) << nth << " threads";
    }
}

struct in_place_heads_case {
    // How the value heads find their key heads, and who norms q and k. With four value heads and
    // two key heads, grouped reading gives 0, 0, 1, 1 and the other way 0, 1, 0, 1. A negative
    // l2_eps means no norm at all.
    int64_t Hqk;    // q and k heads
    bool    grouped; // value head h reads key head h / (H / Hqk), else h mod Hqk
    float   l2_eps;  // >= 0: the in-place form norms q's and k's rows itself, the plain form takes L2_NORM nodes
    const char * why;
};

// An eps of 4 exceeds every possible row length: eight values of at most 1 reach sqrt(8), about
// 2.83. The rows are then divided by the eps instead of their length.
const in_place_heads_case k_in_place_heads_cases[] = {
    { 4, false, -1.0f, "as many key heads as value heads" },
    { 2, false, -1.0f, "two key heads, value heads reading them in turn" },
    { 2, true,  -1.0f, "two key heads, each read by two value heads in a row" },
    { 4, false, 1e-6f, "q and k normed inside: the bits of the norm nodes" },
    { 2, true,  1e-6f, "normed inside, grouped key heads: each read normed by two value heads" },
    { 2, false, 4.0f,  "normed inside with an eps above every row's length: the eps divides" },
};

// Compares the delta rule writing into the store with a plain graph that does the extra work, the
// gather, the norms and the repeated heads, as separate nodes.
TEST(cpu_in_place, delta_net_writes_the_store_rows) {
    constexpr int64_t S_v = 8, H = 4, T = 3, NS = k_ip_seqs;
    for (const in_place_heads_case & hc : k_in_place_heads_cases) {
        SCOPED_TRACE(hc.why);
        expect_in_place_matches_plain(S_v * S_v * H, S_v * H * T * NS,
            [&](op_bench::context & b, zarn_tensor * store, zarn_tensor * ids, zarn_tensor * s_out) {
                zarn_tensor * q  = b.tensor(ZARN_TYPE_F32, { S_v, hc.Hqk, T, NS });
                zarn_tensor * k  = b.tensor(ZARN_TYPE_F32, { S_v, hc.Hqk, T, NS });
                zarn_tensor * v  = b.tensor(ZARN_TYPE_F32, { S_v, H, T, NS });
                zarn_tensor * g  = b.tensor(ZARN_TYPE_F32, { S_v, H, T, NS });
                zarn_tensor * be = b.tensor(ZARN_TYPE_F32, { 1, H, T, NS });
                fill_uniform(q, -1, 1, 31);
                fill_uniform(k, -0.5f, 0.5f, 32);
                fill_uniform(v, -1, 1, 33);
                fill_uniform(g, -0.5f, 0.0f, 34);
                fill_uniform(be, 0.0f, 1.0f, 35);
                if (s_out != nullptr) {
                    zarn_tensor * st = zarn_reshape_4d(b, store, S_v, S_v, H, k_ip_slots);
                    return hc.l2_eps >= 0.0f ? zarn_gated_delta_net_into_l2(b, q, k, v, g, be, st, ids, s_out, hc.grouped, hc.l2_eps)
                                             : zarn_gated_delta_net_into(b, q, k, v, g, be, st, ids, s_out, hc.grouped);
                }
                // The norms come before the repeat, so each key head is normed once and its copies
                // are equal. The in-place form norms on each read and must reach the same bits.
                if (hc.l2_eps >= 0.0f) {
                    q = zarn_l2_norm(b, q, hc.l2_eps);
                    k = zarn_l2_norm(b, k, hc.l2_eps);
                }
                if (hc.grouped) {
                    // the plain form over key heads repeated in place, each r times in a row
                    auto rep = [&](zarn_tensor * t) {
                        // A length-1 axis in front of the heads is what gets repeated, so copies
                        // of one head end up side by side: heads 0 and 1 become 0, 0, 1, 1.
                        // Repeating the head axis itself would give 0, 1, 0, 1, which is the
                        // ungrouped reading.
                        t = zarn_reshape_4d(b, t, S_v, 1, hc.Hqk, T * NS);
                        t = zarn_repeat_4d(b, t, S_v, H / hc.Hqk, hc.Hqk, T * NS);
                        return zarn_reshape_4d(b, t, S_v, H, T, NS);
                    };
                    q = rep(q);
                    k = rep(k);
                }
                zarn_tensor * st = zarn_reshape_4d(b, zarn_get_rows(b, store, ids), S_v, S_v, H, NS);
                // One snapshot is asked for, and that is the state after the last token: the final
                // states the in-place form leaves in the store.
                return zarn_gated_delta_net(b, q, k, v, g, be, st, 1);
            });
    }
}

// ---------------------------------------------------------------------------------------------
// SOLVE_TRI

struct tri_case {
    // n is the number of unknowns, k the right-hand sides, and ne2 and ne3 count the separate
    // systems.
    int64_t n, k, ne2, ne3;
    const char * why;
};

const tri_case k_tri_cases[] = {
    { 1, 1, 1, 1, "one unknown: B over the diagonal" },
    { 5, 3, 2, 1, "three right-hand sides solved apart" },
    { 7, 2, 2, 3, "batched matrices" },
};

// Solves A X = B for a lower triangular A by forward substitution in f64, one column of B at a
// time, and compares every unknown.
TEST(cpu_solve_tri, forward_substitution_matches_reference) {
    for (const tri_case & c : k_tri_cases) {
        SCOPED_TRACE(c.why);
        op_bench::context b;
        zarn_tensor * A = b.tensor(ZARN_TYPE_F32, { c.n, c.n, c.ne2, c.ne3 });
        zarn_tensor * B = b.tensor(ZARN_TYPE_F32, { c.k, c.n, c.ne2, c.ne3 });
        fill_uniform(A, -0.5f, 0.5f, 31);
        fill_uniform(B, -1, 1, 32);
        std::vector<float> a = get_f32(A);
        // The diagonal is moved to between 1.5 and 2.5, well away from 0, while the entries below
        // it stay within 0.5. That keeps the solution from growing quickly and the error bound
        // tight.
        for (int64_t mtx = 0; mtx < c.ne2 * c.ne3; mtx++)
            for (int64_t j = 0; j < c.n; j++)
                for (int64_t m = j; m < c.n; m++) {
                    float & e = a[(size_t) ((mtx * c.n + j) * c.n + m)];
                    // above the diagonal: a NaN that would spread if it were read
                    e = m == j ? 2.0f + e : NAN;
                }
        set_f32(A, a);
        zarn_tensor * out = zarn_solve_tri(b, A, B, true, true, false);
        const std::vector<float> got = b.compute_all(out);
        close_check expect_close;
        const std::vector<float> bb = get_f32(B);
        for (int64_t mtx = 0; mtx < c.ne2 * c.ne3; mtx++)
            for (int64_t col = 0; col < c.k; col++) {
                std::vector<double> x(c.n), mag(c.n);
                for (int64_t j = 0; j < c.n; j++) {
                    // Row j subtracts what the unknowns already found contribute: x[0] = b[0] /
                    // a00, then x[1] = (b[1] - a10 * x[0]) / a11. The rows must be taken in order,
                    // as each needs all earlier ones.
                    double sum = 0, sm = 0;
                    for (int64_t m = 0; m < j; m++) {
                        const double ajm = a[(size_t) ((mtx * c.n + j) * c.n + m)];
                        sum += ajm * x[m];
                        sm += std::fabs(ajm) * mag[m];
                    }
                    const double d = a[(size_t) ((mtx * c.n + j) * c.n + j)];
                    const double bj = bb[(size_t) ((mtx * c.n + j) * c.k + col)];
                    x[j] = (bj - sum) / d;
                    // The bound follows the same steps with absolute values, so the errors of
                    // earlier unknowns are carried into later ones and divided by the diagonal as
                    // the value is.
                    mag[j] = (std::fabs(bj) + sm) / std::fabs(d);
                    const size_t i = (size_t) ((mtx * c.n + j) * c.k + col);
                    expect_close(got[i], x[j], mag[j], (double) (2 * (j + 2)), "x", i);
                }
            }
    }
}

} // namespace
