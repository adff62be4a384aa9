// Image tools and the preprocessors of each projector family.

#include "mtmd-image.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <stdexcept>

// ---------------------------------------------------------------------------------------------
// Preprocessed results

void clip_image_normalize(const clip_hparams & h, clip_image_f32 & img) {
    // Walks whole interleaved RGB triplets. The bound i + 2 < size means an empty buffer is a
    // no-op and an incomplete trailing triplet is left as it was rather than read past the end.
    for (size_t i = 0; i + 2 < img.buf.size(); i += 3) {
        for (int c = 0; c < 3; c++) {
            img.buf[i + c] = (img.buf[i + c] - h.image_mean[c]) / h.image_std[c];
        }
    }
}

// Converts to float first, because mean and std are float values applied per channel. With
// normalize false the converted pixels are stored untouched.
void mtmd_image_preproc_out::append(const clip_hparams & h, const clip_image_u8 & img, bool normalize) {
    clip_image_f32 f = clip_image_f32::from_u8(img);
    if (normalize) {
        clip_image_normalize(h, f);
    }
    entries.push_back(std::move(f));
}

// Keeps the order of the input, so tiles cut row by row also end up row by row in entries.
void mtmd_image_preproc_out::append(const clip_hparams & h, const std::vector<clip_image_u8> & imgs, bool normalize) {
    for (const clip_image_u8 & img : imgs) {
        append(h, img, normalize);
    }
}

// Takes over the caller's float image and normalises it in place, without making a second buffer.
void mtmd_image_preproc_out::append(const clip_hparams & h, clip_image_f32 && img, bool normalize) {
    if (normalize) {
        clip_image_normalize(h, img);
    }
    entries.push_back(std::move(img));
    // A moved-from object has an unspecified state, so the caller's image is reset to a default
    // one that can be reused predictably.
    img = clip_image_f32();
}

// There is one overview slot, separate from entries. A second call replaces the earlier overview,
// and the order relative to append() makes no difference.
void mtmd_image_preproc_out::append_overview(const clip_hparams & h, const clip_image_u8 & img, bool normalize) {
    overview = clip_image_f32::from_u8(img);
    if (normalize) {
        clip_image_normalize(h, overview);
    }
}

// ---------------------------------------------------------------------------------------------
// img_tool

namespace {

float round_away(float v) {
    return std::round(v); // std::round rounds halves away from zero
}

// Clamping happens on the int, before the narrowing cast. Casting first would wrap, turning 260
// into 4 instead of 255.
uint8_t clamp_u8(int v) {
    return (uint8_t) std::min(255, std::max(0, v));
}

// One fixed-point resampling pass along one direction (Pillow's separable scheme).
struct pillow_weights {
    // Number of weight slots reserved per output index. The weights for output o start at k[o *
    // ksize], even when fewer slots are in use.
    int              ksize = 0;
    // For each output index, the first source index it reads and how many consecutive source
    // samples it uses. count is at most ksize; slots beyond it stay 0.
    std::vector<int> xmin, count;
    std::vector<int> k; // ksize per output index
};

// Cubic convolution kernel with a = -0.5. It gives 1 at distance 0, 0.5625 at 0.5, 0 at 1 and
// -0.0625 at 1.5. The negative lobe between 1 and 2 sharpens edges but lets results overshoot the
// 0..255 range, so pillow_pass() has to clamp.
double bicubic_filter(double t) {
    const double a = -0.5;
    t              = std::fabs(t);
    if (t < 1.0) {
        return ((a + 2.0) * t - (a + 3.0)) * t * t + 1.0;
    }
    if (t < 2.0) {
        return (((t - 5.0) * t + 8.0) * t - 4.0) * a;
    }
    return 0.0;
}

// The limit at t = 0 is returned explicitly, since the formula below would compute 0 / 0 there.
double sinc(double t) {
    if (t == 0.0) {
        return 1.0;
    }
    t *= M_PI;
    return std::sin(t) / t;
}

// A sinc windowed by a wider sinc, cut to zero outside three lobes. This matches the support of
// 3.0 chosen in make_weights().
double lanczos_filter(double t) {
    return -3.0 <= t && t < 3.0 ? sinc(t) * sinc(t / 3.0) : 0.0;
}

// Precomputes, for each output index, which source samples contribute and with what fixed-point
// weight, so that the pixel loop needs integer arithmetic only. One table serves every row or
// column of a pass, as the weights depend only on the two lengths.
pillow_weights make_weights(int n_in, int n_out, bool lanczos) {
    pillow_weights w;
    double support     = lanczos ? 3.0 : 2.0;
    const double scale = (double) n_in / (double) n_out;
    // When shrinking, the kernel is stretched by the scale so that each source sample still
    // contributes, which prevents aliasing. When enlarging, it stays at its natural width. Bicubic
    // from 8 to 4 samples gives fs = 2, support 4 and ksize 9; from 4 to 8 it gives fs = 1 and
    // ksize 5.
    const double fs    = std::max(scale, 1.0);
    support *= fs;
    w.ksize = (int) std::ceil(support) * 2 + 1;
    w.xmin.resize((size_t) n_out);
    w.count.resize((size_t) n_out);
    w.k.assign((size_t) n_out * w.ksize, 0);
    std::vector<double> tmp((size_t) w.ksize);
    for (int o = 0; o < n_out; o++) {
        // Pixel centres lie at half-integers, so output o maps to (o + 0.5) * scale in source
        // coordinates. For 8 to 4 with bicubic, output 0 has centre 1.0, and the window -2..5 is
        // cut at the border to samples 0 to 4, hence cnt = 5.
        const double centre = (o + 0.5) * scale;
        const int    xmin   = std::max(0, (int) (centre - support + 0.5));
        const int    xmax   = std::min(n_in, (int) (centre + support + 0.5));
        const int    cnt    = std::max(0, xmax - xmin);
        double       sum    = 0.0;
        // The loop is also bounded by ksize because tmp and each row of w.k hold exactly that many
        // slots.
        for (int k = 0; k < cnt && k < w.ksize; k++) {
            const double t = (xmin + k - centre + 0.5) / fs;
            tmp[k]         = lanczos ? lanczos_filter(t) : bicubic_filter(t);
            sum += tmp[k];
        }
        for (int k = 0; k < cnt && k < w.ksize; k++) {
            // Dividing by the sum makes the weights add up to 1, so flat areas keep their
            // brightness even at borders where part of the kernel was cut off. A zero sum skips
            // the division.
            double v = sum != 0.0 ? tmp[k] / sum : tmp[k];
            // Weights are stored with 22 fractional bits, so 1.0 becomes 4194304. The half is
            // added with the sign of the weight so that negative lobes are treated symmetrically.
            double f = v * (1 << 22) + (v < 0 ? -0.5 : 0.5);
            double q = lanczos ? std::trunc(f) : std::round(f);
            // Converting a double outside the int range is undefined behaviour, so the value is
            // limited before the cast.
            q        = std::min((double) INT32_MAX, std::max((double) INT32_MIN, q));
            w.k[(size_t) o * w.ksize + k] = (int) q;
        }
        w.xmin[o]  = xmin;
        w.count[o] = std::min(cnt, w.ksize);
    }
    return w;
}

// horizontal when horiz, else vertical; out has the new length along that direction
void pillow_pass(const clip_image_u8 & src, clip_image_u8 & dst, int new_len, bool horiz, bool lanczos) {
    const int n_in = horiz ? src.nx : src.ny;
    // The weights refer to positions along the direction being resized; the other direction keeps
    // its length and is simply iterated.
    pillow_weights w = make_weights(n_in, new_len, lanczos);
    dst.set_size(horiz ? clip_image_size{ new_len, src.ny } : clip_image_size{ src.nx, new_len });
    for (int y = 0; y < dst.ny; y++) {
        for (int x = 0; x < dst.nx; x++) {
            const int o = horiz ? x : y;
            for (int c = 0; c < 3; c++) {
                // With no contributing sample the channel is set to 0, instead of leaving the
                // rounding term alone to decide the value.
                if (w.count[o] < 1) {
                    dst.set(x, y, c, 0);
                    continue;
                }
                // Starting at half a unit (2^21 of 2^22) turns the later right shift into rounding
                // to nearest. A flat 100 gives 100 * 2^22 + 2^21, and shifting by 22 returns 100.
                // The largest plain value, 255 * 2^22, is about 1.07e9, which leaves headroom in
                // int32 for overshoot.
                int32_t acc = 1 << 21;
                for (int k = 0; k < w.count[o]; k++) {
                    const int s = w.xmin[o] + k;
                    acc += w.k[(size_t) o * w.ksize + k] * (int32_t) (horiz ? src.get(s, y, c) : src.get(x, s, c));
                }
                // The shift must come before the clamp: the accumulator is still in fixed point,
                // and negative kernel lobes can leave the shifted value below 0 or above 255.
                dst.set(x, y, c, clamp_u8(acc >> 22));
            }
        }
    }
}

} // namespace

