// Image tools and preprocessors against pixels and plans worked out by hand.

#include "mtmd-image.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace {

// Calls f once per pixel and channel, rows outermost. The tests give f as a formula in x, y and c,
// so an expected value can be worked out on paper from the position alone.
clip_image_u8 make_image(int nx, int ny, std::function<uint8_t(int x, int y, int c)> f) {
    clip_image_u8 img;
    img.set_size({ nx, ny });
    for (int y = 0; y < ny; y++) {
        for (int x = 0; x < nx; x++) {
            for (int c = 0; c < 3; c++) {
                img.set(x, y, c, f(x, y, c));
            }
        }
    }
    return img;
}

clip_image_u8 uniform(int nx, int ny, uint8_t r, uint8_t g, uint8_t b) {
    return make_image(nx, ny, [=](int, int, int c) { return c == 0 ? r : c == 1 ? g : b; });
}

// channel 0 of every pixel, row by row
std::vector<int> channel0(const clip_image_u8 & img) {
    // Values widen from uint8_t to int, so the result compares directly with the int lists in the
    // case tables, and a failed comparison prints numbers.
    std::vector<int> v;
    for (int y = 0; y < img.ny; y++) {
        for (int x = 0; x < img.nx; x++) {
            v.push_back(img.get(x, y, 0));
        }
    }
    return v;
}

// One row of the resize table. Rows are brace-initialised by position, so the field order matters,
// and want must hold target width times target height values.
struct resize_case {
    clip_image_u8    src;
    clip_image_size  target;
    resize_algo      algo;
    pad_style        pad;
    std::vector<int> want; // channel 0, row by row
    const char *     why;
};

TEST(mtmd_image, resize_gives_hand_computed_pixels) {
    // Rows are 0 100 and 200 50. All four values differ, so a swapped axis or a mirrored result
    // cannot pass. The centre of the 3 x 3 output is their mean, 350 / 4 = 87.5.
    const clip_image_u8 two = make_image(2, 2, [](int x, int y, int) { return (uint8_t) (y == 0 ? (x == 0 ? 0 : 100) : (x == 0 ? 200 : 50)); });
    // A hard step, 0 0 255 255, makes the cubic overshoot. The expected row fits output x sampling
    // source x / 2: x = 1 lands at 0.5 and gives -255 / 16, about -16; x = 3 lands at 1.5, halfway
    // up the step, giving 127.5; x = 5 lands at 2.5 and gives about 271.
    const clip_image_u8 edge = make_image(4, 1, [](int x, int, int) { return (uint8_t) (x < 2 ? 0 : 255); });
    const resize_case cases[] = {
        { two, { 1, 1 }, RESIZE_ALGO_BILINEAR, PAD_STYLE_NONE, { 0 }, "one output pixel: ratio 0 takes the top-left" },
        { two, { 3, 3 }, RESIZE_ALGO_BILINEAR, PAD_STYLE_NONE, { 0, 50, 100, 100, 87, 75, 200, 125, 50 },
          "corner-aligned: corners exact, 87.5 truncated" },
        { edge, { 8, 1 }, RESIZE_ALGO_BICUBIC, PAD_STYLE_NONE, { 0, 0, 0, 128, 255, 255, 255, 255 },
          "cubic overshoot -16 and 271 clamped; 127.5 rounds up" },
        { two, { 2, 2 }, RESIZE_ALGO_BICUBIC_PILLOW, PAD_STYLE_CENTER, { 0, 100, 200, 50 }, "same size copies" },
        { two, { 2, 2 }, RESIZE_ALGO_LANCZOS_PILLOW, PAD_STYLE_NONE, { 0, 100, 200, 50 }, "same size copies (lanczos)" },
        { uniform(9, 7, 77, 0, 0), { 4, 3 }, RESIZE_ALGO_BICUBIC_PILLOW, PAD_STYLE_NONE, std::vector<int>(12, 77),
          "fixed-point weights sum to one: grey stays grey" },
        { uniform(5, 5, 90, 0, 0), { 2, 3 }, RESIZE_ALGO_LANCZOS_PILLOW, PAD_STYLE_NONE, std::vector<int>(6, 90),
          "lanczos keeps a uniform image" },
    };
    for (const resize_case & c : cases) {
        SCOPED_TRACE(c.why);
        clip_image_u8 dst;
        // No pad colour is passed because no case leaves bars to fill: the one row with
        // PAD_STYLE_CENTER keeps its 2 x 2 size.
        img_tool::resize(c.src, dst, c.target, c.algo, c.pad, nullptr);
        EXPECT_EQ(channel0(dst), c.want);
    }
}

