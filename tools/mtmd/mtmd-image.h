/*
 * Turns an 8-bit image into the float inputs of a vision encoder behind one virtual call. A caller
 * picks an mtmd_preproc_kind, gets a preprocessor from the factory and calls preprocess, which
 * hands back an mtmd_image_preproc_out. In the llava_uhd family the work has two stages, a plan
 * made from the image size alone and then the cutting of the pixels by that plan, so a derived
 * type can replace either the plan or the whole of preprocess. The hyper-parameters are held by
 * reference, so they must outlive the preprocessor.
 */
#pragma once

// Image preprocessing: the resize, pad, crop and sizing helpers, and one preprocessor per projector
// family that turns an 8-bit image into the normalised encoder inputs (one image, or an overview plus
// a grid of slices). Preprocessors keep no state between calls; each call returns a fresh result.

#include "clip-impl.h"

#include <memory>

// The tokenizer tells a sliced result from a plain one by these fields: a positive grid or a
// non-empty overview means sliced. A sliced result then needs an overview, and any entries must
// number grid_x * grid_y, stored row by row, so in a grid with grid_x = 3 and grid_y = 2 the slice
// in the last column of the second row is entries[1 * 3 + 2] = entries[5]. A plain result leaves
// the grid at 0 and puts its images in entries.
struct mtmd_image_preproc_out {
    std::vector<clip_image_f32> entries;  // in encoding order
    clip_image_f32              overview; // 0 x 0 unless the preprocessor makes one
    int32_t                     grid_x = 0;
    int32_t                     grid_y = 0;

    void append(const clip_hparams & h, const clip_image_u8 & img, bool normalize);
    void append(const clip_hparams & h, const std::vector<clip_image_u8> & imgs, bool normalize);
    // For an image that is already in floats. The rvalue parameter makes the caller give it up, so
    // the pixel buffer can be moved instead of copied.
    void append(const clip_hparams & h, clip_image_f32 && img, bool normalize);
    void append_overview(const clip_hparams & h, const clip_image_u8 & img, bool normalize);
};

// (v - mean[c]) / std[c] of every pixel, in place.
void clip_image_normalize(const clip_hparams & h, clip_image_f32 & img);

namespace img_tool {

// dst gets the target size; pad styles other than PAD_STYLE_NONE keep the aspect ratio on a canvas of
// pad_color. An algorithm outside the enumeration throws "Unsupported resize algorithm".
void resize(const clip_image_u8 & src, clip_image_u8 & dst, clip_image_size target, resize_algo algo,
            pad_style pad = PAD_STYLE_NONE, const uint8_t pad_color[3] = nullptr);
void crop(const clip_image_u8 & src, clip_image_u8 & dst, int x, int y, int w, int h);
clip_image_size calc_size_preserved_ratio(clip_image_size in, int align, int min_pixels, int max_pixels);
void resize_bilinear(const clip_image_u8 & src, clip_image_u8 & dst, int target_width, int target_height);
void resize_bicubic(const clip_image_u8 & src, clip_image_u8 & dst, int target_width, int target_height);
void resize_pillow(const clip_image_u8 & src, clip_image_u8 & dst, int target_width, int target_height, bool lanczos);

} // namespace img_tool

struct mtmd_image_preprocessor {
    // A reference, not a copy: the object passed to the constructor has to stay alive for as long
    // as preprocess may be called.
    const clip_hparams & hparams;
    explicit mtmd_image_preprocessor(const clip_hparams & h) : hparams(h) {}
    // Virtual because the factory returns derived preprocessors through a unique_ptr to this base,
    // which deletes them by that type.
    virtual ~mtmd_image_preprocessor() = default;
    // Throws std::runtime_error when the image cannot be sized with these hyper-parameters.
    virtual mtmd_image_preproc_out preprocess(const clip_image_u8 & img) = 0;
};

struct mtmd_image_preprocessor_llava_uhd : mtmd_image_preprocessor {
    struct slice_coordinates {
        int32_t         x = 0;
        int32_t         y = 0;
        clip_image_size size;
    };
    // The slicing plan. It holds sizes and positions but no pixels, so it can be worked out before
    // any resizing is done.
    struct slice_instructions {
        clip_image_size                overview_size;
        clip_image_size                refined_size;
        clip_image_size                grid_size;
        std::vector<slice_coordinates> slices;
    };
    // The pixels cut by a plan, still 8-bit. Conversion to floats and normalisation remain to be
    // done, for which mtmd_image_preproc_out has append overloads taking clip_image_u8.
    struct slice_output {
        clip_image_u8              overview;
        std::vector<clip_image_u8> slices;
    };

    using mtmd_image_preprocessor::mtmd_image_preprocessor;
    mtmd_image_preproc_out preprocess(const clip_image_u8 & img) override;
    // The point of variation for the family: it sees only the image size, and a derived type that
    // overrides it can keep preprocess and slice_image unchanged.
    virtual slice_instructions get_slice_instructions(const clip_image_size & size);
    slice_output slice_image(const clip_image_u8 & img, const slice_instructions & inst) const;

    static int             ensure_divide(int length, int m);
    static clip_image_size get_best_resize(clip_image_size size, int S, int A, bool upscale);
    static clip_image_size get_refine_size(clip_image_size size, clip_image_size grid, int S, int A, bool upscale);
    static clip_image_size get_best_grid(int max_slice, int multiple, float log_ratio);
    static clip_image_size select_best_resolution(clip_image_size size, const std::vector<clip_image_size> & candidates);
    static clip_image_size resize_maintain_aspect_ratio(clip_image_size size, clip_image_size box);
};