// Bilinear resize that maps the first and last output pixels exactly onto the first and last
// source pixels. From 5 to 3 columns the step is 4 / 2 = 2, so source columns 0, 2 and 4 are read.
void img_tool::resize_bilinear(const clip_image_u8 & src, clip_image_u8 & dst, int tw, int th) {
    // A source without width or height yields an empty destination whatever target was requested.
    // Otherwise src.nx - 1 below would become a negative index.
    if (src.nx == 0 || src.ny == 0) {
        dst.nx = dst.ny = 0;
        dst.buf.clear();
        return;
    }
    // Targets below 2, including zero and negative ones, become 1. The ratio is then 0, which
    // avoids dividing by ow - 1 = 0 and samples the first row or column.
    const int ow = tw >= 2 ? tw : 1, oh = th >= 2 ? th : 1;
    dst.set_size({ ow, oh });
    const float rx = ow > 1 ? (float) (src.nx - 1) / (float) (ow - 1) : 0.0f;
    const float ry = oh > 1 ? (float) (src.ny - 1) / (float) (oh - 1) : 0.0f;
    for (int i = 0; i < oh; i++) {
        const float y  = ry * (float) i;
        // The min guards against float error pushing the last position past the final row. There
        // y1 equals y0, so the blend returns that row unchanged.
        const int   y0 = std::min(src.ny - 1, (int) y);
        const int   y1 = std::min(src.ny - 1, y0 + 1);
        const float fy = y - (float) y0;
        for (int j = 0; j < ow; j++) {
            const float x  = rx * (float) j;
            const int   x0 = std::min(src.nx - 1, (int) x);
            const int   x1 = std::min(src.nx - 1, x0 + 1);
            const float fx = x - (float) x0;
            for (int c = 0; c < 3; c++) {
                const float top    = src.get(x0, y0, c) + (float) (src.get(x1, y0, c) - src.get(x0, y0, c)) * fx;
                const float bottom = src.get(x0, y1, c) + (float) (src.get(x1, y1, c) - src.get(x0, y1, c)) * fx;
                // The fraction is cut off, not rounded: halfway between 10 and 11 is stored as 10.
                // The blend stays between its source values, so no clamp is needed.
                dst.set(j, i, c, (uint8_t) (int) (top + (bottom - top) * fy));
            }
        }
    }
}

namespace {

// Evaluates the cubic through four equally spaced samples. a0 is the value at t = 0, while d0, d2
// and d3 are the differences from a0 of the samples at -1, +1 and +2. Samples 0, 10, 20, 30 give
// a1 = 10 and a2 = a3 = 0, so the result is 10 + 10t.
float cubic(float a0, float d0, float d2, float d3, float t) {
    const float a1 = (float) (-(double) d0 / 3.0 + (double) d2 - (double) d3 / 6.0);
    const float a2 = (float) ((double) d0 / 2.0 + (double) d2 / 2.0);
    const float a3 = (float) (-(double) d0 / 6.0 - (double) d2 / 2.0 + (double) d3 / 6.0);
    return a0 + a1 * t + a2 * t * t + a3 * t * t * t;
}

} // namespace

void img_tool::resize_bicubic(const clip_image_u8 & src, clip_image_u8 & dst, int tw, int th) {
    // The destination gets its size before the early return, so a source without pixels still
    // produces an image with the requested dimensions. Negative targets count as 0.
    dst.set_size({ std::max(tw, 0), std::max(th, 0) });
    if (tw <= 0 || th <= 0 || src.buf.empty()) {
        return;
    }
    const float tx = (float) src.nx / (float) tw, ty = (float) src.ny / (float) th;
    // Neighbour indices outside the image are pulled back to the border, which repeats the edge
    // pixel. The four-sample stencil therefore also works on very small images.
    auto cx = [&](int v) { return std::min(src.nx - 1, std::max(0, v)); };
    auto cy = [&](int v) { return std::min(src.ny - 1, std::max(0, v)); };
    for (int i = 0; i < th; i++) {
        // Output index i maps to ty * i without a half-pixel offset, so pixel 0 sits on source
        // pixel 0. Shrinking 4 to 2 samples positions 0 and 2. This differs from the centre-based
        // mapping used by resize_pillow().
        const int   y  = (int) (ty * (float) i);
        const float dy = ty * (float) i - (float) y;
        for (int j = 0; j < tw; j++) {
            const int   x  = (int) (tx * (float) j);
            const float dx = tx * (float) j - (float) x;
            for (int c = 0; c < 3; c++) {
                float C[4];
                // Four horizontal interpolations, one for each of the rows y - 1 to y + 2, fill C.
                // The vertical interpolation then runs over those four results with C[1] as its
                // base.
                for (int r = 0; r < 4; r++) {
                    const int   row = cy(y - 1 + r);
                    const float a0  = src.get(cx(x), row, c);
                    C[r] = cubic(a0, (float) src.get(cx(x - 1), row, c) - a0, (float) src.get(cx(x + 1), row, c) - a0,
                                 (float) src.get(cx(x + 2), row, c) - a0, dx);
                }
                const float v = cubic(C[1], C[0] - C[1], C[2] - C[1], C[3] - C[1], dy);
                // The cubic can overshoot near strong edges, so the rounded value is clamped
                // before it is stored.
                dst.set(j, i, c, clamp_u8((int) round_away(v)));
            }
        }
    }
}