TEST(mtmd_image, letterbox_offsets_by_pad_style) {
    // The pad values differ from each other and from the image's 200, 150, 100, so bars, image and
    // exchanged channels can be told apart.
    const uint8_t pad[3] = { 1, 2, 3 };
    struct lb_case {
        int nx, ny, tw, th;
        pad_style style;
        int       x0, y0, w, h; // where the image lands
        const char * why;
    };
    // The scale is the smaller of the two side ratios. For 200 x 100 into 100 x 100 that is
    // min(0.5, 1) = 0.5, leaving 50 rows to split. For 100 x 100 into 101 x 50 it leaves 51
    // columns, an odd number, which is where the two centring styles part by one pixel.
    const lb_case cases[] = {
        { 200, 100, 100, 100, PAD_STYLE_CENTER, 0, 25, 100, 50, "wide image: 100 x 50 at y 25" },
        { 100, 100, 101, 50, PAD_STYLE_CENTER, 25, 0, 50, 50, "offset 51 / 2 = 25" },
        { 100, 100, 101, 50, PAD_STYLE_CENTER_ROUND, 26, 0, 50, 50, "offset round(25.5) = 26" },
    };
    for (const lb_case & c : cases) {
        SCOPED_TRACE(c.why);
        clip_image_u8 dst;
        img_tool::resize(uniform(c.nx, c.ny, 200, 150, 100), dst, { c.tw, c.th }, RESIZE_ALGO_BILINEAR, c.style, pad);
        // The size is asserted before the scan, since the expected box only has meaning on a
        // canvas of exactly tw x th.
        ASSERT_EQ(dst.nx, c.tw);
        ASSERT_EQ(dst.ny, c.th);
        for (int y = 0; y < dst.ny; y++) {
            for (int x = 0; x < dst.nx; x++) {
                // The box is half-open: in the first case rows 25 to 74 are image, while rows 24
                // and 75 are already padding.
                const bool in = x >= c.x0 && x < c.x0 + c.w && y >= c.y0 && y < c.y0 + c.h;
                ASSERT_EQ(dst.get(x, y, 0), in ? 200 : 1) << x << "," << y;
                ASSERT_EQ(dst.get(x, y, 2), in ? 100 : 3) << x << "," << y;
            }
        }
    }
    // a placeholder stays one at the new size
    clip_image_u8 ph, out;
    ph.set_size({ 640, 480 }, true);
    img_tool::resize(ph, out, { 336, 336 }, RESIZE_ALGO_BICUBIC, PAD_STYLE_CENTER, pad);
    EXPECT_EQ(out.nx, 336);
    EXPECT_TRUE(out.is_placeholder());
    // The sizes differ, so the same-size copy cannot satisfy this call and the unknown algorithm
    // has to be refused with an exception.
    EXPECT_THROW(img_tool::resize(uniform(2, 2, 0, 0, 0), out, { 3, 3 }, (resize_algo) 7), std::runtime_error);
}

