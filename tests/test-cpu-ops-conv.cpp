// Patch unfolding and folding, direct and transposed convolutions against naive f64 loops.
#include "fixtures/op-bench-abort.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include <sys/mman.h>

namespace {

using op_bench::abort_case;
using op_bench::check_abort_cases;
using op_bench::context;
using op_bench::fill_uniform;
using op_bench::get_f32;
using op_bench::set_f32;

// Element (i0, i1, i2, i3) of an index-order value list of sizes ne.
struct grid {
    std::vector<float> v;
    int64_t ne[4];
    // The values are copied out once, so a grid keeps the contents the tensor had at construction
    // and stays usable whatever is computed afterwards.
    explicit grid(const zarn_tensor * t) : v(get_f32(t)) { for (int d = 0; d < 4; d++) ne[d] = t->ne[d]; }
    // Index 0 varies fastest, and trailing indices may be omitted for tensors of lower rank. With
    // sizes 7, 6, 3, 2, element (1, 2, 1, 0) lies at 1 + 7 * (2 + 6 * 1) = 57. Nothing is
    // range-checked, so callers test window coordinates before they index.
    float operator()(int64_t i0, int64_t i1 = 0, int64_t i2 = 0, int64_t i3 = 0) const {
        return v[(size_t) (i0 + ne[0] * (i1 + ne[1] * (i2 + ne[2] * i3)))];
    }
};

// Gives the f32 value left after a trip through half precision, for instance 1/3 becomes
// 0.33325195. The reference loops apply it wherever the operator is expected to pass a value
// through f16.
float half_round(float x) { return zarn_fp16_to_fp32(zarn_fp32_to_fp16(x)); }

// ---------------------------------------------------------------------------------------------
// IM2COL, IM2COL_3D, IM2COL_BACK, COL2IM_1D

TEST(cpu_im2col, one_dimensional_example) {
    context b;
    zarn_tensor * img = b.tensor(ZARN_TYPE_F32, { 5, 1, 1 });
    set_f32(img, { 1, 2, 3, 4, 5 });
    zarn_tensor * k = b.tensor(ZARN_TYPE_F32, { 3, 1, 1 });
    // Stride 1, padding 1 and dilation 1 over five pixels give 5 + 2 - 3 + 1 = 5 windows of three
    // taps. The first and last windows each reach one pixel outside and get a zero there. The
    // second-axis arguments are 0 because the two-dimensional flag is false.
    zarn_tensor * out = zarn_im2col(b, k, img, 1, 0, 1, 0, 1, 0, false, ZARN_TYPE_F32);
    EXPECT_EQ(b.compute_all(out), (std::vector<float>{ 0, 1, 2, 1, 2, 3, 2, 3, 4, 3, 4, 5, 4, 5, 0 }));
}

// Image sizes, batch count and kernel sizes come first, then stride, padding and dilation, where
// suffix 0 is the width axis and suffix 1 the height axis. The src type is the image's and dst is
// the type of the unfolded columns.
struct im2col_case { int64_t IW, IH, IC, N, KW, KH; int s0, s1, p0, p1, d0, d1; zarn_type src, dst; const char * why; };

// In the second row the width gives (9 - 5) / 2 + 1 = 3 windows, since three taps at dilation 2
// span five pixels. The height gives (8 + 4 - 2) / 3 + 1 = 4 with integer division, and its first
// window covers rows -2 and -1, entirely padding.
const im2col_case k_im2col_cases[] = {
    { 7, 6, 3, 2, 3, 3, 1, 1, 1, 1, 1, 1, ZARN_TYPE_F32, ZARN_TYPE_F32, "padding 1: the first window row is all zeros" },
    { 9, 8, 5, 1, 3, 2, 2, 3, 0, 2, 2, 1, ZARN_TYPE_F32, ZARN_TYPE_F32, "strides, dilation, more workers than channels" },
    { 6, 5, 2, 2, 2, 2, 1, 1, 0, 0, 1, 1, ZARN_TYPE_F32, ZARN_TYPE_F16, "f32 image into f16 columns" },
    { 6, 5, 4, 1, 3, 3, 1, 2, 2, 1, 1, 1, ZARN_TYPE_F16, ZARN_TYPE_F16, "f16 image copied bit for bit" },
};

TEST(cpu_im2col, two_dimensional_windows) {
    for (const im2col_case & c : k_im2col_cases) {
        SCOPED_TRACE(c.why);
        context b;
        zarn_tensor * img = b.tensor(c.src, { c.IW, c.IH, c.IC, c.N });
        fill_uniform(img, -3, 3, 1);
        // The kernel is given no values, because the expected columns depend on its extents alone.
        zarn_tensor * k = b.tensor(ZARN_TYPE_F16, { c.KW, c.KH, c.IC, 2 });
        zarn_tensor * out = zarn_im2col(b, k, img, c.s0, c.s1, c.p0, c.p1, c.d0, c.d1, true, c.dst);
        const std::vector<float> got = b.compute_all(out);
        const grid x(img);
        // The window counts are read off the result. The closing check then ties N * OH * OW
        // windows of IC * KH * KW values to the number of elements returned.
        const int64_t OW = out->ne[1], OH = out->ne[2];
        // A running index replaces an offset formula, so the nesting of the loops is itself the
        // expected layout: taps along the width vary fastest, then kernel rows, channels, window
        // column, window row and batch. Reordering the loops would change what is being checked.
        size_t i = 0;
        for (int64_t n = 0; n < c.N; n++)
            for (int64_t oh = 0; oh < OH; oh++)
                for (int64_t ow = 0; ow < OW; ow++)
                    for (int64_t ch = 0; ch < c.IC; ch++)
                        for (int64_t kh = 0; kh < c.KH; kh++)
                            for (int64_t kw = 0; kw < c.KW; kw++, i++) {
                                // Maps a tap of a window back to its source pixel. In the second
                                // case ow = 1 and kw = 2 give column 1 * 2 + 2 * 2 - 0 = 6, while
                                // oh = 0 and kh = 1 give row 0 + 1 - 2 = -1, which is padding.
                                const int64_t ih = oh * c.s1 + kh * c.d1 - c.p1, iw = ow * c.s0 + kw * c.d0 - c.p0;
                                // The bounds test has to guard the lookup: a negative column fed
                                // to the grid would either index outside the list or land on a
                                // pixel of another row.
                                float want = (ih < 0 || ih >= c.IH || iw < 0 || iw >= c.IW) ? 0.0f : x(iw, ih, ch, n);
                                // For the f16 image this changes nothing, since its values are
                                // already representable in half precision, which is how the same
                                // line also covers the bit-for-bit case.
                                if (c.dst == ZARN_TYPE_F16) want = half_round(want);
                                // Unfolding copies values without arithmetic, so exact equality is
                                // the right comparison and no tolerance is needed.
                                ASSERT_EQ(got[i], want) << i;
                            }
        EXPECT_EQ(i, got.size());
    }
}

// An image whose rows lie further apart than their width (a view into a wider map) is read through
// its row stride.
TEST(cpu_im2col, image_rows_through_their_stride) {
    context b;
    zarn_tensor * wide = b.tensor(ZARN_TYPE_F32, { 8, 5, 2 });
    fill_uniform(wide, -1, 1, 16);
    // The view takes the first 5 of 8 columns and keeps the wide map's strides. Code that assumed
    // packed rows would read the second row starting at column 5 of the first.
    zarn_tensor * img = zarn_view_4d(b, wide, 5, 5, 2, 1, wide->nb[1], wide->nb[2], wide->nb[3], 0);
    zarn_tensor * k = b.tensor(ZARN_TYPE_F32, { 2, 2, 2 });
    const std::vector<float> got = b.compute_all(zarn_im2col(b, k, img, 1, 1, 0, 0, 1, 1, true, ZARN_TYPE_F32));
    // The reference indexes the wide map directly. That works because the view starts at offset 0,
    // so both share coordinates, and ow + kw reaches at most 3 + 1 = 4, still inside the five
    // visible columns.
    const grid x(wide);
    size_t i = 0;
    for (int64_t oh = 0; oh < 4; oh++)
        for (int64_t ow = 0; ow < 4; ow++)
            for (int64_t c = 0; c < 2; c++)
                for (int64_t kh = 0; kh < 2; kh++)
                    for (int64_t kw = 0; kw < 2; kw++, i++) ASSERT_EQ(got[i], x(ow + kw, oh + kh, c)) << i;
}

TEST(cpu_im2col, f16_columns_round_to_nearest_even) {
    context b;
    zarn_tensor * img = b.tensor(ZARN_TYPE_F32, { 2, 1, 1 });
    // 65520 lies exactly halfway between 65504, the largest finite half, and 65536, the next step.
    // The tie goes to the even side, which is infinity, while 65519 is nearer to 65504 and stays
    // finite.
    set_f32(img, { 65520.0f, 65519.0f });
    zarn_tensor * k = b.tensor(ZARN_TYPE_F16, { 1, 1, 1 });
    zarn_tensor * out = zarn_im2col(b, k, img, 1, 0, 0, 0, 1, 0, false, ZARN_TYPE_F16);
    // The returned floats are dropped on purpose. The call is needed to fill the tensor before its
    // raw 16-bit patterns are read.
    b.compute_all(out);
    EXPECT_EQ(op_bench::get_bits16(out), (std::vector<uint16_t>{ 0x7C00, 0x7BFF })); // infinity, largest finite
}

// A channel stride past 2^31 bytes: formed in 32 bits it would wrap to a negative offset.
TEST(cpu_im2col, channel_stride_past_two_gigabytes) {
    // The shift binds tighter than the bitwise or, so this is 2^31 + 4096 = 2147487744 bytes, just
    // above what a signed 32-bit offset can hold. The mapping adds another 4096 bytes for the
    // second channel's 24 bytes of data.
    const size_t stride = (size_t) 1 << 31 | 4096;
    const size_t bytes  = stride + 4096;
    // Anonymous pages get memory when first touched, and the test writes just the start of each
    // channel, so the two gigabytes between them cost address space rather than memory.
    void * map = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    // A system that refuses such a large mapping says nothing about the operator, so the test is
    // skipped there instead of failing.
    if (map == MAP_FAILED) {
        GTEST_SKIP() << "no room for a sparse mapping of " << bytes << " bytes";
    }
    context b;
    zarn_tensor * img = b.tensor(ZARN_TYPE_F32, { 3, 2, 2 });
    // The tensor is redirected to the mapping and its two outer strides are widened, while the
    // pixel and row strides stay as built. Rows within a channel therefore remain packed, and a
    // plain memcpy of six floats fills one channel.
    img->data  = map;
    img->nb[2] = stride;
    img->nb[3] = stride * 2;
    const float ch0[6] = { 1, 2, 3, 4, 5, 6 }, ch1[6] = { 7, 8, 9, 10, 11, 12 };
    memcpy(map, ch0, sizeof(ch0));
    memcpy((char *) map + stride, ch1, sizeof(ch1));
    // The kernel is as large as the image plane, so there is exactly one window and the expected
    // output is simply channel 0 followed by channel 1. A wrong channel offset would show up in
    // the last six values.
    zarn_tensor * k = b.tensor(ZARN_TYPE_F32, { 3, 2, 2 });
    zarn_tensor * out = zarn_im2col(b, k, img, 1, 1, 0, 0, 1, 1, true, ZARN_TYPE_F32);
    // The same node is computed with one thread and again with two, and the result must not depend
    // on the thread count.
    for (int n_threads : { 1, 2 }) {
        ASSERT_TRUE(b.compute(out, n_threads));
        EXPECT_EQ(get_f32(out), (std::vector<float>{ 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12 })) << n_threads;
    }
    // The mapping belongs to the test, not to the context, so it is released here once the last
    // computation has read it.
    munmap(map, bytes);
}

TEST(cpu_im2col, three_dimensional_windows) {
    const int64_t IW = 5, IH = 4, ID = 4, IC = 2, N = 2, KW = 2, KH = 3, KD = 2;
    // The three entries are for width, height and depth in that order. They give (7 - 3) / 1 + 1 =
    // 5 window columns, (4 - 3) / 2 + 1 = 1 window row and (6 - 2) / 1 + 1 = 5 window slices.
    const int s[3] = { 1, 2, 1 }, p[3] = { 1, 0, 1 }, d[3] = { 2, 1, 1 };
    for (zarn_type dt : { ZARN_TYPE_F32, ZARN_TYPE_F16 }) {
        SCOPED_TRACE(zarn_type_name(dt));
        context b;
        // With three spatial axes, channels and batches have to share the last dimension: channel
        // c of batch n is at n * IC + c, so channel 1 of batch 1 is at 3. That is why IC is also
        // passed to the operator separately.
        zarn_tensor * img = b.tensor(ZARN_TYPE_F32, { IW, IH, ID, IC * N });
        fill_uniform(img, -1, 1, 2);
        zarn_tensor * k = b.tensor(ZARN_TYPE_F16, { KW, KH, KD, IC * 3 });
        zarn_tensor * out = zarn_im2col_3d(b, k, img, IC, s[0], s[1], s[2], p[0], p[1], p[2], d[0], d[1], d[2], dt);
        const std::vector<float> got = b.compute_all(out);
        const grid x(img);
        // The last output dimension holds the depth windows of both batches one after another,
        // here 10, and dividing by N recovers the 5 slices per batch.
        const int64_t OW = out->ne[1], OH = out->ne[2], OD = out->ne[3] / N;
        size_t i = 0;
        for (int64_t n = 0; n < N; n++)
            for (int64_t od = 0; od < OD; od++)
                for (int64_t oh = 0; oh < OH; oh++)
                    for (int64_t ow = 0; ow < OW; ow++)
                        for (int64_t c = 0; c < IC; c++)
                            for (int64_t kd = 0; kd < KD; kd++)
                                for (int64_t kh = 0; kh < KH; kh++)
                                    for (int64_t kw = 0; kw < KW; kw++, i++) {
                                        const int64_t iw = ow * s[0] + kw * d[0] - p[0], ih = oh * s[1] + kh * d[1] - p[1];
                                        const int64_t id = od * s[2] + kd * d[2] - p[2];
                                        const bool in = iw >= 0 && iw < IW && ih >= 0 && ih < IH && id >= 0 && id < ID;
                                        float want = in ? x(iw, ih, id, n * IC + c) : 0.0f;
                                        if (dt == ZARN_TYPE_F16) want = half_round(want);
                                        ASSERT_EQ(got[i], want) << i;
                                    }
        EXPECT_EQ(i, got.size());
    }
}

// IM2COL_BACK is the transpose of IM2COL: <im2col(x), g> = <x, im2col_back(g)>.
TEST(cpu_im2col_back, is_the_adjoint_of_im2col) {
    // The identity checks the backward pass without writing out a second reference: if unfolding
    // is the linear map A, folding must be its transpose, and random x and g would expose a
    // misplaced or missing tap.
    struct adj_case { bool is_2D; int s0, s1, p0, p1, d0, d1; const char * why; };
    const adj_case cases[] = {
        { true,  2, 2, 0, 0, 1, 1, "stride 2, kernel 3: only taps at multiples of the stride" },
        { true,  1, 2, 1, 1, 2, 1, "padding and dilation" },
        { false, 2, 1, 1, 0, 1, 1, "one-dimensional" },
    };
    for (const adj_case & c : cases) {
        SCOPED_TRACE(c.why);
        context b;
        const int64_t IW = 9, IH = c.is_2D ? 7 : 1, IC = 3, N = 2;
        zarn_tensor * x = c.is_2D ? b.tensor(ZARN_TYPE_F32, { IW, IH, IC, N }) : b.tensor(ZARN_TYPE_F32, { IW, IC, N });
        fill_uniform(x, -1, 1, 3);
        zarn_tensor * k = c.is_2D ? b.tensor(ZARN_TYPE_F32, { 3, 3, IC, 1 }) : b.tensor(ZARN_TYPE_F32, { 3, IC, 1 });
        zarn_tensor * cols = zarn_im2col(b, k, x, c.s0, c.s1, c.p0, c.p1, c.d0, c.d1, c.is_2D, ZARN_TYPE_F32);
        const std::vector<float> xc = b.compute_all(cols);
        // The random columns get exactly the shape of the unfolded image, so the two value lists
        // can be multiplied element by element for the left-hand inner product.
        zarn_tensor * g = b.tensor(ZARN_TYPE_F32, { cols->ne[0], cols->ne[1], cols->ne[2], cols->ne[3] });
        fill_uniform(g, -1, 1, 4);
        // The image shape must be given explicitly because the columns do not determine it. With
        // kernel 3 and stride 2, widths 9 and 10 both yield 4 windows.
        int64_t ne[4] = { x->ne[0], x->ne[1], x->ne[2], x->ne[3] };
        const std::vector<float> back = b.compute_all(zarn_im2col_back(b, g, k, ne, c.s0, c.s1, c.p0, c.p1, c.d0, c.d1, c.is_2D));
        const std::vector<float> gv = get_f32(g), xv = get_f32(x);
        // Products of mixed sign may cancel and leave sums near zero, so the tolerance is scaled
        // by mag, the sum of the absolute products, rather than by the result itself.
        double lhs = 0, rhs = 0, mag = 0;
        for (size_t i = 0; i < gv.size(); i++) { lhs += (double) xc[i] * gv[i]; mag += std::fabs((double) xc[i] * gv[i]); }
        for (size_t i = 0; i < xv.size(); i++) rhs += (double) xv[i] * back[i];
        EXPECT_NEAR(lhs, rhs, 1e-6 * mag);
    }
}

TEST(cpu_im2col_back, uncovered_pixels_are_zero) {
    context b;
    zarn_tensor * k = b.tensor(ZARN_TYPE_F32, { 2, 1, 1 });
    zarn_tensor * g = b.tensor(ZARN_TYPE_F32, { 2, 2, 1 }); // two windows of width 2, stride 3
    set_f32(g, { 1, 2, 3, 4 });
    // Width 5 would also give two windows at stride 3. Asking for 6 leaves a trailing pixel that
    // no window reaches, next to the gap between the windows.
    int64_t ne[4] = { 6, 1, 1, 1 };
    // pixels 0, 1 from window 0, pixels 3, 4 from window 1, pixels 2 and 5 from none
    EXPECT_EQ(b.compute_all(zarn_im2col_back(b, g, k, ne, 3, 0, 0, 0, 1, 0, false)), (std::vector<float>{ 1, 2, 0, 3, 4, 0 }));
}

TEST(cpu_col2im_1d, overlap_add_and_trim) {
    struct col_case { int s0, p0; std::vector<float> want; const char * why; };
    // Two columns of three taps cover 3 + s0 positions, and padding then trims p0 from each end: 5
    // positions for the first case, 5 - 2 = 3 for the second and 4 for the third.
    const col_case cases[] = {
        { 2, 0, { 1, 2, 3 + 4, 5, 6 }, "position 2 sums tap 2 of column 0 and tap 0 of column 1" },
        { 2, 1, { 2, 3 + 4, 5 },       "padding 1 drops a position at each end" },
        { 1, 0, { 1, 2 + 4, 3 + 5, 6 }, "stride 1" },
    };
    for (const col_case & c : cases) {
        // The inputs and their sums are small integers that f32, f16 and bf16 all represent
        // exactly, so one expected list serves the three types without a tolerance.
        for (zarn_type t : { ZARN_TYPE_F32, ZARN_TYPE_F16, ZARN_TYPE_BF16 }) {
            SCOPED_TRACE(testing::Message() << c.why << " " << zarn_type_name(t));
            context b;
            zarn_tensor * cols = b.tensor(t, { 3, 2 });
            set_f32(cols, { 1, 2, 3, 4, 5, 6 });
            EXPECT_EQ(b.compute_all(zarn_col2im_1d(b, cols, c.s0, 1, c.p0)), c.want);
        }
    }
    context b;
    // Each column stores its channels back to back, three taps of channel 0 and then three of
    // channel 1, which is why tap k of channel c is read at c * K + k.
    zarn_tensor * cols = b.tensor(ZARN_TYPE_F32, { 6, 4 }); // C = 2 channels of K = 3 taps
    fill_uniform(cols, -1, 1, 5);
    const std::vector<float> got = b.compute_all(zarn_col2im_1d(b, cols, 2, 2, 1));
    const grid g(cols);
    // Four columns at stride 2 span 3 + 2 * 3 = 9 positions, and padding 1 removes one at each
    // end, leaving 7 per channel.
    const int64_t K = 3, L = 4, T = K + 2 * (L - 1) - 2;
    ASSERT_EQ((int64_t) got.size(), 2 * T);
    for (int64_t c = 0; c < 2; c++)
        for (int64_t i = 0; i < T; i++) {
            float want = 0;
            for (int64_t l = 0; l < L; l++) {
                // Solves for the tap of column l that lands on trimmed position i, where the 1 is
                // the padding and the 2 the stride. For i = 1, column 0 supplies tap 2 and column
                // 1 supplies tap 0.
                const int64_t k = i + 1 - 2 * l;
                if (k >= 0 && k < K) want += g(c * K + k, l);
            }
            // At stride 2 no position receives more than two of the three-tap columns, so the
            // order of addition cannot affect the sum and exact equality holds.
            EXPECT_EQ(got[c * T + i], want) << c << "," << i;
        }
}

// ---------------------------------------------------------------------------------------------
// CONV_2D, CONV_3D, CONV_2D_DW

// Plain f64 convolution of x [IW, IH, IC, N] with w [KW, KH, IC, OC]; the values are read as given.
std::vector<double> conv2d_ref(const grid & x, const grid & w, int64_t OW, int64_t OH, int s0, int s1, int p0, int p1, int d0, int d1) {
    const int64_t IC = w.ne[2], OC = w.ne[3], N = x.ne[3];
    std::vector<double> out((size_t) (OW * OH * OC * N));
    size_t i = 0;
    for (int64_t n = 0; n < N; n++)
        for (int64_t oc = 0; oc < OC; oc++)
            for (int64_t oy = 0; oy < OH; oy++)
                for (int64_t ox = 0; ox < OW; ox++, i++) {
                    double s = 0;
                    for (int64_t c = 0; c < IC; c++)
                        for (int64_t ky = 0; ky < w.ne[1]; ky++)
                            for (int64_t kx = 0; kx < w.ne[0]; kx++) {
                                // The kernel is applied unflipped, the cross-correlation form: tap
                                // 0 meets the lowest coordinate of the window.
                                const int64_t sy = oy * s1 + ky * d1 - p1, sx = ox * s0 + kx * d0 - p0;
                                // Leaving out a tap that falls outside the image is the same as
                                // multiplying it by a zero of padding.
                                if (sy >= 0 && sy < x.ne[1] && sx >= 0 && sx < x.ne[0]) s += (double) w(kx, ky, c, oc) * x(sx, sy, c, n);
                            }
                    out[i] = s;
                }
    return out;
}

TEST(cpu_conv_2d, ones_kernel_example) {
    context b;
    zarn_tensor * x = b.tensor(ZARN_TYPE_F32, { 4, 3, 1, 1 });
    set_f32(x, std::vector<float>(12, 1.0f));
    zarn_tensor * w = b.tensor(ZARN_TYPE_F32, { 3, 3, 1, 1 });
    set_f32(w, std::vector<float>(9, 1.0f));
    // With ones everywhere an output is the number of kernel cells that lie on the image: 4 at a
    // corner, 6 along an edge and 9 in the interior.
    EXPECT_EQ(b.compute_all(zarn_conv_2d_direct(b, w, x, 1, 1, 1, 1, 1, 1)),
              (std::vector<float>{ 4, 6, 6, 4, 6, 9, 9, 6, 4, 6, 6, 4 }));
}

// The sizes are followed by stride, padding and dilation per axis, and kt is the kernel's type.
// The input itself is f32 in every row of the table.
struct conv_case { int64_t IW, IH, IC, OC, N, KW, KH; int s0, s1, p0, p1, d0, d1; zarn_type kt; const char * why; };

// In the last row a 26-pixel side without padding gives 24 positions, hence 24 * 24 = 576 windows,
// and one patch holds 3 * 3 * 1024 = 9216 values.
const conv_case k_conv_cases[] = {
    { 6, 5, 3, 4, 2, 3, 3, 1, 1, 1, 1, 1, 1, ZARN_TYPE_F32, "3x3, padding 1, two batches" },
    { 7, 6, 8, 5, 1, 1, 1, 1, 1, 0, 0, 1, 1, ZARN_TYPE_F32, "1x1: a per-pixel matrix product" },
    { 9, 8, 2, 3, 2, 3, 2, 2, 3, 0, 1, 2, 1, ZARN_TYPE_F32, "strides and dilation" },
    { 6, 5, 3, 4, 1, 3, 3, 1, 1, 1, 1, 1, 1, ZARN_TYPE_F16, "f16 kernel: the input is rounded to half precision" },
    { 26, 26, 1024, 4, 1, 3, 3, 1, 1, 0, 0, 1, 1, ZARN_TYPE_F32, "long patches: 576 windows take two passes of the work buffer" },
};

TEST(cpu_conv_2d, against_f64_and_unfold_then_product) {
    for (const conv_case & c : k_conv_cases) {
        SCOPED_TRACE(c.why);
        context b(32u << 20);
        zarn_tensor * x = b.tensor(ZARN_TYPE_F32, { c.IW, c.IH, c.IC, c.N });
        fill_uniform(x, -1, 1, 6);
        zarn_tensor * w = b.tensor(c.kt, { c.KW, c.KH, c.IC, c.OC });
        fill_uniform(w, -1, 1, 7);
        zarn_tensor * out = zarn_conv_2d_direct(b, w, x, c.s0, c.s1, c.p0, c.p1, c.d0, c.d1);
        const std::vector<float> got = b.compute_all(out);
        // The same convolution is also run as the unfold-then-product graph, so the direct
        // operator is held against an independent path as well as against the f64 loops.
        const std::vector<float> via = b.compute_all(zarn_conv_2d(b, w, x, c.s0, c.s1, c.p0, c.p1, c.d0, c.d1));
        grid xg(x);
        if (c.kt == ZARN_TYPE_F16) {
            // The reference must round the input as the operator does with an f16 kernel, or the
            // difference would exceed the tolerance. The kernel needs no such step, because its
            // grid already holds the stored half values.
            for (float & v : xg.v) v = half_round(v);
        }
        const std::vector<double> want = conv2d_ref(xg, grid(w), out->ne[0], out->ne[1], c.s0, c.s1, c.p0, c.p1, c.d0, c.d1);
        ASSERT_EQ(got.size(), want.size());
        ASSERT_EQ(via.size(), want.size());
        // The number of products in one output, which drives both tolerances. For 3 channels and a
        // 3x3 kernel it is 27, so the f64 comparison allows 27 * 27 * 6e-8 + 1e-6, about 4.5e-5.
        const double n = (double) (c.IC * c.KW * c.KH);
        for (size_t i = 0; i < want.size(); i++) {
            // terms below 1 in size: the f32 sum errs by at most n * eps * n
            const double tol = n * n * 6e-8 + 1e-6;
            ASSERT_NEAR(got[i], want[i], tol) << i;
            // the unfold-then-product graph rounds patches and kernel to half precision: 2^-11 per term
            ASSERT_NEAR(got[i], via[i], n * 1e-3) << i;
        }
    }
}

TEST(cpu_conv_3d, against_f64) {
    const int64_t IW = 5, IH = 4, ID = 5, IC = 3, N = 2, OC = 2, KW = 2, KH = 3, KD = 2;
    const int s[3] = { 1, 2, 2 }, p[3] = { 1, 1, 0 }, d[3] = { 1, 1, 2 };
    for (zarn_type kt : { ZARN_TYPE_F32, ZARN_TYPE_F16 }) {
        SCOPED_TRACE(zarn_type_name(kt));
        context b;
        zarn_tensor * x = b.tensor(ZARN_TYPE_F32, { IW, IH, ID, IC * N });
        fill_uniform(x, -1, 1, 8);
        // The last kernel dimension packs both channel counts, with input channel c of output
        // channel oc at oc * IC + c. Since 6 could be split in several ways, IC, N and OC are
        // passed to the operator explicitly.
        zarn_tensor * w = b.tensor(kt, { KW, KH, KD, IC * OC });
        fill_uniform(w, -1, 1, 9);
        zarn_tensor * out = zarn_conv_3d_direct(b, w, x, s[0], s[1], s[2], p[0], p[1], p[2], d[0], d[1], d[2], (int) IC, (int) N, (int) OC);
        const std::vector<float> got = b.compute_all(out);
        grid xg(x);
        if (kt == ZARN_TYPE_F16) {
            for (float & v : xg.v) v = half_round(v);
        }
        const grid wg(w);
        const int64_t OW = out->ne[0], OH = out->ne[1], OD = out->ne[2];
        size_t i = 0;
        for (int64_t n = 0; n < N; n++)
            for (int64_t oc = 0; oc < OC; oc++)
                for (int64_t z = 0; z < OD; z++)
                    for (int64_t y = 0; y < OH; y++)
                        for (int64_t xo = 0; xo < OW; xo++, i++) {
                            double sum = 0;
                            for (int64_t c = 0; c < IC; c++)
                                for (int64_t kz = 0; kz < KD; kz++)
                                    for (int64_t ky = 0; ky < KH; ky++)
                                        for (int64_t kx = 0; kx < KW; kx++) {
                                            const int64_t sx = xo * s[0] + kx * d[0] - p[0], sy = y * s[1] + ky * d[1] - p[1];
                                            // Depth has stride 2 and dilation 2 without padding,
                                            // so z = 1 and kz = 1 reach slice 1 * 2 + 1 * 2 = 4,
                                            // the last of the five.
                                            const int64_t sz = z * s[2] + kz * d[2] - p[2];
                                            if (sx < 0 || sx >= IW || sy < 0 || sy >= IH || sz < 0 || sz >= ID) continue;
                                            sum += (double) wg(kx, ky, kz, oc * IC + c) * xg(sx, sy, sz, n * IC + c);
                                        }
                            ASSERT_NEAR(got[i], sum, 2e-5) << i;
                        }
        EXPECT_EQ(i, got.size());
    }
}

TEST(cpu_conv_2d_dw, both_layouts_against_f64) {
    const int64_t IW = 7, IH = 6, C = 6, N = 2, KW = 3, KH = 3;
    const int s0 = 2, s1 = 1, p0 = 1, p1 = 1, d0 = 1, d1 = 2;
    for (zarn_type kt : { ZARN_TYPE_F32, ZARN_TYPE_F16 }) {
        SCOPED_TRACE(zarn_type_name(kt));
        context b;
        zarn_tensor * x = b.tensor(ZARN_TYPE_F32, { IW, IH, C, N });
        fill_uniform(x, -1, 1, 10);
        // A depthwise kernel has a single input channel, and its last dimension matches the
        // image's channels. The reference accordingly has no sum over channels: output channel c
        // depends on input channel c alone.
        zarn_tensor * w = b.tensor(kt, { KW, KH, 1, C });
        fill_uniform(w, -1, 1, 11);
        zarn_tensor * out = zarn_conv_2d_dw_direct(b, w, x, s0, s1, p0, p1, d0, d1);
        const std::vector<float> got = b.compute_all(out);
        // Unlike the full convolutions above, the input is not rounded for the f16 kernel. The
        // comparison at 1e-5 expects it to enter at f32 precision.
        const grid xg(x), wg(w);
        const int64_t OW = out->ne[0], OH = out->ne[1];
        size_t i = 0;
        for (int64_t n = 0; n < N; n++)
            for (int64_t c = 0; c < C; c++)
                for (int64_t y = 0; y < OH; y++)
                    for (int64_t xo = 0; xo < OW; xo++, i++) {
                        double sum = 0;
                        for (int64_t ky = 0; ky < KH; ky++)
                            for (int64_t kx = 0; kx < KW; kx++) {
                                const int64_t sx = xo * s0 + kx * d0 - p0, sy = y * s1 + ky * d1 - p1;
                                if (sx >= 0 && sx < IW && sy >= 0 && sy < IH) sum += (double) wg(kx, ky, 0, c) * xg(sx, sy, c, n);
                            }
                        ASSERT_NEAR(got[i], sum, 1e-5) << i;
                    }

        // the same data channels-last: input [C, W, H, N] and kernel [C, 1, KW, KH] seen through permutes
        zarn_tensor * xcl = b.tensor(ZARN_TYPE_F32, { C, IW, IH, N });
        zarn_tensor * wcl = b.tensor(kt, { C, 1, KW, KH });
        std::vector<float> xv(xg.v.size()), wv(wg.v.size());
        for (int64_t n = 0; n < N; n++)
            for (int64_t c = 0; c < C; c++)
                for (int64_t y = 0; y < IH; y++)
                    for (int64_t xx = 0; xx < IW; xx++) xv[(size_t) (((n * IH + y) * IW + xx) * C + c)] = xg(xx, y, c, n);
        for (int64_t c = 0; c < C; c++)
            for (int64_t ky = 0; ky < KH; ky++)
                for (int64_t kx = 0; kx < KW; kx++) wv[(size_t) ((ky * KW + kx) * C + c)] = wg(kx, ky, 0, c);
        set_f32(xcl, xv);
        set_f32(wcl, wv);
        // Each permute argument names the axis its source dimension moves to. The kernel [C, 1,
        // KW, KH] becomes [KW, KH, 1, C] and the input [C, IW, IH, N] becomes [IW, IH, C, N], so
        // the operator sees the earlier shapes over a different memory order.
        zarn_tensor * outcl = zarn_conv_2d_dw_direct(b, zarn_permute(b, wcl, 3, 2, 0, 1), zarn_permute(b, xcl, 2, 0, 1, 3),
                                                     s0, s1, p0, p1, d0, d1);
        // Both value lists are in index order, so they can be compared directly even though the
        // operands are laid out differently in memory.
        EXPECT_EQ(b.compute_all(outcl), got) << "channels-last equals width-major bit for bit";
    }
}

// ---------------------------------------------------------------------------------------------
// CONV_TRANSPOSE_1D, CONV_TRANSPOSE_2D

TEST(cpu_conv_transpose_1d, examples_by_stride) {
    struct ct_case { int s; std::vector<float> want; };
    // Three inputs and a two-tap kernel produce 2 * s + 2 positions. At stride 1 neighbouring
    // copies of {1, 2} overlap and add to 3, at stride 2 they abut, and at stride 3 the positions
    // between them must come out as zero.
    const ct_case cases[] = {
        { 1, { 1, 3, 3, 2 } },
        { 2, { 1, 2, 1, 2, 1, 2 } },
        { 3, { 1, 2, 0, 1, 2, 0, 1, 2 } },
    };
    for (const ct_case & c : cases) {
        SCOPED_TRACE(c.s);
        context b;
        zarn_tensor * k = b.tensor(ZARN_TYPE_F32, { 2, 1, 1 });
        set_f32(k, { 1, 2 });
        zarn_tensor * x = b.tensor(ZARN_TYPE_F32, { 3, 1 });
        set_f32(x, { 1, 1, 1 });
        EXPECT_EQ(b.compute_all(zarn_conv_transpose_1d(b, k, x, c.s, 0, 1)), c.want);
    }
}

TEST(cpu_conv_transpose_1d, channels_against_f64) {
    const int64_t K = 3, Cout = 5, Cin = 4, L = 6;
    for (zarn_type kt : { ZARN_TYPE_F32, ZARN_TYPE_F16 }) {
        SCOPED_TRACE(zarn_type_name(kt));
        context b;
        // The transposed kernel lists output channels before input channels, the reverse of the
        // forward convolutions in these tests.
        zarn_tensor * k = b.tensor(kt, { K, Cout, Cin });
        fill_uniform(k, -1, 1, 12);
        zarn_tensor * x = b.tensor(ZARN_TYPE_F32, { L, Cin });
        fill_uniform(x, -1, 1, 13);
        if (kt == ZARN_TYPE_F16) {
            std::vector<float> v = get_f32(x);
            v[0] = 1.0f / 3.0f; // contributes its half-precision value
            set_f32(x, v);
        }
        const int s = 2;
        zarn_tensor * out = zarn_conv_transpose_1d(b, k, x, s, 0, 1);
        const std::vector<float> got = b.compute_all(out);
        const grid kg(k), xg(x);
        const int64_t T = out->ne[0];
        for (int64_t co = 0; co < Cout; co++)
            for (int64_t t = 0; t < T; t++) {
                double want = 0;
                for (int64_t l = 0; l < L; l++)
                    for (int64_t kk = 0; kk < K; kk++) {
                        // Scanning all pairs and keeping those that land on t follows the
                        // definition directly. With K = 3 and stride 2, t = 2 is reached both by l
                        // = 0, kk = 2 and by l = 1, kk = 0.
                        if (l * s + kk != t) continue;
                        for (int64_t ci = 0; ci < Cin; ci++) {
                            const float xv = kt == ZARN_TYPE_F16 ? half_round(xg(l, ci)) : xg(l, ci);
                            want += (double) kg(kk, co, ci) * xv;
                        }
                    }
                EXPECT_NEAR(got[co * T + t], want, 1e-5) << co << "," << t;
            }
    }
}

TEST(cpu_conv_transpose_2d, tiles_with_a_ones_kernel) {
    context b;
    zarn_tensor * k = b.tensor(ZARN_TYPE_F32, { 2, 2, 1, 1 });
    set_f32(k, { 1, 1, 1, 1 });
    zarn_tensor * x = b.tensor(ZARN_TYPE_F32, { 2, 2, 1 });
    set_f32(x, { 1, 2, 3, 4 });
    // Stride and kernel size are both 2, so the scaled copies of the kernel meet without
    // overlapping and each input pixel becomes a 2x2 tile.
    EXPECT_EQ(b.compute_all(zarn_conv_transpose_2d_p0(b, k, x, 2)),
              (std::vector<float>{ 1, 1, 2, 2, 1, 1, 2, 2, 3, 3, 4, 4, 3, 3, 4, 4 }));
}

// Every batch of the input is convolved, not just the first.
TEST(cpu_conv_transpose_2d, batched_input_against_f64) {
    const int64_t Kw = 3, Kh = 2, Cout = 3, Cin = 4, W = 4, H = 3, N = 3;
    for (zarn_type kt : { ZARN_TYPE_F32, ZARN_TYPE_F16 }) {
        SCOPED_TRACE(zarn_type_name(kt));
        context b;
        zarn_tensor * k = b.tensor(kt, { Kw, Kh, Cout, Cin });
        fill_uniform(k, -1, 1, 14);
        zarn_tensor * x = b.tensor(ZARN_TYPE_F32, { W, H, Cin, N });
        fill_uniform(x, -1, 1, 15);
        const int s = 2;
        zarn_tensor * out = zarn_conv_transpose_2d_p0(b, k, x, s);
        const std::vector<float> got = b.compute_all(out);
        const grid kg(k), xg(x);
        const int64_t Tw = out->ne[0], Th = out->ne[1];
        // The reference scatters each input pixel into the output, so it needs a zeroed
        // accumulator and can be compared once every contribution is in. Columns do overlap:
        // output column 2 receives both w = 0, kw = 2 and w = 1, kw = 0.
        std::vector<double> want((size_t) (Tw * Th * Cout * N), 0.0);
        for (int64_t n = 0; n < N; n++)
            for (int64_t co = 0; co < Cout; co++)
                for (int64_t h = 0; h < H; h++)
                    for (int64_t w = 0; w < W; w++)
                        for (int64_t kh = 0; kh < Kh; kh++)
                            for (int64_t kw = 0; kw < Kw; kw++)
                                for (int64_t ci = 0; ci < Cin; ci++) {
                                    const float xv = kt == ZARN_TYPE_F16 ? half_round(xg(w, h, ci, n)) : xg(w, h, ci, n);
                                    // Output channel, row and column are folded into one index
                                    // with the batch outermost, so a batch that was left
                                    // unconvolved would show up as a mismatch in its own part of
                                    // the list.
                                    want[(size_t) (((n * Cout + co) * Th + h * s + kh) * Tw + w * s + kw)] +=
                                        (double) kg(kw, kh, co, ci) * xv;
                                }
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < want.size(); i++) ASSERT_NEAR(got[i], want[i], 1e-5) << i;
    }
}