// Resamples horizontally, then vertically, with rounding to 8 bits in between, so swapping the
// passes could change pixel values. A direction whose length does not change is skipped. lanczos
// selects the filter; false means bicubic.
void img_tool::resize_pillow(const clip_image_u8 & src, clip_image_u8 & dst, int tw, int th, bool lanczos) {
    if (tw < 1 || th < 1 || src.nx < 1 || src.ny < 1) {
        throw std::runtime_error("resize_pillow: image and target sizes must be at least 1");
    }
    // Equal sizes copy the pixels without filtering.
    if (tw == src.nx && th == src.ny) {
        dst = src;
    } else if (th == src.ny) {
        pillow_pass(src, dst, tw, true, lanczos);
    } else if (tw == src.nx) {
        pillow_pass(src, dst, th, false, lanczos);
    } else {
        // The intermediate image has the new width but the old height, so the second pass works on
        // tw columns.
        clip_image_u8 tmp;
        pillow_pass(src, tmp, tw, true, lanczos);
        pillow_pass(tmp, dst, th, false, lanczos);
    }
}

namespace {

// Maps the algorithm to its implementation and ignores aspect ratio. The size checks differ by
// target: the Pillow variants throw on sizes below 1, while the other two accept them.
void resize_algo_apply(const clip_image_u8 & src, clip_image_u8 & dst, int w, int h, resize_algo algo) {
    switch (algo) {
        case RESIZE_ALGO_BILINEAR:       img_tool::resize_bilinear(src, dst, w, h); break;
        case RESIZE_ALGO_BICUBIC:        img_tool::resize_bicubic(src, dst, w, h); break;
        case RESIZE_ALGO_BICUBIC_PILLOW: img_tool::resize_pillow(src, dst, w, h, false); break;
        case RESIZE_ALGO_LANCZOS_PILLOW: img_tool::resize_pillow(src, dst, w, h, true); break;
        default: throw std::runtime_error("Unsupported resize algorithm");
    }
}

} // namespace

// Brings an image to exactly the target size. Without padding it is stretched; with padding it is
// scaled to fit and centred on a coloured canvas. A 100x50 image padded into 64x64 gets scale
// 0.64, becomes 64x32 and is placed 16 rows down.
void img_tool::resize(const clip_image_u8 & src, clip_image_u8 & dst, clip_image_size target, resize_algo algo,
                      pad_style pad, const uint8_t pad_color[3]) {
    // Checked up front so that a bad value throws before dst is modified, and also in the paths
    // that return without resampling.
    if ((int) algo < 0 || (int) algo > 3) {
        throw std::runtime_error("Unsupported resize algorithm");
    }
    // An image with dimensions but no pixel data is a placeholder: only the target size is carried
    // over, which lets size calculations run without real pixels.
    const bool placeholder = src.buf.empty();
    dst.set_size(target, placeholder);
    if (placeholder) {
        return;
    }
    if (target.width == src.nx && target.height == src.ny) {
        dst.buf = src.buf;
        return;
    }
    if (pad == PAD_STYLE_NONE) {
        resize_algo_apply(src, dst, target.width, target.height, algo);
        return;
    }
    // The smaller of the two ratios makes both sides fit, leaving bars along at most one direction
    // apart from rounding.
    const float scale = std::min((float) target.height / (float) src.ny, (float) target.width / (float) src.nx);
    const bool  rnd   = pad == PAD_STYLE_CENTER_ROUND;
    const float fh = (float) src.ny * scale, fw = (float) src.nx * scale;
    // Rounding up, or float error, could exceed the canvas by one pixel, hence the cap at the
    // target size.
    const int   nh = std::min(target.height, (int) (rnd ? round_away(fh) : std::ceil(fh)));
    const int   nw = std::min(target.width, (int) (rnd ? round_away(fw) : std::ceil(fw)));
    clip_image_u8 tmp;
    resize_algo_apply(src, tmp, nw, nh, algo);
    const uint8_t zero[3] = { 0, 0, 0 };
    // Without a colour from the caller the bars are black.
    const uint8_t * col   = pad_color != nullptr ? pad_color : zero;
    // The whole canvas is filled first and the scaled image is pasted over it, so the bars need no
    // separate geometry.
    for (int y = 0; y < dst.ny; y++) {
        for (int x = 0; x < dst.nx; x++) {
            for (int c = 0; c < 3; c++) {
                dst.set(x, y, c, col[c]);
            }
        }
    }
    // With an odd number of spare pixels the two styles differ: 5 spare columns give an offset of
    // 3 when rounding and 2 with integer division.
    const int ox = rnd ? (int) round_away((float) (target.width - nw) * 0.5f) : (target.width - nw) / 2;
    const int oy = rnd ? (int) round_away((float) (target.height - nh) * 0.5f) : (target.height - nh) / 2;
    for (int y = 0; y < tmp.ny; y++) {
        for (int x = 0; x < tmp.nx; x++) {
            const int dx = x + ox, dy = y + oy;
            if (dx < 0 || dy < 0 || dx >= dst.nx || dy >= dst.ny) {
                continue;
            }
            for (int c = 0; c < 3; c++) {
                dst.set(dx, dy, c, tmp.get(x, y, c));
            }
        }
    }
}

void img_tool::crop(const clip_image_u8 & src, clip_image_u8 & dst, int x, int y, int w, int h) {
    // The rectangle must be non-empty and lie fully inside the source; nothing is clipped. The row
    // copies below rely on this for their bounds.
    ZARN_ASSERT(x >= 0 && y >= 0 && w > 0 && h > 0 && x + w <= src.nx && y + h <= src.ny);
    // Placeholder sources produce a placeholder of the cropped size, as in resize().
    dst.set_size({ w, h }, src.buf.empty());
    if (src.buf.empty()) {
        return;
    }
    for (int yy = 0; yy < h; yy++) {
        // Pixels are interleaved with 3 bytes each, so a row of the crop is contiguous and can be
        // copied in one go. The size_t casts keep the offset from overflowing int on large images.
        std::copy_n(src.buf.begin() + 3 * ((size_t) (y + yy) * src.nx + x), (size_t) w * 3,
                    dst.buf.begin() + 3 * (size_t) yy * w);
    }
}

// Picks a size close to the input ratio whose sides are multiples of align and whose area is
// steered into the pixel bounds. With align 28 and a maximum of 500000, 1000x700 first rounds to
// 1008x700 = 705600. That is too large, so beta is about 1.183 and the result is 840x588 = 493920.
clip_image_size img_tool::calc_size_preserved_ratio(clip_image_size in, int align, int min_pixels, int max_pixels) {
    ZARN_ASSERT(align > 0);
    const float w = (float) in.width, h = (float) in.height, a = (float) align;
    int wp = std::max(align, align * (int) round_away(w / a));
    int hp = std::max(align, align * (int) round_away(h / a));
    // The product is formed in 64 bits, since two large sides could overflow int.
    if ((int64_t) wp * hp > max_pixels) {
        const float beta = std::sqrt(w * h / (float) max_pixels);
        // Rounding down keeps the area under the maximum. The lower limit of align prevents a zero
        // side on very thin images, and in that case the area may still exceed the maximum.
        wp = std::max(align, align * (int) std::floor(w / beta / a));
        hp = std::max(align, align * (int) std::floor(h / beta / a));
    } else if ((int64_t) wp * hp < min_pixels) {
        // Growing rounds up, so that the alignment step does not drop the area below the minimum
        // again.
        const float beta = std::sqrt((float) min_pixels / (w * h));
        wp = align * (int) std::ceil(w * beta / a);
        hp = align * (int) std::ceil(h * beta / a);
    }
    return { wp, hp };
}