TEST(mtmd_image, sizes_and_normalisation) {
    struct size_case {
        clip_image_size in;
        int align, lo, hi;
        clip_image_size want;
        const char * why;
    };
    // Sides come out as multiples of align. 1000 / 28 = 35.7 goes to 36, or 1008. Growing 10 x 10
    // to 6272 pixels scales by 7.92 to 79.2, rounded up to 84 so the minimum is met. Shrinking
    // 2000 x 1000 to 100000 pixels gives 447.2 x 223.6, rounded down to 420 x 196; rounding to
    // nearest would give 448 x 224 = 100352, over the maximum.
    const size_case cases[] = {
        { { 1000, 10 }, 28, 1, 1 << 30, { 1008, 28 }, "the short side never drops below the alignment" },
        { { 10, 10 }, 28, 8 * 784, 4096 * 784, { 84, 84 }, "small images grow to the minimum budget" },
        { { 2000, 1000 }, 28, 1, 100000, { 420, 196 }, "large images shrink under the maximum: floor(7.99) rows of 28" },
    };
    for (const size_case & c : cases) {
        SCOPED_TRACE(c.why);
        const clip_image_size r = img_tool::calc_size_preserved_ratio(c.in, c.align, c.lo, c.hi);
        EXPECT_EQ(r.width, c.want.width);
        EXPECT_EQ(r.height, c.want.height);
    }
    clip_hparams h;
    for (int c = 0; c < 3; c++) {
        // With mean and deviation both 0.5, (v / 255 - 0.5) / 0.5 maps bytes 0 to 255 onto -1 to
        // 1, so the two pixels below hit both ends.
        h.image_mean[c] = 0.5f;
        h.image_std[c]  = 0.5f;
    }
    mtmd_image_preproc_out out;
    out.append(h, make_image(2, 1, [](int x, int, int) { return (uint8_t) (x == 0 ? 255 : 0); }), true);
    ASSERT_EQ(out.entries.size(), 1u);
    EXPECT_FLOAT_EQ(out.entries[0].buf[0], 1.0f);
    // The buffer interleaves channels, so index 3 is channel 0 of the second pixel.
    EXPECT_FLOAT_EQ(out.entries[0].buf[3], -1.0f);
}

// Sets only the three fields the tests here share; the others keep their clip_hparams defaults
// until a test block assigns them.
clip_hparams hp(int S, int patch, int merge) {
    clip_hparams h;
    h.image_size = S;
    h.patch_size = patch;
    h.n_merge    = merge;
    return h;
}

TEST(mtmd_image, slice_plans) {
    // llava-uhd family plans
    {
        clip_hparams h = hp(448, 14, 1);
        mtmd_image_preprocessor_llava_uhd p(h);
        // Planning takes a size and no pixels, so most plans here are checked without building an
        // image.
        auto inst = p.get_slice_instructions({ 300, 200 });
        EXPECT_EQ(inst.overview_size.width, 448);
        EXPECT_TRUE(inst.slices.empty()) << "an image within S gets only the overview";
        inst = p.get_slice_instructions({ 1000, 500 });
        EXPECT_EQ(inst.grid_size.width, 2);
        EXPECT_EQ(inst.grid_size.height, 1) << "log ratio closest to ln 2";
        EXPECT_EQ(inst.slices.size(), 2u);
    }
    {
        // The third argument is the log of width over height. In logs 3:1 and 1:3 lie equally far
        // from square, so wide and tall grids are judged alike; (3, 1) matches ln 3 exactly.
        const auto g = mtmd_image_preprocessor_llava_uhd::get_best_grid(9, 2, std::log(3.0f));
        EXPECT_EQ(g.width, 3) << "multiple 2 skips the count 1 and reaches (3, 1)";
        EXPECT_EQ(g.height, 1);
    }
    {
        clip_hparams h = hp(336, 14, 1);
        // Effective pixels are those the image fills after fitting inside a candidate. For 1000 x
        // 600 they are 560 x 336, about 336 x 201 and about 672 x 403, so the square wins and
        // splits into 2 x 2 slices of 336.
        h.image_res_candidates = { { 672, 336 }, { 336, 672 }, { 672, 672 } };
        mtmd_image_preprocessor_llava_uhd p(h);
        auto inst = p.get_slice_instructions({ 1000, 600 });
        EXPECT_EQ(inst.refined_size.width, 672) << "most effective pixels";
        EXPECT_EQ(inst.refined_size.height, 672);
        EXPECT_EQ(inst.slices.size(), 4u);
        EXPECT_EQ(inst.grid_size.width, 2);
    }
    {
        clip_hparams h = hp(512, 16, 2);
        h.image_min_pixels = 64 * 32 * 32;
        h.image_max_pixels = 256 * 32 * 32;
        mtmd_image_preprocessor_lfm2 p(h);
        // 1024 x 1024 is four times image_max_pixels (262144) and still is not sliced, while 2048
        // x 1024, eight times the maximum, is. Exceeding the maximum alone does not trigger
        // slicing.
        EXPECT_TRUE(p.get_slice_instructions({ 1024, 1024 }).slices.empty());
        auto inst = p.get_slice_instructions({ 2048, 1024 });
        EXPECT_EQ(inst.grid_size.width, 4) << "(2,1) and (4,2) tie; the larger wins as it covers the image";
        EXPECT_EQ(inst.grid_size.height, 2);
        EXPECT_EQ(inst.slices.size(), 8u);
    }
    {
        clip_hparams h = hp(364, 14, 1);
        // 1456 is 4 x 364. The 1000 x 500 image is scaled up to 1456 x 728, which cuts into
        // exactly 4 x 2 tiles; the overview is kept apart from the entries.
        h.image_longest_edge = 1456;
        mtmd_image_preprocessor_idefics3 p(h);
        auto out = p.preprocess(uniform(1000, 500, 9, 9, 9));
        EXPECT_EQ(out.grid_x, 4);
        EXPECT_EQ(out.grid_y, 2);
        ASSERT_EQ(out.entries.size(), 8u);
        EXPECT_EQ(out.entries[0].nx, 364);
        EXPECT_EQ(out.overview.nx, 364);
    }
    {
        clip_hparams h = hp(448, 14, 1);
        mtmd_image_preprocessor_granite p(h);
        auto small = p.preprocess(uniform(100, 100, 1, 1, 1));
        EXPECT_TRUE(small.entries.empty());
        EXPECT_TRUE(small.overview.add_image_newline) << "no slices: the overview gets the newline row";
        // Once there are slices, the newline flag moves from the overview to them.
        auto big = p.preprocess(uniform(1000, 500, 1, 1, 1));
        ASSERT_FALSE(big.entries.empty());
        EXPECT_FALSE(big.overview.add_image_newline);
        EXPECT_TRUE(big.entries[0].add_image_newline);
    }
}