TEST(cpu_conv_ops, refusals_name_the_check) {
    // An entry pairs a function expected to abort with the message it should leave and a label for
    // the case.
    const abort_case cases[] = {
        { [](context & b) {
              zarn_tensor * n = zarn_col2im_1d(b, b.tensor(ZARN_TYPE_F32, { 3, 2 }), 1, 1, 0);
              // The node is built from a valid f32 input and its source is swapped afterwards, so
              // the unsupported type first turns up when the graph is computed rather than when
              // the node is built.
              n->src[0] = b.tensor(ZARN_TYPE_I32, { 3, 2 });
              b.compute(n, 1);
          },
          "zarn/src/zarn-cpu/ops:#: col2im_1d: unsupported type 26", "col2im_1d of i32" },
        { [](context & b) {
              zarn_tensor * k = b.tensor(ZARN_TYPE_BF16, { 2, 1, 1 });
              b.compute(zarn_conv_transpose_1d(b, k, b.tensor(ZARN_TYPE_F32, { 3, 1 }), 1, 0, 1), 1);
          },
          "zarn/src/zarn-cpu/ops:#: fatal error", "bf16 kernel passes planning, stops in the routine" },
        { [](context & b) {
              // Swapping width and height gives a [4, 5, 4, 1] view whose neighbouring columns are
              // no longer adjacent in memory. It is neither packed in width-major order nor
              // channels-last, the two layouts exercised in the depthwise test above.
              b.compute(zarn_conv_2d_dw_direct(b, b.tensor(ZARN_TYPE_F32, { 3, 3, 1, 4 }),
                                               zarn_permute(b, b.tensor(ZARN_TYPE_F32, { 5, 4, 4, 1 }), 1, 0, 2, 3), 1, 1, 1, 1, 1, 1), 1);
          },
          "zarn/src/zarn-cpu/ops:#: non-contiguous memory layout not supported", "depthwise over a transposed view" },
        { [](context & b) {
              zarn_tensor * x = b.tensor(ZARN_TYPE_F32, { 5, 4, 2, 1 });
              zarn_tensor * n = zarn_conv_2d_direct(b, b.tensor(ZARN_TYPE_F32, { 3, 3, 2, 2 }), x, 1, 1, 1, 1, 1, 1);
              // The replacement image has 3 channels where the kernel expects 2, and it is put in
              // place after construction so that the check during computation is the one reached.
              n->src[1] = b.tensor(ZARN_TYPE_F32, { 5, 4, 3, 1 });
              b.compute(n, 1);
          },
          "zarn/src/zarn-cpu/ops:#: ZARN_ASSERT(c_in == kernel->ne[2]) failed", "conv_2d channel mismatch" },
        { [](context & b) {
              zarn_tensor * x = b.tensor(ZARN_TYPE_F32, { 5, 4, 2, 1 });
              zarn_tensor * n = zarn_conv_2d_direct(b, b.tensor(ZARN_TYPE_F32, { 3, 3, 2, 2 }), x, 1, 1, 1, 1, 1, 1);
              zarn_cgraph * g = zarn_new_graph(b);
              zarn_build_forward_expand(g, n);
              zarn_compute_plan plan = zarn_graph_plan(g, 1, nullptr);
              // One patch is 3 * 3 * 2 = 18 floats, or 72 bytes, so 16 bytes cannot hold even one.
              // The plan is made normally first, then its buffer and size are replaced; the vector
              // has to stay alive until the computation has run.
              std::vector<uint8_t> work(16);
              plan.work_size = work.size(); // fewer bytes than one patch
              plan.work_data = work.data();
              zarn_graph_compute(g, &plan);
          },
          "zarn/src/zarn-cpu/ops:#: ZARN_ASSERT(patches_per_batch > 0 && batch_size >= 1) failed", "work buffer below one patch" },
    };
    check_abort_cases(cases);
}

} // namespace