// ---------------------------------------------------------------------------------------------
// llava-uhd family

int mtmd_image_preprocessor_llava_uhd::ensure_divide(int length, int m) {
    // Rounds to the nearest multiple of m but not below m itself: with m = 14, 45 becomes 42 and 3
    // becomes 14.
    return std::max(m, (int) (round_away((float) length / (float) m) * (float) m));
}

// Scales to an area of about S * S while keeping the ratio, then aligns both sides to A. Smaller
// images are only aligned, unless upscale is set. With S = 448 and A = 14, 1000x500 gives 632x316
// and then 630x322. Alignment can push the area slightly over S * S.
clip_image_size mtmd_image_preprocessor_llava_uhd::get_best_resize(clip_image_size size, int S, int A, bool upscale) {
    int w = size.width, h = size.height;
    if ((int64_t) w * h > (int64_t) S * S || upscale) {
        const float r = (float) w / (float) h;
        h             = (int) ((float) S / std::sqrt(r));
        w             = (int) (r * (float) h);
    }
    return { ensure_divide(w, A), ensure_divide(h, A) };
}

// Sizes a single grid cell with get_best_resize() and multiplies back by the grid. The refined
// image therefore divides evenly into cells whose sides are multiples of A. For 1000x500, grid
// 2x1, S = 448 and A = 14, the cell 500x500 becomes 448x448 and the refined size 896x448.
clip_image_size mtmd_image_preprocessor_llava_uhd::get_refine_size(clip_image_size size, clip_image_size grid, int S, int A,
                                                                  bool upscale) {
    const int rw = ensure_divide(size.width, grid.width);
    const int rh = ensure_divide(size.height, grid.height);
    const clip_image_size s = get_best_resize({ rw / grid.width, rh / grid.height }, S, A, upscale);
    return { s.width * grid.width, s.height * grid.height };
}

// Chooses columns and rows for about `multiple` slices by trying the factor pairs of multiple - 1,
// multiple and multiple + 1. For multiple = 3 and an aspect ratio of 2, the candidates hold 2, 3
// or 4 cells and 2x1 matches exactly.
clip_image_size mtmd_image_preprocessor_llava_uhd::get_best_grid(int max_slice, int multiple, float log_ratio) {
    std::vector<int> counts;
    for (int n : { multiple - 1, multiple, multiple + 1 }) {
        // A single slice would only repeat the overview, so 1 is dropped. When multiple is 1, the
        // count 0 passes this test but yields no factor pairs, leaving the pairs of 2.
        if (n == 1 || n > max_slice) {
            continue;
        }
        counts.push_back(n);
    }
    std::vector<clip_image_size> grids;
    for (int n : counts) {
        for (int m = 1; m <= n; m++) {
            if (n % m == 0) {
                grids.push_back({ m, n / m });
            }
        }
    }
    clip_image_size best{ 1, 1 };
    float           best_err = INFINITY;
    for (const clip_image_size & g : grids) {
        // Comparing logarithms treats wide and tall deviations alike: ratios 2 and 1/2 are equally
        // far from 1. The strict comparison below keeps the earlier grid on a tie.
        const float err = (float) std::fabs((double) log_ratio - std::log((double) g.width / (double) g.height));
        if (err < best_err) {
            best     = g;
            best_err = err;
        }
    }
    return best;
}

// Prefers the candidate that preserves the most image pixels, then the one with the least unused
// area. For 1024x512, candidate 896x448 keeps 401408 pixels with no waste, while 448x896 keeps
// only 448x224 = 100352.
clip_image_size mtmd_image_preprocessor_llava_uhd::select_best_resolution(clip_image_size size,
                                                                         const std::vector<clip_image_size> & candidates) {
    clip_image_size best{};
    int64_t         best_eff = 0, best_waste = INT32_MAX;
    const int W = size.width, H = size.height;
    for (const clip_image_size & c : candidates) {
        const float   scale = std::min((float) c.width / (float) W, (float) c.height / (float) H);
        // Capped at the original area because enlarging adds no detail. Beyond that point larger
        // candidates tie, and the waste comparison favours the smaller one.
        const int64_t eff   = std::min((int64_t) (int) ((float) W * scale) * (int) ((float) H * scale), (int64_t) W * H);
        const int64_t waste = (int64_t) c.width * c.height - eff;
        CLIP_LOG_DBG("%s: candidate: %d x %d, target: %d x %d, wasted: %d, effective: %d\n", "select_best_resolution",
                     c.width, c.height, (int) ((float) W * scale), (int) ((float) H * scale), (int) waste, (int) eff);
        if (eff > best_eff || (eff == best_eff && waste < best_waste)) {
            best       = c;
            best_eff   = eff;
            best_waste = waste;
        }
    }
    return best;
}

// Truncation keeps both sides within the box apart from float error. No alignment is applied here.
clip_image_size mtmd_image_preprocessor_llava_uhd::resize_maintain_aspect_ratio(clip_image_size size, clip_image_size box) {
    const float scale = std::min((float) box.width / (float) size.width, (float) box.height / (float) size.height);
    return { (int) ((float) size.width * scale), (int) ((float) size.height * scale) };
}