TEST(mtmd_image, single_image_preprocessors) {
    {
        clip_hparams h = hp(4, 2, 1);
        // The expected 61 / 255 needs a deviation of 1 and also relies on image_mean defaulting to
        // 0.
        h.image_std[0] = h.image_std[1] = h.image_std[2] = 1.0f;
        mtmd_image_preprocessor_fixed_size p(h);
        auto out = p.preprocess(make_image(4, 4, [](int x, int y, int) { return (uint8_t) (x * 60 + y); }));
        ASSERT_EQ(out.entries.size(), 1u);
        // Index 5 * 3 is channel 0 of pixel 5, which on a 4-wide row is x = 1, y = 1, so 60 + 1 =
        // 61.
        EXPECT_FLOAT_EQ(out.entries[0].buf[(5 * 3)], 61.0f / 255.0f) << "an S x S image keeps its pixels";
        EXPECT_EQ(out.grid_x, 0);
    }
    {
        clip_hparams h = hp(1540, 14, 1);
        h.image_longest_edge = 1540;
        mtmd_image_preprocessor_longest_edge p(h);
        clip_image_u8 ph;
        // A placeholder is enough because only the output size is checked. The height scales to
        // 1000 * 1540 / 3000 = 513.3, which becomes 37 patches of 14, or 518.
        ph.set_size({ 3000, 1000 }, true);
        auto out = p.preprocess(ph);
        EXPECT_EQ(out.entries[0].nx, 1540);
        EXPECT_EQ(out.entries[0].ny, 518);
    }
    {
        clip_hparams h = hp(448, 14, 2);
        h.image_min_pixels = 8 * 784;
        h.image_max_pixels = 4096 * 784;
        mtmd_image_preprocessor_dyn_size p(h);
        auto out = p.preprocess(uniform(10, 10, 5, 5, 5));
        EXPECT_EQ(out.entries[0].nx, 84);
        // The change is made after p was built and must still take effect, so the preprocessor
        // works from the caller's h, which has to outlive it.
        h.image_min_pixels = 0;
        EXPECT_THROW(p.preprocess(uniform(10, 10, 5, 5, 5)), std::runtime_error) << "a zero bound cannot size the image";
    }
    {
        clip_hparams h = hp(512, 16, 2);
        // Zero here means unset and selects a fallback, unlike the dynamic-size preprocessor
        // above, which throws on a zero bound. At 1000 x 800 the input spans about 62 x 50
        // patches, so it has to shrink. Sides align to patch times merge, 16 * 2 = 32.
        h.image_max_pixels = 0;
        h.image_pad_style  = PAD_STYLE_CENTER;
        h.image_pad_color[0] = 200;
        mtmd_image_preprocessor_youtuvl p(h);
        clip_image_u8 ph;
        ph.set_size({ 1000, 800 }, true);
        auto out = p.preprocess(ph);
        const auto & e = out.entries[0];
        EXPECT_LE((e.nx / 16) * (e.ny / 16), 256) << "budget of 256 patches when the maximum is unset";
        EXPECT_EQ(e.nx % 32, 0);
    }
}