// Changes the plan only; preprocess and slice_image are the inherited ones.
struct mtmd_image_preprocessor_minicpmv : mtmd_image_preprocessor_llava_uhd {
    using mtmd_image_preprocessor_llava_uhd::mtmd_image_preprocessor_llava_uhd;
    slice_instructions get_slice_instructions(const clip_image_size & size) override;
};

// Also changes the plan only. The list of candidate ratios and the choice among them are separate
// static functions, so either can be called without an instance.
struct mtmd_image_preprocessor_lfm2 : mtmd_image_preprocessor_llava_uhd {
    using mtmd_image_preprocessor_llava_uhd::mtmd_image_preprocessor_llava_uhd;
    slice_instructions get_slice_instructions(const clip_image_size & size) override;
    static std::vector<clip_image_size> get_target_ratios();
    static clip_image_size find_closest_aspect_ratio(float ratio, const std::vector<clip_image_size> & ratios, int W, int H);
};

// Replaces preprocess itself, as do the internvl, granite and step3vl types, while
// get_slice_instructions and slice_image stay inherited and callable from it.
struct mtmd_image_preprocessor_idefics3 : mtmd_image_preprocessor_llava_uhd {
    using mtmd_image_preprocessor_llava_uhd::mtmd_image_preprocessor_llava_uhd;
    mtmd_image_preproc_out preprocess(const clip_image_u8 & img) override;
};

struct mtmd_image_preprocessor_internvl : mtmd_image_preprocessor_llava_uhd {
    using mtmd_image_preprocessor_llava_uhd::mtmd_image_preprocessor_llava_uhd;
    mtmd_image_preproc_out preprocess(const clip_image_u8 & img) override;
};

struct mtmd_image_preprocessor_granite : mtmd_image_preprocessor_llava_uhd {
    using mtmd_image_preprocessor_llava_uhd::mtmd_image_preprocessor_llava_uhd;
    mtmd_image_preproc_out preprocess(const clip_image_u8 & img) override;
};

// Derives straight from the base, so it has no slicing plan or slice helpers to draw on.
struct mtmd_image_preprocessor_fixed_size : mtmd_image_preprocessor {
    using mtmd_image_preprocessor::mtmd_image_preprocessor;
    mtmd_image_preproc_out preprocess(const clip_image_u8 & img) override;
};

struct mtmd_image_preprocessor_dyn_size : mtmd_image_preprocessor {
    using mtmd_image_preprocessor::mtmd_image_preprocessor;
    mtmd_image_preproc_out preprocess(const clip_image_u8 & img) override;
};

struct mtmd_image_preprocessor_longest_edge : mtmd_image_preprocessor {
    using mtmd_image_preprocessor::mtmd_image_preprocessor;
    mtmd_image_preproc_out preprocess(const clip_image_u8 & img) override;
};

struct mtmd_image_preprocessor_youtuvl : mtmd_image_preprocessor {
    using mtmd_image_preprocessor::mtmd_image_preprocessor;
    mtmd_image_preproc_out preprocess(const clip_image_u8 & img) override;
};

// One type with a flag for two variants. The sizes and tile limits are copied from the
// hyper-parameters at construction, so later changes to those do not reach these fields, although
// the inherited hparams reference would show them.
struct mtmd_image_preprocessor_deepseekocr : mtmd_image_preprocessor {
    bool is_v1;
    int  base_size, tile_size, min_tiles, max_tiles;
    mtmd_image_preprocessor_deepseekocr(const clip_hparams & h, bool v1)
        : mtmd_image_preprocessor(h), is_v1(v1), base_size(h.image_size), tile_size(h.tile_size),
          min_tiles(h.preproc_min_tiles), max_tiles(h.preproc_max_tiles) {}
    mtmd_image_preproc_out preprocess(const clip_image_u8 & img) override;
};

struct mtmd_image_preprocessor_step3vl : mtmd_image_preprocessor_llava_uhd {
    using mtmd_image_preprocessor_llava_uhd::mtmd_image_preprocessor_llava_uhd;
    mtmd_image_preproc_out preprocess(const clip_image_u8 & img) override;
    static int  determine_window_size(const clip_hparams & h, int longer, int shorter);
    static int  calc_crop_extent(int n, int d);
    static std::vector<int> calc_grid(int n, int d);
    // Takes the mean and std along with the target size and returns floats, unlike the img_tool
    // resize functions, whose results stay 8-bit.
    static clip_image_f32 img_u8_resize_bilinear_to_f32(const clip_image_u8 & src, int tw, int th, const float mean[3],
                                                        const float std[3]);
};

// The preprocessor kinds, for the multimodal context's choice per projector type.
enum mtmd_preproc_kind {
    MTMD_PREPROC_FIXED_SIZE,
    MTMD_PREPROC_LLAVA_UHD,
    MTMD_PREPROC_DYN_SIZE,
    MTMD_PREPROC_LONGEST_EDGE,
    MTMD_PREPROC_YOUTUVL,
    MTMD_PREPROC_MINICPMV,
    MTMD_PREPROC_LFM2,
    MTMD_PREPROC_IDEFICS3,
    MTMD_PREPROC_INTERNVL,
    MTMD_PREPROC_GRANITE,
    MTMD_PREPROC_DEEPSEEKOCR,
    MTMD_PREPROC_DEEPSEEKOCR2,
    MTMD_PREPROC_STEP3VL,
};

// The caller owns the result, which mtmd_context keeps in image_preproc. Since the base class
// stores h by reference, a temporary must not be passed here.
std::unique_ptr<mtmd_image_preprocessor> mtmd_image_preprocessor_make(mtmd_preproc_kind kind, const clip_hparams & h);