// Plans the cutting without touching pixels, in one of three ways: overview only for images within
// S x S, a fixed candidate resolution when the model lists some, or a grid derived from area and
// aspect ratio. slice_image() later carries the plan out.
mtmd_image_preprocessor_llava_uhd::slice_instructions
mtmd_image_preprocessor_llava_uhd::get_slice_instructions(const clip_image_size & size) {
    slice_instructions r;
    const int S = hparams.image_size, A = hparams.patch_size * hparams.n_merge;
    const int W = size.width, H = size.height;
    // Both sides must fit. A long, thin image goes on to slicing even if its area is below S * S.
    // The empty slice list is what tells slice_image() to stop after the overview.
    if (W <= S && H <= S) {
        r.overview_size = { S, S };
        return r;
    }
    if (!hparams.image_res_candidates.empty()) {
        CLIP_LOG_DBG("%s: using pinpoints for slicing\n", "get_slice_instructions");
        const clip_image_size best = select_best_resolution(size, hparams.image_res_candidates);
        r.overview_size = { S, S };
        r.refined_size  = best;
        // Slices are listed row by row, left to right, which fixes their order in the output. The
        // min trims cells at the right and bottom so that crop() stays inside the refined image.
        for (int y = 0; y < best.height; y += S) {
            for (int x = 0; x < best.width; x += S) {
                r.slices.push_back({ x, y, { std::min(S, best.width - x), std::min(S, best.height - y) } });
            }
        }
        r.grid_size = { best.width / S, best.height / S };
        return r;
    }
    r.overview_size = get_best_resize(size, S, A, false);
    const float log_ratio = std::log((float) W / (float) H);
    // Estimates how many S x S squares the image covers, capped at 9. For 1000x500 and S = 448,
    // 500000 / 200704 = 2.49 rounds up to 3.
    const int   multiple  = std::min((int) std::ceil((float) W * (float) H / (float) (S * S)), 9);
    const clip_image_size grid = get_best_grid(9, multiple, log_ratio);
    r.refined_size = get_refine_size(size, grid, S, A, true);
    r.grid_size    = grid;
    // The division leaves no remainder, because get_refine_size() built the refined size as cell
    // size times grid.
    const int sw = r.refined_size.width / grid.width, sh = r.refined_size.height / grid.height;
    if (sw >= 1 && sh >= 1 && grid.width >= 1 && grid.height >= 1) {
        for (int row = 0; row < grid.height; row++) {
            const int y = row * sh;
            if (y >= r.refined_size.height) {
                break;
            }
            for (int col = 0; col < grid.width; col++) {
                const int x = col * sw;
                if (x >= r.refined_size.width) {
                    break;
                }
                r.slices.push_back({ x, y, { sw, sh } });
            }
        }
    }
    CLIP_LOG_DBG("%s: original size: %d x %d, overview size: %d x %d, refined size: %d x %d, grid size: %d x %d\n",
                 "get_slice_instructions", W, H, r.overview_size.width, r.overview_size.height, r.refined_size.width,
                 r.refined_size.height, grid.width, grid.height);
    return r;
}

mtmd_image_preprocessor_llava_uhd::slice_output
mtmd_image_preprocessor_llava_uhd::slice_image(const clip_image_u8 & img, const slice_instructions & inst) const {
    slice_output out;
    // The overview is made from the original image, not from the refined one, and has its own
    // algorithm and padding settings.
    img_tool::resize(img, out.overview, inst.overview_size, hparams.overview_resize_algo, hparams.overview_pad_style,
                     hparams.overview_pad_color);
    // Returns before the second resize, which would be wasted work; refined_size is not set on the
    // overview-only paths.
    if (inst.slices.empty()) {
        return out;
    }
    clip_image_u8 refined;
    img_tool::resize(img, refined, inst.refined_size, hparams.refined_resize_algo, hparams.refined_pad_style,
                     hparams.refined_pad_color);
    for (const slice_coordinates & s : inst.slices) {
        clip_image_u8 piece;
        // Slices are cut from the refined image, so the planned coordinates are in its pixel space
        // and not in that of the input.
        img_tool::crop(refined, piece, s.x, s.y, s.size.width, s.size.height);
        out.slices.push_back(std::move(piece));
    }
    return out;
}

// Runs the plan, the cutting and the conversion in that order. get_slice_instructions() is where
// derived preprocessors substitute their own plan.
mtmd_image_preproc_out mtmd_image_preprocessor_llava_uhd::preprocess(const clip_image_u8 & img) {
    const slice_instructions inst = get_slice_instructions(img.get_size());
    const slice_output       so   = slice_image(img, inst);
    mtmd_image_preproc_out   out;
    out.append_overview(hparams, so.overview, true);
    out.append(hparams, so.slices, true);
    out.grid_x = inst.grid_size.width;
    out.grid_y = inst.grid_size.height;
    return out;
}

// Adds one case ahead of the base plan: with n_merge of 2, an image whose area fits in S * S is
// scaled to about that area and not sliced. With S = 448, 400x500 has 200000 of 200704 pixels and
// takes this path, whereas the base plan would slice it because 500 exceeds 448.
mtmd_image_preprocessor_llava_uhd::slice_instructions
mtmd_image_preprocessor_minicpmv::get_slice_instructions(const clip_image_size & size) {
    const int S = hparams.image_size, A = hparams.patch_size * hparams.n_merge;
    if (hparams.n_merge == 2 && (float) size.width * (float) size.height / (float) (S * S) <= 1.0f) {
        slice_instructions r;
        r.overview_size = get_best_resize(size, S, A, true);
        return r;
    }
    return mtmd_image_preprocessor_llava_uhd::get_slice_instructions(size);
}

// Lists the grids with 2 to 10 cells, 26 in total, sorted by cell count. The stable sort keeps
// narrower grids first within equal counts, and find_closest_aspect_ratio() depends on this order
// for ties.
std::vector<clip_image_size> mtmd_image_preprocessor_lfm2::get_target_ratios() {
    std::vector<clip_image_size> r;
    for (int w = 1; w <= 10; w++) {
        for (int h = 1; h <= 10; h++) {
            if (w * h >= 2 && w * h <= 10) {
                r.push_back({ w, h });
            }
        }
    }
    std::stable_sort(r.begin(), r.end(),
                     [](const clip_image_size & a, const clip_image_size & b) { return a.width * a.height < b.width * b.height; });
    return r;
}

clip_image_size mtmd_image_preprocessor_lfm2::find_closest_aspect_ratio(float ratio, const std::vector<clip_image_size> & ratios,
                                                                      int W, int H) {
    clip_image_size best{ 1, 1 };
    float           best_diff = FLT_MAX;
    for (const clip_image_size & g : ratios) {
        const float diff = std::fabs(ratio - (float) g.width / (float) g.height);
        if (diff < best_diff) {
            best      = g;
            // Equal ratios such as 2x2 and 3x3 are decided by image area: the later, larger grid
            // wins if the image covers more than half of its pixels. For 3x3 the threshold is 9 *
            // 512 * 512 / 2 = 1179648, so 2000x2000 moves up to 3x3 while 1025x1025 stays at 2x2.
            best_diff = diff;
        } else if (diff == best_diff && (double) g.width * g.height * 512 * 512 * 0.5 < (double) W * H) {
            best = g;
        }
    }
    return best;
}

// The overview keeps roughly the input ratio within the pixel bounds. Slices are added only when a
// side exceeds 1024, and they are fixed 512x512 squares.
mtmd_image_preprocessor_llava_uhd::slice_instructions
mtmd_image_preprocessor_lfm2::get_slice_instructions(const clip_image_size & size) {
    slice_instructions r;
    const int A = hparams.patch_size * hparams.n_merge;
    r.overview_size = img_tool::calc_size_preserved_ratio(size, A, hparams.image_min_pixels, hparams.image_max_pixels);
    if (size.width <= 1024 && size.height <= 1024) {
        return r;
    }
    const clip_image_size g =
        find_closest_aspect_ratio((float) size.width / (float) size.height, get_target_ratios(), size.width, size.height);
    r.grid_size    = g;
    // The refined size follows the grid exactly, so the slices tile it without remainder. Any
    // difference from the image's own ratio is left to the refined resize settings.
    r.refined_size = { 512 * g.width, 512 * g.height };
    for (int row = 0; row < g.height; row++) {
        for (int col = 0; col < g.width; col++) {
            r.slices.push_back({ 512 * col, 512 * row, { 512, 512 } });
        }
    }
    return r;
}