TEST(mtmd_image, tiling_preprocessors) {
    // Both blocks share h: image_size 1024 sizes the overview, while each block sets its own tile
    // size and limit before building its preprocessor.
    clip_hparams h = hp(1024, 16, 1);
    h.preproc_min_tiles = 2;
    {
        h.tile_size         = 640;
        h.preproc_max_tiles = 9;
        // With true, the tiles are stacked into one tall entry, two of 640 making 640 x 1280, and
        // the grid reads 1 x 1. With false, in the next block, each tile is its own entry and the
        // grid is the tile layout.
        mtmd_image_preprocessor_deepseekocr p(h, true);
        auto small = p.preprocess(uniform(600, 500, 3, 3, 3));
        EXPECT_EQ(small.grid_x, 0);
        EXPECT_TRUE(small.overview.is_overview);
        EXPECT_EQ(small.overview.nx, 1024);
        auto wide = p.preprocess(uniform(1600, 800, 3, 3, 3));
        ASSERT_EQ(wide.entries.size(), 1u) << "(4,2) loses the tie: one strip of the two tiles";
        EXPECT_EQ(wide.entries[0].nx, 640);
        EXPECT_EQ(wide.entries[0].ny, 1280);
        EXPECT_EQ(wide.grid_x, 1);
        EXPECT_EQ(wide.grid_y, 1);
    }
    {
        h.tile_size         = 768;
        // A limit of 6 rules out (4,2) with its 8 tiles, leaving (2,1) as the only grid of ratio
        // 2.
        h.preproc_max_tiles = 6;
        mtmd_image_preprocessor_deepseekocr p(h, false);
        auto wide = p.preprocess(uniform(1600, 800, 3, 3, 3));
        ASSERT_EQ(wide.entries.size(), 2u);
        EXPECT_EQ(wide.entries[0].nx, 768);
        EXPECT_EQ(wide.grid_x, 2);
    }
    {
        clip_hparams s = hp(728, 14, 4);
        mtmd_image_preprocessor_step3vl p(s);
        // 3000 / 504 = 5.95 goes up to 6 windows, while 600 / 504 = 1.19 drops back to 1, so a
        // small remainder does not earn a window of its own.
        EXPECT_EQ(mtmd_image_preprocessor_step3vl::calc_crop_extent(3000, 504), 3024);
        EXPECT_EQ(mtmd_image_preprocessor_step3vl::calc_crop_extent(600, 504), 504);
        const auto xs = mtmd_image_preprocessor_step3vl::calc_grid(3024, 504);
        EXPECT_EQ(xs.size(), 6u);
        // Six window starts step by 504 from 0; the last, 2520, ends exactly at 3024.
        EXPECT_EQ(xs.back(), 2520);
        EXPECT_EQ(mtmd_image_preprocessor_step3vl::determine_window_size(s, 3000, 600), 504);
        auto none = p.preprocess(uniform(70, 60, 1, 1, 1));
        EXPECT_TRUE(none.entries.empty()) << "within S and not elongated: the overview only";
        EXPECT_EQ(none.overview.nx, 728);
        // a 2 x 1 grey image: the half-pixel bilinear to floats reproduces its values
        const float mean[3] = { 0, 0, 0 }, sd[3] = { 1, 1, 1 };
        // Output x samples source (x + 0.5) / 2 - 0.5, that is -0.25, 0.25, 0.75 and 1.25. The
        // ends behave differently: the left one extrapolates below 0, while the right one holds
        // the last pixel at 1. Mean 0 and deviation 1 leave the values as v / 255.
        auto f = mtmd_image_preprocessor_step3vl::img_u8_resize_bilinear_to_f32(
            make_image(2, 1, [](int x, int, int) { return (uint8_t) (x == 0 ? 0 : 255); }), 4, 1, mean, sd);
        EXPECT_NEAR(f.buf[0], -0.25f, 1e-6) << "extrapolated left of the first centre";
        EXPECT_NEAR(f.buf[3], 0.25f, 1e-6);
        EXPECT_NEAR(f.buf[9], 1.0f, 1e-6);
    }
}

} // namespace