// Scales the longest side to E, up or down, and rounds both sides up to multiples of S. With S =
// 512 and E = 2048, 1024x600 scales to 2048x1200, becomes 2048x1536 and is cut into a 4x3 grid.
// Small images are sliced too, unlike in the base plan.
mtmd_image_preproc_out mtmd_image_preprocessor_idefics3::preprocess(const clip_image_u8 & img) {
    const int S = hparams.image_size, E = hparams.image_longest_edge;
    if (S <= 0) {
        throw std::runtime_error("idefics3 preprocessing needs a positive image size");
    }
    const int W = img.nx, H = img.ny;
    slice_instructions inst;
    // For an empty image or a missing longest edge refined_size keeps its default, which also
    // avoids a division by zero. Slices are added below only if both sides are positive.
    if (W > 0 && H > 0 && E > 0) {
        const float s = (float) E / (float) std::max(W, H);
        inst.refined_size = { S * (int) std::ceil(s * (float) W / (float) S), S * (int) std::ceil(s * (float) H / (float) S) };
    }
    inst.overview_size = { S, S };
    inst.grid_size     = { (inst.refined_size.width + S - 1) / S, (inst.refined_size.height + S - 1) / S };
    if (inst.refined_size.width > 0 && inst.refined_size.height > 0) {
        for (int y = 0; y < inst.refined_size.height; y += S) {
            for (int x = 0; x < inst.refined_size.width; x += S) {
                inst.slices.push_back(
                    { x, y, { std::min(inst.refined_size.width - x, S), std::min(inst.refined_size.height - y, S) } });
            }
        }
    }
    const slice_output     so = slice_image(img, inst);
    mtmd_image_preproc_out out;
    out.append_overview(hparams, so.overview, true);
    out.append(hparams, so.slices, true);
    out.grid_x = inst.grid_size.width;
    out.grid_y = inst.grid_size.height;
    return out;
}

// Follows the base plan but insists on candidates, because without them that plan would fall back
// to a computed grid. An image within S x S still yields just the overview.
mtmd_image_preproc_out mtmd_image_preprocessor_internvl::preprocess(const clip_image_u8 & img) {
    if (hparams.image_res_candidates.empty()) {
        throw std::runtime_error("internvl preprocessing needs resolution candidates (clip.vision.preproc_min_tiles >= 1)");
    }
    const slice_instructions inst = mtmd_image_preprocessor_llava_uhd::get_slice_instructions(img.get_size());
    const slice_output       so   = slice_image(img, inst);
    mtmd_image_preproc_out   out;
    out.append(hparams, so.slices, true);
    out.append_overview(hparams, so.overview, true);
    out.grid_x = inst.grid_size.width;
    out.grid_y = inst.grid_size.height;
    return out;
}

// Reuses the base result and only sets newline flags: the overview carries the flag when it stands
// alone, otherwise each tile does and the overview does not.
mtmd_image_preproc_out mtmd_image_preprocessor_granite::preprocess(const clip_image_u8 & img) {
    mtmd_image_preproc_out out = mtmd_image_preprocessor_llava_uhd::preprocess(img);
    if (out.entries.empty()) {
        out.overview.add_image_newline = true;
    } else {
        out.overview.add_image_newline = false;
        for (clip_image_f32 & e : out.entries) {
            e.add_image_newline = true;
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Single-image preprocessors

namespace {

// Common tail of the one-image preprocessors: resize to the target, normalise, and store the
// result as the sole entry. The overview and grid fields keep their defaults.
mtmd_image_preproc_out single(const clip_hparams & h, const clip_image_u8 & img, clip_image_size target,
                              const uint8_t * pad_color) {
    clip_image_u8 resized;
    img_tool::resize(img, resized, target, h.image_resize_algo, h.image_pad_style, pad_color);
    mtmd_image_preproc_out out;
    out.append(h, resized, true);
    return out;
}

} // namespace

// The target is a square, so image_pad_style decides whether other shapes are stretched or padded.
mtmd_image_preproc_out mtmd_image_preprocessor_fixed_size::preprocess(const clip_image_u8 & img) {
    return single(hparams, img, { hparams.image_size, hparams.image_size }, hparams.image_pad_color);
}

mtmd_image_preproc_out mtmd_image_preprocessor_dyn_size::preprocess(const clip_image_u8 & img) {
    // Both bounds are needed before the size calculation, which divides by the maximum and scales
    // towards the minimum.
    if (hparams.image_min_pixels <= 0 || hparams.image_max_pixels <= 0) {
        throw std::runtime_error("dynamic-size preprocessing needs positive pixel bounds");
    }
    const clip_image_size t = img_tool::calc_size_preserved_ratio(img.get_size(), hparams.patch_size * hparams.n_merge,
                                                                  hparams.image_min_pixels, hparams.image_max_pixels);
    return single(hparams, img, t, hparams.image_pad_color);
}

mtmd_image_preproc_out mtmd_image_preprocessor_longest_edge::preprocess(const clip_image_u8 & img) {
    const int L = hparams.image_longest_edge;
    // n_merge of 0 means no merging here and counts as 1; otherwise the alignment would be 0 and
    // the divisions below would fail.
    const int a = hparams.patch_size * (hparams.n_merge == 0 ? 1 : hparams.n_merge);
    if (L <= 0 || a <= 0) {
        throw std::runtime_error("longest-edge preprocessing needs a positive longest edge and alignment");
    }
    clip_image_size t{};
    if (img.nx > 0 && img.ny > 0) {
        // The smaller ratio brings the longer side to L, enlarging small images as well. With L =
        // 1024 and alignment 32, 2048x1000 has s = 0.5 and becomes 1024 by 500, then 1024x512
        // after rounding up.
        const float s = std::min((float) L / (float) img.ny, (float) L / (float) img.nx);
        t = { a * (int) std::ceil(s * (float) img.nx / (float) a), a * (int) std::ceil(s * (float) img.ny / (float) a) };
    }
    return single(hparams, img, t, hparams.image_pad_color);
}

mtmd_image_preproc_out mtmd_image_preprocessor_youtuvl::preprocess(const clip_image_u8 & img) {
    const int p = hparams.patch_size, a = p * hparams.n_merge;
    // The budget counts patches, not pixels. Without a positive pixel maximum it is 256 patches.
    const int budget = hparams.image_max_pixels < 1 ? 256 : hparams.image_max_pixels / (p * p);
    float     f      = 1.0f;
    clip_image_size cand{};
    // Shrinks in steps of 0.02 until the aligned size fits the patch budget. With p = 16,
    // alignment 32 and a budget of 256, 320x320 needs 20 * 20 = 400 patches, and the search ends
    // at 256x256 with 16 * 16 = 256.
    while (true) {
        cand = { std::max(a, a * (int) std::ceil((float) img.nx * f / (float) a)),
                 std::max(a, a * (int) std::ceil((float) img.ny * f / (float) a)) };
        f -= 0.02f;
        // The test on f guarantees an end: sides do not go below one alignment unit, so a very
        // small budget might not be met at all. In that case the last candidate is used as it is.
        if ((int64_t) (cand.width / p) * (cand.height / p) <= budget || !(f > 0.0f)) {
            break;
        }
    }
    // The padding colour is fixed to black here; the configured image_pad_color is not consulted.
    const uint8_t black[3] = { 0, 0, 0 };
    return single(hparams, img, cand, black);
}

// ---------------------------------------------------------------------------------------------
// Tiling preprocessors

mtmd_image_preproc_out mtmd_image_preprocessor_deepseekocr::preprocess(const clip_image_u8 & img) {
    // Produces a padded global view of B x B plus, for larger images, a grid of T x T tiles. The
    // global view is made first, since it is returned in both cases.
    const int T = tile_size, B = base_size, W = img.nx, H = img.ny;
    mtmd_image_preproc_out out;
    const uint8_t grey[3] = { 127, 127, 127 };
    clip_image_u8 global;
    img_tool::resize(img, global, { B, B }, RESIZE_ALGO_BICUBIC_PILLOW, PAD_STYLE_CENTER_ROUND, grey);
    out.append_overview(hparams, global, true);
    out.overview.is_overview = true;
    // An image that fits in one tile gets no local tiles, and the grid fields keep their defaults.
    if (W <= T && H <= T) {
        CLIP_LOG_DBG("%s: grid size: %d x %d (%d tiles) + global view\n", "preprocess", 0, 0, 0);
        return out;
    }
    std::vector<clip_image_size> ratios;
    for (int w = 1; w <= max_tiles; w++) {
        for (int h = 1; h <= max_tiles; h++) {
            if (w * h >= min_tiles && w * h <= max_tiles) {
                ratios.push_back({ w, h });
            }
        }
    }
    // Sorting by tile count makes smaller grids come first, which the tie rule below needs: a
    // later grid replaces an equal one only if the image is large enough.
    std::stable_sort(ratios.begin(), ratios.end(),
                     [](const clip_image_size & a, const clip_image_size & b) { return a.width * a.height < b.width * b.height; });
    clip_image_size best{ 1, 1 };
    float           best_diff = FLT_MAX;
    const float     ratio     = (float) W / (float) H;
    for (const clip_image_size & g : ratios) {
        const float diff = std::fabs(ratio - (float) g.width / (float) g.height);
        if (diff < best_diff) {
            best      = g;
            // On equal ratio the grid with more tiles is taken only when the image has more than
            // half the pixels that grid would hold, which avoids blowing up small images.
            best_diff = diff;
        } else if (diff == best_diff && (double) g.width * g.height * T * T * 0.5 < (double) W * H) {
            best = g;
        }
    }
    clip_image_u8 resampled;
    // Stretched to the full grid size without padding, so each tile is completely covered by image
    // content.
    img_tool::resize_pillow(img, resampled, best.width * T, best.height * T, false);
    // In this mode each row of tiles becomes one tall image, with the tiles stacked from left to
    // right as top to bottom. A 3x2 grid gives 2 entries of T x 3T, reported as grid 1x2. The
    // other mode gives 6 separate T x T entries and reports 3x2.
    if (is_v1) {
        for (int r = 0; r < best.height; r++) {
            clip_image_u8 strip;
            strip.set_size({ T, best.width * T });
            for (int c = 0; c < best.width; c++) {
                for (int y = 0; y < T; y++) {
                    for (int x = 0; x < T; x++) {
                        for (int ch = 0; ch < 3; ch++) {
                            strip.set(x, c * T + y, ch, resampled.get(c * T + x, r * T + y, ch));
                        }
                    }
                }
            }
            out.append(hparams, strip, true);
        }
        out.grid_x = 1;
        out.grid_y = best.height;
    } else {
        for (int r = 0; r < best.height; r++) {
            for (int c = 0; c < best.width; c++) {
                clip_image_u8 tile;
                img_tool::crop(resampled, tile, c * T, r * T, T, T);
                out.append(hparams, tile, true);
            }
        }
        out.grid_x = best.width;
        out.grid_y = best.height;
    }
    CLIP_LOG_DBG("%s: grid size: %d x %d (%d tiles) + global view\n", "preprocess", best.width, best.height,
                 best.width * best.height);
    return out;
}

// Returns the side of the square crop window, or 0 for no windows. Images longer than image_size
// use 504, except thin ones (ratio above 4) whose short side is below 504, which use that side.
// Smaller images get windows only above a ratio of 1.5.
int mtmd_image_preprocessor_step3vl::determine_window_size(const clip_hparams & h, int longer, int shorter) {
    const float ratio = (float) longer / (float) shorter;
    if (h.image_size < longer) {
        return ratio > 4.0f && shorter < 504 ? shorter : 504;
    }
    return ratio > 1.5f ? shorter : 0;
}

// Snaps a side to a multiple of the window, going up only if more than 0.2 of a window is left
// over. With d = 504, 1200 is 2.38 windows and becomes 1512, while 1100 is 2.18 and becomes 1008.
// Sides shorter than d are kept.
int mtmd_image_preprocessor_step3vl::calc_crop_extent(int n, int d) {
    const float q = (float) n / (float) d;
    if (q < 1.0f) {
        return n;
    }
    const float fl = std::floor(q);
    return d * ((q - fl) > 0.2f ? (int) fl + 1 : (int) fl);
}

// Start positions of windows of length d that cover n. For n = 1512 and d = 504 these are 0, 504
// and 1008; a length up to d gives the single position 0.
std::vector<int> mtmd_image_preprocessor_step3vl::calc_grid(int n, int d) {
    const int count = n <= d ? 1 : (int) std::ceil((float) (n - d) / (float) d + 1.0f);
    std::vector<int> pos;
    for (int i = 0; i < count; i++) {
        pos.push_back(i * d);
    }
    // The last window is pulled back to end at n and then overlaps its neighbour: for n = 1200 and
    // d = 504, the third start moves from 1008 to 696.
    if (pos.size() > 1 && pos.back() + d > n) {
        pos.back() = n - d;
    }
    return pos;
}

// Resizes and normalises in one step, interpolating float values so that no precision is lost to
// 8-bit rounding in between. Sampling uses pixel centres, unlike img_tool::resize_bilinear(),
// which aligns the corners.
clip_image_f32 mtmd_image_preprocessor_step3vl::img_u8_resize_bilinear_to_f32(const clip_image_u8 & src, int tw, int th,
                                                                             const float mean[3], const float std[3]) {
    clip_image_f32 out;
    if (tw == src.nx && th == src.ny) {
        out = clip_image_f32::from_u8(src);
        // Channels are interleaved, so i % 3 selects the matching mean and std.
        for (size_t i = 0; i < out.buf.size(); i++) {
            out.buf[i] = (out.buf[i] - mean[i % 3]) / std[i % 3];
        }
        return out;
    }
    out.nx = tw;
    out.ny = th;
    out.buf.assign((size_t) tw * th * 3, 0.0f);
    auto q = [&](int x, int y, int c) { return ((float) src.get(x, y, c) / 255.0f - mean[c]) / std[c]; };
    for (int i = 0; i < th; i++) {
        const float sy = (float) src.ny / (float) th * ((float) i + 0.5f) - 0.5f;
        const int   ty = (int) sy;
        const int   y0 = std::min(src.ny - 1, std::max(0, ty));
        const int   y1 = std::max(0, ty + 1 < src.ny ? ty + 1 : src.ny - 1);
        const float fy = sy - (float) ty;
        for (int j = 0; j < tw; j++) {
            const float sx = (float) src.nx / (float) tw * ((float) j + 0.5f) - 0.5f;
            const int   tx = (int) sx;
            const int   x0 = std::min(src.nx - 1, std::max(0, tx));
            const int   x1 = std::max(0, tx + 1 < src.nx ? tx + 1 : src.nx - 1);
            const float fx = sx - (float) tx;
            for (int c = 0; c < 3; c++) {
                const float top    = q(x0, y0, c) + fx * (q(x1, y0, c) - q(x0, y0, c));
                const float bottom = q(x0, y1, c) + fx * (q(x1, y1, c) - q(x0, y1, c));
                out.buf[((size_t) i * tw + j) * 3 + c] = top + fy * (bottom - top);
            }
        }
    }
    return out;
}

mtmd_image_preproc_out mtmd_image_preprocessor_step3vl::preprocess(const clip_image_u8 & img) {
    const int S = hparams.image_size;
    // prepare: very thin images go on a black square first, then the longest edge is capped
    clip_image_u8 prep = img;
    {
        const int   w = prep.nx, h = prep.ny;
        // The substitute ratio of 1 avoids dividing by zero and keeps an image without height out
        // of the padding branch.
        const float ar = h < 1 ? 1.0f : (float) w / (float) h;
        if (std::min(w, h) < 32 && (ar > 4.0f || ar < 0.25f)) {
            // The image goes to the top left corner of a square with its longer side, so 20x100
            // becomes 100x100. The rest of the function then sees a ratio of 1.
            const int     side = std::max(w, h);
            clip_image_u8 sq;
            sq.set_size({ side, side });
            for (int y = 0; y < h; y++) {
                for (int x = 0; x < w; x++) {
                    for (int c = 0; c < 3; c++) {
                        sq.set(x, y, c, prep.get(x, y, c));
                    }
                }
            }
            prep = std::move(sq);
        }
        // A missing longest-edge setting falls back to 3024. The cap only shrinks; smaller images
        // pass unchanged.
        const int L      = hparams.image_longest_edge > 0 ? hparams.image_longest_edge : 3024;
        const int longer = std::max(prep.nx, prep.ny);
        if (L < longer) {
            const float   k = (float) L / (float) longer;
            clip_image_u8 r;
            // The lower limit of 1 keeps the short side of a thin image from truncating to 0.
            img_tool::resize_bilinear(prep, r, std::max(1, (int) (k * (float) prep.nx)), std::max(1, (int) (k * (float) prep.ny)));
            prep = std::move(r);
        }
    }
    const int w = prep.nx, h = prep.ny;
    const int longer = std::max(w, h), shorter = std::min(w, h);
    const int d = determine_window_size(hparams, longer, shorter);

    mtmd_image_preproc_out out;
    // The overview is stretched to S x S regardless of ratio and already normalised here, so it is
    // assigned directly without append_overview().
    out.overview = img_u8_resize_bilinear_to_f32(prep, S, S, hparams.image_mean, hparams.image_std);
    if (d < 1) {
        return out;
    }
    // For 2000x400 with an image_size of 728, the ratio is 5 and d is 400. The extents remain
    // 2000x400, giving five windows in one row.
    const clip_image_size refined{ calc_crop_extent(w, d), calc_crop_extent(h, d) };
    const std::vector<int> xs = calc_grid(refined.width, d), ys = calc_grid(refined.height, d);
    clip_image_u8 ref;
    if (refined.width == w && refined.height == h) {
        ref = prep;
    } else {
        img_tool::resize_bilinear(prep, ref, refined.width, refined.height);
    }
    for (int y : ys) {
        for (int x : xs) {
            clip_image_u8 win;
            win.set_size({ d, d });
            for (int yy = 0; yy < d; yy++) {
                for (int xx = 0; xx < d; xx++) {
                    // A side shorter than d is not extended by calc_crop_extent(), so a window can
                    // reach past the image. Those pixels are skipped and keep the value they got
                    // from set_size().
                    if (x + xx < ref.nx && y + yy < ref.ny) {
                        for (int c = 0; c < 3; c++) {
                            win.set(xx, yy, c, ref.get(x + xx, y + yy, c));
                        }
                    }
                }
            }
            // Every window ends up at 504x504 whatever d was, so a 400-pixel window is enlarged.
            // Normalisation is part of this call, hence the direct push into entries.
            out.entries.push_back(img_u8_resize_bilinear_to_f32(win, 504, 504, hparams.image_mean, hparams.image_std));
        }
    }
    out.grid_x = (int) xs.size();
    out.grid_y = (int) ys.size();
    return out;
}

// Returns a new preprocessor owned by the caller. Two kinds share one class and differ only in the
// flag that selects stacked strips or separate tiles.
std::unique_ptr<mtmd_image_preprocessor> mtmd_image_preprocessor_make(mtmd_preproc_kind kind, const clip_hparams & h) {
    switch (kind) {
        case MTMD_PREPROC_FIXED_SIZE:   return std::make_unique<mtmd_image_preprocessor_fixed_size>(h);
        case MTMD_PREPROC_LLAVA_UHD:    return std::make_unique<mtmd_image_preprocessor_llava_uhd>(h);
        case MTMD_PREPROC_DYN_SIZE:     return std::make_unique<mtmd_image_preprocessor_dyn_size>(h);
        case MTMD_PREPROC_LONGEST_EDGE: return std::make_unique<mtmd_image_preprocessor_longest_edge>(h);
        case MTMD_PREPROC_YOUTUVL:      return std::make_unique<mtmd_image_preprocessor_youtuvl>(h);
        case MTMD_PREPROC_MINICPMV:     return std::make_unique<mtmd_image_preprocessor_minicpmv>(h);
        case MTMD_PREPROC_LFM2:         return std::make_unique<mtmd_image_preprocessor_lfm2>(h);
        case MTMD_PREPROC_IDEFICS3:     return std::make_unique<mtmd_image_preprocessor_idefics3>(h);
        case MTMD_PREPROC_INTERNVL:     return std::make_unique<mtmd_image_preprocessor_internvl>(h);
        case MTMD_PREPROC_GRANITE:      return std::make_unique<mtmd_image_preprocessor_granite>(h);
        case MTMD_PREPROC_DEEPSEEKOCR:  return std::make_unique<mtmd_image_preprocessor_deepseekocr>(h, true);
        case MTMD_PREPROC_DEEPSEEKOCR2: return std::make_unique<mtmd_image_preprocessor_deepseekocr>(h, false);
        case MTMD_PREPROC_STEP3VL:      return std::make_unique<mtmd_image_preprocessor_step3vl>(h);
    }
    // Reached only for a value outside the listed kinds, so callers have to be prepared for a null
    // result.
    return nullptr;
}
