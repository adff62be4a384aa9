// Convolution, patch unfolding, pooling, padding, resampling and window constructors.

#include "fixtures/ops-constructors.h"

using namespace ops_test;

namespace {

// The inner quotes belong to the expected text: the conditions in this test are compared as source
// text, and there the message is a string literal joined to the check with &&, quotes included.
const char * k_too_small = "\"b too small compared to a\"";

// Parentheses must come with the argument, since nothing is added around it: too_small("(OW > 0)")
// gives (OW > 0) && "b too small compared to a". A condition that itself contains || needs them to
// read as one operand, as in "(!is_2D || OH > 0)".
std::string too_small(const char * cond) { return std::string(cond) + " && " + k_too_small; }

// Re-strides a packed [W, H, C, N] tensor into channels-last order.
zarn_tensor * channels_last(zarn_tensor * t) {
    // Type size is the byte step between neighbouring elements for plain types; for a
    // block-quantized type it is the size of a whole block.
    const size_t ts = zarn_type_size(t->type);
    // Channels become the innermost dimension. The strides are then built outwards in the order C,
    // W, H, N, so the assignments can't be reordered: each later one reads a stride set just
    // before it. Sizes in ne stay as they were and no data is moved. For f32 [20, 20, 8, 2] the
    // result is nb[2] = 4, nb[0] = 8*4 = 32, nb[1] = 20*32 = 640 and nb[3] = 20*640 = 12800.
    t->nb[2] = ts;
    t->nb[0] = t->ne[2] * ts;
    t->nb[1] = t->ne[0] * t->nb[0];
    t->nb[3] = t->ne[1] * t->nb[1];
    return t;
}

// An entry holds a title, a builder that records the sources in s and returns the node, then the
// expected operation, type and sizes, a flag that is true just for the in-place entry of the
// window table, and pairs of parameter slot and value. Slots expected to hold 0 are left out of
// the pairs: the first entry passes 1, 0, 0, 0, 1, 0, false and lists slots 0 and 4. The builder
// must fill s before making the node, because it passes s[0] and s[1] on.
const node_case k_unfold_cases[] = {
    { "1-D patches: [K*IC, OL, N]",
      [](zarn_context * ctx, srcs_t & s) {
          // Kernel width 3 times 4 channels gives columns of 12 values, and 10 - 3 + 1 = 8
          // positions fit without padding. The batch of 5 moves to ne[2].
          s = { mk(ctx, ZARN_TYPE_F32, { 3, 4 }, "k"), mk(ctx, ZARN_TYPE_F32, { 10, 4, 5 }, "x") };
          // The last argument picks the patch type, so f32 data yields an f16 node here. The false
          // before it selects the 1-D form, in which the second stride, padding and dilation are
          // passed as 0.
          return zarn_im2col(ctx, s[0], s[1], 1, 0, 0, 0, 1, 0, false, ZARN_TYPE_F16); },
      ZARN_OP_IM2COL, ZARN_TYPE_F16, { 12, 8, 5, 1 }, false, { { 0, 1 }, { 4, 1 } } },
    { "2-D patches with half padding",
      [](zarn_context * ctx, srcs_t & s) {
          // A column holds 3*3*8 = 72 values, and padding 1 keeps (32 + 2 - 2 - 1)/1 + 1 = 32
          // positions per axis. The 16 kernels leave no trace in the sizes, as unfolding depends
          // on a kernel's shape and not on how many there are.
          s = { mk(ctx, ZARN_TYPE_F16, { 3, 3, 8, 16 }, "k"), mk(ctx, ZARN_TYPE_F32, { 32, 32, 8, 2 }, "x") };
          return zarn_im2col(ctx, s[0], s[1], 1, 1, 1, 1, 1, 1, true, ZARN_TYPE_F32); },
      ZARN_OP_IM2COL, ZARN_TYPE_F32, { 72, 32, 32, 2 }, false,
      { { 0, 1 }, { 1, 1 }, { 2, 1 }, { 3, 1 }, { 4, 1 }, { 5, 1 }, { 6, 1 } } },
    { "stride 2 with padding 1 gives 5 of 10; dilation 2 gives 6 of 10",
      [](zarn_context * ctx, srcs_t & s) {
          // Both axes start at 10 but use different settings, so swapped axes would show. Width:
          // (10 + 2 - 2 - 1)/2 + 1 = 4 + 1 = 5, with the division dropping the remainder. Height:
          // (10 - 2*2 - 1)/1 + 1 = 6. Columns hold 3*3*2 = 18 values.
          s = { mk(ctx, ZARN_TYPE_F32, { 3, 3, 2, 4 }, "k"), mk(ctx, ZARN_TYPE_F32, { 10, 10, 2 }, "x") };
          // Arguments come in pairs of width then height: strides 2 and 1, paddings 1 and 0,
          // dilations 1 and 2. They fill slots 0 to 5 in that order, and slot 6 records the 2-D
          // form.
          return zarn_im2col(ctx, s[0], s[1], 2, 1, 1, 0, 1, 2, true, ZARN_TYPE_F16); },
      ZARN_OP_IM2COL, ZARN_TYPE_F16, { 18, 5, 6, 1 }, false,
      { { 0, 2 }, { 1, 1 }, { 2, 1 }, { 4, 1 }, { 5, 2 }, { 6, 1 } } },
    { "patch gradient takes the given sizes",
      [](zarn_context * ctx, srcs_t & s) {
          // The gradient has the sizes of the f16 patches in the entry above, [18, 5, 6], and the
          // same settings, so the two entries should be changed together.
          s = { mk(ctx, ZARN_TYPE_F32, { 3, 3, 2, 4 }, "k"), mk(ctx, ZARN_TYPE_F32, { 18, 5, 6 }, "dy") };
          // Sizes have to be handed in because the patches don't determine them: with stride 2 and
          // padding 1 an input 9 wide gives (9 + 2 - 2 - 1)/2 + 1 = 5 columns, just as one 10 wide
          // does.
          int64_t ne[4] = { 10, 10, 2, 1 };
          return zarn_im2col_back(ctx, s[0], s[1], ne, 2, 1, 1, 0, 1, 2, true); },
      ZARN_OP_IM2COL_BACK, ZARN_TYPE_F32, { 10, 10, 2, 1 }, false,
      { { 0, 2 }, { 1, 1 }, { 2, 1 }, { 4, 1 }, { 5, 2 }, { 6, 1 } } },
    { "3-D patches: [IC*KD*KH*KW, OW, OH, N*OD]",
      [](zarn_context * ctx, srcs_t & s) {
          // Channels share the last dimension with the kernels and with the batch, so the channel
          // count 4 is passed separately. The input's 8 planes are 4 channels times 2 volumes,
          // columns hold 4*3*3*3 = 108 values, and the last size is 2 volumes times 8 depth
          // positions = 16.
          s = { mk(ctx, ZARN_TYPE_F32, { 3, 3, 3, 32 }, "k"), mk(ctx, ZARN_TYPE_F32, { 16, 16, 8, 8 }, "x") };
          // The channel count comes first among the arguments but is stored last, in slot 9, after
          // the three strides, paddings and dilations in slots 0 to 8.
          return zarn_im2col_3d(ctx, s[0], s[1], 4, 1, 1, 1, 1, 1, 1, 1, 1, 1, ZARN_TYPE_F16); },
      ZARN_OP_IM2COL_3D, ZARN_TYPE_F16, { 108, 16, 16, 16 }, false,
      { { 0, 1 }, { 1, 1 }, { 2, 1 }, { 3, 1 }, { 4, 1 }, { 5, 1 }, { 6, 1 }, { 7, 1 }, { 8, 1 }, { 9, 4 } } },
    { "columns folded back: K = 3, (5 - 1)*2 + 3 = 11",
      [](zarn_context * ctx, srcs_t & s) { s = { mk(ctx, ZARN_TYPE_F32, { 12, 5 }) }; return zarn_col2im_1d(ctx, s[0], 2, 4, 0); },
      ZARN_OP_COL2IM_1D, ZARN_TYPE_F32, { 11, 4, 1, 1 }, false, { { 0, 2 }, { 1, 4 } } },
    { "folding keeps bf16 and subtracts both paddings",
      [](zarn_context * ctx, srcs_t & s) { s = { mk(ctx, ZARN_TYPE_BF16, { 12, 5 }) }; return zarn_col2im_1d(ctx, s[0], 2, 4, 1); },
      ZARN_OP_COL2IM_1D, ZARN_TYPE_BF16, { 9, 4, 1, 1 }, false, { { 0, 2 }, { 1, 4 }, { 2, 1 } } },
};

// These constructors yield one convolution node instead of a chain of unfolding and matrix
// product. Result channels come from the kernel tensor, and which of its dimensions supplies them
// differs between the plain, depthwise and transposed forms.
const node_case k_direct_conv_cases[] = {
    { "direct 2-D convolution takes the input's type",
      [](zarn_context * ctx, srcs_t & s) {
          // Kernel ne[2] = 8 must equal the input's channels, while ne[3] = 16 becomes the
          // result's. Both tensors are f16 so that the expected f16 can't be mistaken for a fixed
          // f32 result.
          s = { mk(ctx, ZARN_TYPE_F16, { 3, 3, 8, 16 }, "k"), mk(ctx, ZARN_TYPE_F16, { 32, 32, 8, 2 }, "x") };
          return zarn_conv_2d_direct(ctx, s[0], s[1], 1, 1, 1, 1, 1, 1); },
      ZARN_OP_CONV_2D, ZARN_TYPE_F16, { 32, 32, 16, 2 }, false,
      { { 0, 1 }, { 1, 1 }, { 2, 1 }, { 3, 1 }, { 4, 1 }, { 5, 1 } } },
    { "direct depthwise convolution with stride 2",
      [](zarn_context * ctx, srcs_t & s) {
          // In the depthwise form kernel ne[2] is 1 and ne[3] matches the input's 8 channels,
          // which pass through unchanged. Each axis gives (20 + 2 - 2 - 1)/2 + 1 = 9 + 1 = 10.
          s = { mk(ctx, ZARN_TYPE_F32, { 3, 3, 1, 8 }, "k"), mk(ctx, ZARN_TYPE_F32, { 20, 20, 8, 2 }, "x") };
          return zarn_conv_2d_dw_direct(ctx, s[0], s[1], 2, 2, 1, 1, 1, 1); },
      ZARN_OP_CONV_2D_DW, ZARN_TYPE_F32, { 10, 10, 8, 2 }, false,
      { { 0, 2 }, { 1, 2 }, { 2, 1 }, { 3, 1 }, { 4, 1 }, { 5, 1 } } },
    { "direct 3-D convolution: oc*n volumes",
      [](zarn_context * ctx, srcs_t & s) {
          // The last dimensions are products: 24 = 3 input channels * 8 output channels for the
          // kernel and 6 = 3 channels * 2 volumes for the input. The result has 8*2 = 16 volumes
          // of 10 - 3 + 1 = 8 along each axis. An f16 kernel with f32 data gives an f32 node.
          s = { mk(ctx, ZARN_TYPE_F16, { 3, 3, 3, 24 }, "k"), mk(ctx, ZARN_TYPE_F32, { 10, 10, 10, 6 }, "x") };
          // The closing 3, 2, 8 are input channels, batch and output channels, kept in slots 9 to
          // 11. Zero paddings account for the missing slots 3 to 5.
          return zarn_conv_3d_direct(ctx, s[0], s[1], 1, 1, 1, 0, 0, 0, 1, 1, 1, 3, 2, 8); },
      ZARN_OP_CONV_3D, ZARN_TYPE_F32, { 8, 8, 8, 16 }, false,
      { { 0, 1 }, { 1, 1 }, { 2, 1 }, { 6, 1 }, { 7, 1 }, { 8, 1 }, { 9, 3 }, { 10, 2 }, { 11, 8 } } },
    { "transposed 1-D convolution: (10 - 1)*2 + 3",
      [](zarn_context * ctx, srcs_t & s) {
          // Transposed kernels put the output channels before the input channels: ne[1] = 4 goes
          // to the result and ne[2] = 6 has to match the input's ne[1].
          s = { mk(ctx, ZARN_TYPE_F16, { 3, 4, 6 }, "k"), mk(ctx, ZARN_TYPE_F32, { 10, 6 }, "x") };
          // Padding 0 and dilation 1 are the values the constructor accepts; two entries of the
          // abort table cover the refusal of others. Just the stride, in slot 0, changes the
          // length.
          return zarn_conv_transpose_1d(ctx, s[0], s[1], 2, 0, 1); },
      ZARN_OP_CONV_TRANSPOSE_1D, ZARN_TYPE_F32, { 21, 4, 1, 1 }, false, { { 0, 2 }, { 2, 1 } } },
    { "transposed 2-D convolution without padding",
      [](zarn_context * ctx, srcs_t & s) {
          // Kernel ne[3] = 6 matches the input's channels and ne[2] = 4 gives the result's, the
          // reverse of the direct 2-D form. Each axis grows to (5 - 1)*2 + 3 = 11, and the batch
          // of 2 stays.
          s = { mk(ctx, ZARN_TYPE_F16, { 3, 3, 4, 6 }, "k"), mk(ctx, ZARN_TYPE_F32, { 5, 5, 6, 2 }, "x") };
          return zarn_conv_transpose_2d_p0(ctx, s[0], s[1], 2); },
      ZARN_OP_CONV_TRANSPOSE_2D, ZARN_TYPE_F32, { 11, 11, 4, 2 }, false, { { 0, 2 } } },
};

// Slot 0 holds the pooling kind, 1 for average; entries using maximum omit the slot because its
// value is 0. Kernel, stride and padding follow.
const node_case k_pool_cases[] = {
    { "2-D pooling of [7, 5, 3] by 2",
      [](zarn_context * ctx, srcs_t & s) {
          // Partial windows are dropped: the width gives (7 - 2)/2 + 1 = 3.5, cut to 3, and the
          // height (5 - 2)/2 + 1 = 2.5, cut to 2. The third dimension is not pooled.
          s = { mk(ctx, ZARN_TYPE_F32, { 7, 5, 3 }) };
          return zarn_pool_2d(ctx, s[0], ZARN_OP_POOL_AVG, 2, 2, 2, 2, 0.0f, 0.0f); },
      ZARN_OP_POOL_2D, ZARN_TYPE_F32, { 3, 2, 3, 1 }, false, { { 0, 1 }, { 1, 2 }, { 2, 2 }, { 3, 2 }, { 4, 2 } } },
    { "fractional padding widens by (7 + 1 - 2)/2 + 1 and is stored as 0",
      [](zarn_context * ctx, srcs_t & s) {
          // Padding 0.5 counts on both sides and so adds one whole column, which makes 4 instead
          // of the 3 in the entry above.
          s = { mk(ctx, ZARN_TYPE_F32, { 7, 5, 3 }) };
          // Paddings are floats while the sizes are computed, but the slots keep their integer
          // part. After construction the extra column shows in ne[0] and not in slot 5.
          return zarn_pool_2d(ctx, s[0], ZARN_OP_POOL_MAX, 2, 2, 2, 2, 0.5f, 0.0f); },
      ZARN_OP_POOL_2D, ZARN_TYPE_F32, { 4, 2, 3, 1 }, false, { { 1, 2 }, { 2, 2 }, { 3, 2 }, { 4, 2 } } },
    { "1-D pooling of f16 data is f32",
      [](zarn_context * ctx, srcs_t & s) {
          // With kernel 2, stride 2 and padding 1 the length is (8 + 2 - 2)/2 + 1 = 5. The f16
          // source makes sure that f32 is the constructor's choice and not a copy of the input
          // type.
          s = { mk(ctx, ZARN_TYPE_F16, { 8, 3 }) };
          return zarn_pool_1d(ctx, s[0], ZARN_OP_POOL_MAX, 2, 2, 1); },
      ZARN_OP_POOL_1D, ZARN_TYPE_F32, { 5, 3, 1, 1 }, false, { { 1, 2 }, { 2, 2 }, { 3, 1 } } },
    { "pooling gradient takes the pool input's sizes",
      [](zarn_context * ctx, srcs_t & s) {
          // The gradient matches what the forward pool would give: (7 + 3 - 3)/2 + 1 = 4.5, cut to
          // 4, and (5 + 2 - 3)/2 + 1 = 3. The second source supplies the result's sizes but not
          // its type, which is f32 although x is f16.
          s = { mk(ctx, ZARN_TYPE_F32, { 4, 3, 3 }, "dy"), mk(ctx, ZARN_TYPE_F16, { 7, 5, 3 }, "x") };
          // Padding 1.5 is stored as 1 in slot 5, so the fraction is cut off and not rounded.
          return zarn_pool_2d_back(ctx, s[0], s[1], ZARN_OP_POOL_AVG, 3, 3, 2, 2, 1.5f, 1.0f); },
      ZARN_OP_POOL_2D_BACK, ZARN_TYPE_F32, { 7, 5, 3, 1 }, false,
      { { 0, 1 }, { 1, 3 }, { 2, 3 }, { 3, 2 }, { 4, 2 }, { 5, 1 }, { 6, 1 } } },
};

// Slot 0 packs the interpolation into its low byte and flags into the bits above. Nearest is 0, so
// an entry using it alone lists no slot.
const node_case k_resample_cases[] = {
    { "upscale by 2, bilinear with antialiasing",
      [](zarn_context * ctx, srcs_t & s) {
          // The factor applies to the first two dimensions, 4*2 = 8 and 3*2 = 6; the 2 channels
          // stay. The expected 513 is 512 for antialiasing plus 1 for bilinear.
          s = { mk(ctx, ZARN_TYPE_F32, { 4, 3, 2 }) };
          return zarn_upscale(ctx, s[0], 2, ZARN_SCALE_MODE_BILINEAR | ZARN_SCALE_FLAG_ANTIALIAS); },
      ZARN_OP_UPSCALE, ZARN_TYPE_F32, { 8, 6, 2, 1 }, false, { { 0, 513 } } },
    { "upscale to given 32-bit sizes",
      [](zarn_context * ctx, srcs_t & s) {
          // Targets need not be multiples of the source: 4 becomes 5 and 3 becomes 7.
          s = { mk(ctx, ZARN_TYPE_F32, { 4, 3, 2 }) };
          return zarn_upscale_ext(ctx, s[0], 5, 7, 2, 1, ZARN_SCALE_MODE_NEAREST); },
      ZARN_OP_UPSCALE, ZARN_TYPE_F32, { 5, 7, 2, 1 }, false, {} },
    { "interpolate keeps other flag bits for the backends",
      [](zarn_context * ctx, srcs_t & s) {
          // Here the third and fourth dimensions change as well, 2 to 3 and 1 to 2. The expected
          // 258 is 256 for the corner flag plus 2 for bicubic.
          s = { mk(ctx, ZARN_TYPE_F32, { 4, 3, 2 }) };
          return zarn_interpolate(ctx, s[0], 5, 7, 3, 2, ZARN_SCALE_MODE_BICUBIC | ZARN_SCALE_FLAG_ALIGN_CORNERS); },
      ZARN_OP_UPSCALE, ZARN_TYPE_F32, { 5, 7, 3, 2 }, false, { { 0, 258 } } },
};

// Slots 0 to 7 hold the amounts before and after each dimension in turn, and slot 8 the circular
// flag. The short forms take one amount per dimension and pad after the data, which is why their 1
// lands in slot 1. In the reflecting entry 3 is the largest amount a row of 4 allows, giving 3 + 4
// + 1 = 8. Rolling keeps the sizes and stores signed shifts.
const node_case k_pad_cases[] = {
    { "pad after the data",
      [](zarn_context * ctx, srcs_t & s) { s = { mk(ctx, ZARN_TYPE_F16, { 4, 2 }) }; return zarn_pad(ctx, s[0], 1, 0, 0, 0); },
      ZARN_OP_PAD, ZARN_TYPE_F16, { 5, 2, 1, 1 }, false, { { 1, 1 } } },
    { "circular pad differs in slot 8 only",
      [](zarn_context * ctx, srcs_t & s) { s = { mk(ctx, ZARN_TYPE_F16, { 4, 2 }) }; return zarn_pad_circular(ctx, s[0], 1, 0, 0, 0); },
      ZARN_OP_PAD, ZARN_TYPE_F16, { 5, 2, 1, 1 }, false, { { 1, 1 }, { 8, 1 } } },
    { "pad before and after in every dimension",
      [](zarn_context * ctx, srcs_t & s) {
          // Eight different amounts reveal any swapped pair: 4 + 1 + 2 = 7, 2 + 3 + 4 = 9, 3 + 5 +
          // 6 = 14 and 1 + 7 + 8 = 16.
          s = { mk(ctx, ZARN_TYPE_F32, { 4, 2, 3 }) };
          return zarn_pad_ext(ctx, s[0], 1, 2, 3, 4, 5, 6, 7, 8); },
      ZARN_OP_PAD, ZARN_TYPE_F32, { 7, 9, 14, 16 }, false,
      { { 0, 1 }, { 1, 2 }, { 2, 3 }, { 3, 4 }, { 4, 5 }, { 5, 6 }, { 6, 7 }, { 7, 8 } } },
    { "circular pad on both sides",
      [](zarn_context * ctx, srcs_t & s) {
          // Amounts at both ends of the argument list check that the flag in slot 8 doesn't
          // overwrite the last amount in slot 7, which turns the batch of 1 into 2.
          s = { mk(ctx, ZARN_TYPE_F32, { 4, 2, 3 }) };
          return zarn_pad_ext_circular(ctx, s[0], 1, 2, 0, 0, 0, 0, 0, 1); },
      ZARN_OP_PAD, ZARN_TYPE_F32, { 7, 2, 3, 2 }, false, { { 0, 1 }, { 1, 2 }, { 7, 1 }, { 8, 1 } } },
    { "reflecting pad of [4, 2] by 3 and 1",
      [](zarn_context * ctx, srcs_t & s) { s = { mk(ctx, ZARN_TYPE_F32, { 4, 2 }) }; return zarn_pad_reflect_1d(ctx, s[0], 3, 1); },
      ZARN_OP_PAD_REFLECT_1D, ZARN_TYPE_F32, { 8, 2, 1, 1 }, false, { { 0, 3 }, { 1, 1 } } },
    { "roll by shifts just inside each size",
      [](zarn_context * ctx, srcs_t & s) { s = { mk(ctx, ZARN_TYPE_F16, { 3, 4, 5, 6 }) }; return zarn_roll(ctx, s[0], -2, 3, 0, -5); },
      ZARN_OP_ROLL, ZARN_TYPE_F16, { 3, 4, 5, 6 }, false, { { 0, -2 }, { 1, 3 }, { 3, -5 } } },
};

// Images are padded up to a multiple of the window before being cut: 64 % 14 = 8, so 6 are added
// and 70/14 = 5 windows fit per axis, 25 in all. The slots hold the two counts and the window
// width. Going back, the image sizes must be given, since 5 windows per axis would also fit an
// image of 70. The 27 rows are the 2*14 - 1 possible offsets between two positions on a 14-sized
// axis; their result is f16 although the rows are f32.
const node_case k_window_cases[] = {
    { "64 x 64 image into 14 x 14 windows: 5 x 5 of them",
      [](zarn_context * ctx, srcs_t & s) { s = { mk(ctx, ZARN_TYPE_F32, { 768, 64, 64 }) }; return zarn_win_part(ctx, s[0], 14); },
      ZARN_OP_WIN_PART, ZARN_TYPE_F32, { 768, 14, 14, 25 }, false, { { 0, 5 }, { 1, 5 }, { 2, 14 } } },
    { "an image that fits the windows needs no padding",
      [](zarn_context * ctx, srcs_t & s) { s = { mk(ctx, ZARN_TYPE_F32, { 8, 28, 14 }) }; return zarn_win_part(ctx, s[0], 14); },
      ZARN_OP_WIN_PART, ZARN_TYPE_F32, { 8, 14, 14, 2 }, false, { { 0, 2 }, { 1, 1 }, { 2, 14 } } },
    { "windows back into the image",
      [](zarn_context * ctx, srcs_t & s) { s = { mk(ctx, ZARN_TYPE_F32, { 768, 14, 14, 25 }) }; return zarn_win_unpart(ctx, s[0], 64, 64, 14); },
      ZARN_OP_WIN_UNPART, ZARN_TYPE_F32, { 768, 64, 64, 1 }, false, { { 0, 14 } } },
    { "relative positions of a 14-sized axis from 27 rows",
      [](zarn_context * ctx, srcs_t & s) { s = { mk(ctx, ZARN_TYPE_F32, { 64, 27 }) }; return zarn_get_rel_pos(ctx, s[0], 14, 14); },
      ZARN_OP_GET_REL_POS, ZARN_TYPE_F16, { 64, 14, 14, 1 }, false, {} },
    { "relative-position terms added to scores",
      [](zarn_context * ctx, srcs_t & s) {
          // The sizes are tied together: 196 = 14*14 in both score dimensions, and the 12 heads
          // are the scores' ne[2] and the terms' ne[3]. Changing one number here means changing
          // the others.
          s = { mk(ctx, ZARN_TYPE_F32, { 196, 196, 12 }), mk(ctx, ZARN_TYPE_F32, { 14, 14, 14, 12 }, "pw"),
                mk(ctx, ZARN_TYPE_F32, { 14, 14, 14, 12 }, "ph") };
          return zarn_add_rel_pos(ctx, s[0], s[1], s[2]); },
      ZARN_OP_ADD_REL_POS, ZARN_TYPE_F32, { 196, 196, 12, 1 }, false, {} },
    { "in place, flagged in slot 0",
      [](zarn_context * ctx, srcs_t & s) {
          // Same sources as the entry above, so the differences in what is expected, the true flag
          // and the 1 in slot 0, come from the in-place form alone.
          s = { mk(ctx, ZARN_TYPE_F32, { 196, 196, 12 }), mk(ctx, ZARN_TYPE_F32, { 14, 14, 14, 12 }, "pw"),
                mk(ctx, ZARN_TYPE_F32, { 14, 14, 14, 12 }, "ph") };
          return zarn_add_rel_pos_inplace(ctx, s[0], s[1], s[2]); },
      ZARN_OP_ADD_REL_POS, ZARN_TYPE_F32, { 196, 196, 12, 1 }, true, { { 0, 1 } } },
};

// A valid add_rel_pos call with one argument replaced.
void add_rel_pos_with(zarn_context * ctx, zarn_tensor * a, zarn_tensor * pw, zarn_tensor * ph) {
    // Null stands for the valid default. A case that alters the sizes of pw passes a ph of the
    // same sizes too, or the two would fail the same-shape check instead of the one meant. The
    // returned node is dropped, as these calls are expected to stop.
    zarn_add_rel_pos(ctx,
        a  ? a  : mk(ctx, ZARN_TYPE_F32, { 196, 196, 12 }),
        pw ? pw : mk(ctx, ZARN_TYPE_F32, { 14, 14, 14, 12 }),
        ph ? ph : mk(ctx, ZARN_TYPE_F32, { 14, 14, 14, 12 }));
}

// An entry pairs a call that must stop with the text of the condition it stops on, so renaming a
// variable in a check means editing the text here. Arguments are chosen to pass the checks that
// come earlier: gapped width terms come with gapped height terms, and the height entry then uses a
// packed pw to get past that check. Typical numbers: padding that eats the output has K = 4/4 = 1
// and length (1 - 1)*2 + 1 - 2 = -1; a pool of 10 over 8 values gives (8 - 10)/1 + 1 = -1.
const abort_case k_abort_cases[] = {
    { "1-D input shorter than the kernel",
      [](zarn_context * ctx) { zarn_im2col(ctx, mk(ctx, ZARN_TYPE_F32, { 3, 4 }), mk(ctx, ZARN_TYPE_F32, { 2, 4, 5 }), 1, 0, 0, 0, 1, 0, false, ZARN_TYPE_F16); },
      too_small("(OW > 0)") },
    { "1-D channel counts differ",
      [](zarn_context * ctx) { zarn_im2col(ctx, mk(ctx, ZARN_TYPE_F32, { 3, 4 }), mk(ctx, ZARN_TYPE_F32, { 10, 3, 5 }), 1, 0, 0, 0, 1, 0, false, ZARN_TYPE_F16); },
      "b->ne[1] == a->ne[1]" },
    { "1-D input with a fourth dimension",
      [](zarn_context * ctx) { zarn_im2col(ctx, mk(ctx, ZARN_TYPE_F32, { 3, 4 }), mk(ctx, ZARN_TYPE_F32, { 10, 4, 5, 2 }), 1, 0, 0, 0, 1, 0, false, ZARN_TYPE_F16); },
      "b->ne[3] == 1" },
    { "2-D channel counts differ",
      [](zarn_context * ctx) { zarn_im2col(ctx, mk(ctx, ZARN_TYPE_F32, { 3, 3, 8, 16 }), mk(ctx, ZARN_TYPE_F32, { 32, 32, 4 }), 1, 1, 1, 1, 1, 1, true, ZARN_TYPE_F16); },
      "a->ne[2] == b->ne[2]" },
    { "2-D input lower than the kernel",
      [](zarn_context * ctx) { zarn_im2col(ctx, mk(ctx, ZARN_TYPE_F32, { 3, 3, 8 }), mk(ctx, ZARN_TYPE_F32, { 32, 2, 8 }), 1, 1, 0, 0, 1, 1, true, ZARN_TYPE_F16); },
      too_small("(!is_2D || OH > 0)") },
    { "3-D unfolding of no channels stops before the batch count divides by zero",
      [](zarn_context * ctx) { zarn_im2col_3d(ctx, mk(ctx, ZARN_TYPE_F32, { 3, 3, 3, 4 }), mk(ctx, ZARN_TYPE_F32, { 8, 8, 8, 4 }), 0, 1, 1, 1, 0, 0, 0, 1, 1, 1, ZARN_TYPE_F16); },
      "IC > 0" },
    { "3-D convolution of no channels stops before the batch count divides by zero",
      [](zarn_context * ctx) { zarn_conv_3d(ctx, mk(ctx, ZARN_TYPE_F32, { 3, 3, 3, 32 }), mk(ctx, ZARN_TYPE_F32, { 8, 8, 8, 8 }), 0, 1, 1, 1, 1, 1, 1, 1, 1, 1); },
      "IC > 0" },
    { "3-D convolution of fewer input planes than channels leaves no batch to divide the depth by",
      [](zarn_context * ctx) { zarn_conv_3d(ctx, mk(ctx, ZARN_TYPE_F32, { 3, 3, 3, 32 }), mk(ctx, ZARN_TYPE_F32, { 8, 8, 8, 2 }), 4, 1, 1, 1, 1, 1, 1, 1, 1, 1); },
      "N > 0" },
    { "3-D input shallower than the kernel",
      [](zarn_context * ctx) { zarn_im2col_3d(ctx, mk(ctx, ZARN_TYPE_F32, { 3, 3, 3, 4 }), mk(ctx, ZARN_TYPE_F32, { 8, 8, 2, 4 }), 4, 1, 1, 1, 0, 0, 0, 1, 1, 1, ZARN_TYPE_F16); },
      too_small("(OD > 0)") },
    { "3-D input lower than the kernel",
      [](zarn_context * ctx) { zarn_im2col_3d(ctx, mk(ctx, ZARN_TYPE_F32, { 3, 3, 3, 4 }), mk(ctx, ZARN_TYPE_F32, { 8, 2, 8, 4 }), 4, 1, 1, 1, 0, 0, 0, 1, 1, 1, ZARN_TYPE_F16); },
      too_small("(OH > 0)") },
    { "3-D input narrower than the kernel",
      [](zarn_context * ctx) { zarn_im2col_3d(ctx, mk(ctx, ZARN_TYPE_F32, { 3, 3, 3, 4 }), mk(ctx, ZARN_TYPE_F32, { 2, 8, 8, 4 }), 4, 1, 1, 1, 0, 0, 0, 1, 1, 1, ZARN_TYPE_F16); },
      too_small("(OW > 0)") },
    { "columns with a third dimension",
      [](zarn_context * ctx) { zarn_col2im_1d(ctx, mk(ctx, ZARN_TYPE_F32, { 12, 5, 2 }), 2, 4, 0); },
      "zarn_is_matrix(a)" },
    { "gapped columns",
      [](zarn_context * ctx) { zarn_col2im_1d(ctx, gapped(ctx, ZARN_TYPE_F32, { 12, 5 }), 2, 4, 0); },
      "zarn_is_contiguous(a)" },
    { "integer columns",
      [](zarn_context * ctx) { zarn_col2im_1d(ctx, mk(ctx, ZARN_TYPE_I32, { 12, 5 }), 2, 4, 0); },
      "a->type == ZARN_TYPE_F32 || a->type == ZARN_TYPE_F16 || a->type == ZARN_TYPE_BF16" },
    { "fold with stride 0",
      [](zarn_context * ctx) { zarn_col2im_1d(ctx, mk(ctx, ZARN_TYPE_F32, { 12, 5 }), 0, 4, 0); },
      "s0 > 0" },
    { "fold into no channels",
      [](zarn_context * ctx) { zarn_col2im_1d(ctx, mk(ctx, ZARN_TYPE_F32, { 12, 5 }), 2, 0, 0); },
      "oc > 0" },
    { "fold with negative padding",
      [](zarn_context * ctx) { zarn_col2im_1d(ctx, mk(ctx, ZARN_TYPE_F32, { 12, 5 }), 2, 4, -1); },
      "p0 >= 0" },
    { "12 values are no multiple of 5 channels",
      [](zarn_context * ctx) { zarn_col2im_1d(ctx, mk(ctx, ZARN_TYPE_F32, { 12, 5 }), 2, 5, 0); },
      "K_OC == K * oc" },
    { "padding eats the whole output",
      [](zarn_context * ctx) { zarn_col2im_1d(ctx, mk(ctx, ZARN_TYPE_F32, { 4, 1 }), 2, 4, 1); },
      "K > 0 && T_out > 0" },
    { "direct 2-D channel counts differ",
      [](zarn_context * ctx) { zarn_conv_2d_direct(ctx, mk(ctx, ZARN_TYPE_F32, { 3, 3, 8, 16 }), mk(ctx, ZARN_TYPE_F32, { 32, 32, 4 }), 1, 1, 1, 1, 1, 1); },
      "a->ne[2] == b->ne[2]" },
    { "depthwise kernel with two input channels",
      [](zarn_context * ctx) { zarn_conv_2d_dw_direct(ctx, mk(ctx, ZARN_TYPE_F32, { 3, 3, 2, 8 }), mk(ctx, ZARN_TYPE_F32, { 20, 20, 8 }), 1, 1, 1, 1, 1, 1); },
      "a->ne[2] == 1" },
    { "depthwise kernel count differs from the channels",
      [](zarn_context * ctx) { zarn_conv_2d_dw_direct(ctx, mk(ctx, ZARN_TYPE_F32, { 3, 3, 1, 4 }), mk(ctx, ZARN_TYPE_F32, { 20, 20, 8 }), 1, 1, 1, 1, 1, 1); },
      "a->ne[3] == b->ne[2]" },
    { "channels-last quantized input",
      [](zarn_context * ctx) {
          // The 1 x 1 kernel with stride 1 and no padding keeps the spatial sizes at 32 x 2, so no
          // size is at odds with the input. What stops the call is the layout: channels-last
          // strides step over single elements, which a type stored in blocks can't offer.
          zarn_conv_2d_dw_direct(ctx, mk(ctx, ZARN_TYPE_F32, { 1, 1, 1, 8 }), channels_last(mk(ctx, ZARN_TYPE_Q4_0, { 32, 2, 8 })), 1, 1, 0, 0, 1, 1); },
      "zarn_blck_size(result->type) == 1" },
    { "3-D kernels: 25 is not 3 channels times 8",
      [](zarn_context * ctx) { zarn_conv_3d_direct(ctx, mk(ctx, ZARN_TYPE_F32, { 3, 3, 3, 25 }), mk(ctx, ZARN_TYPE_F32, { 10, 10, 10, 6 }), 1, 1, 1, 0, 0, 0, 1, 1, 1, 3, 2, 8); },
      "a->ne[3] == (int64_t) c * oc" },
    { "3-D volumes: 5 is not 3 channels times 2",
      [](zarn_context * ctx) { zarn_conv_3d_direct(ctx, mk(ctx, ZARN_TYPE_F32, { 3, 3, 3, 24 }), mk(ctx, ZARN_TYPE_F32, { 10, 10, 10, 5 }), 1, 1, 1, 0, 0, 0, 1, 1, 1, 3, 2, 8); },
      "b->ne[3] == (int64_t) c * n" },
    { "transposed 1-D input with a batch",
      [](zarn_context * ctx) { zarn_conv_transpose_1d(ctx, mk(ctx, ZARN_TYPE_F32, { 3, 4, 6 }), mk(ctx, ZARN_TYPE_F32, { 10, 6, 2 }), 2, 0, 1); },
      "zarn_is_matrix(b)" },
    { "transposed 1-D channel counts differ",
      [](zarn_context * ctx) { zarn_conv_transpose_1d(ctx, mk(ctx, ZARN_TYPE_F32, { 3, 4, 5 }), mk(ctx, ZARN_TYPE_F32, { 10, 6 }), 2, 0, 1); },
      "a->ne[2] == b->ne[1]" },
    { "transposed 1-D kernel with a fourth dimension",
      [](zarn_context * ctx) { zarn_conv_transpose_1d(ctx, mk(ctx, ZARN_TYPE_F32, { 3, 4, 6, 2 }), mk(ctx, ZARN_TYPE_F32, { 10, 6 }), 2, 0, 1); },
      "a->ne[3] == 1" },
    { "transposed 1-D padding 1 although the shapes fit",
      [](zarn_context * ctx) { zarn_conv_transpose_1d(ctx, mk(ctx, ZARN_TYPE_F32, { 3, 4, 6 }), mk(ctx, ZARN_TYPE_F32, { 10, 6 }), 2, 1, 1); },
      "p0 == 0" },
    { "transposed 1-D dilation 2",
      [](zarn_context * ctx) { zarn_conv_transpose_1d(ctx, mk(ctx, ZARN_TYPE_F32, { 3, 4, 6 }), mk(ctx, ZARN_TYPE_F32, { 10, 6 }), 2, 0, 2); },
      "d0 == 1" },
    { "transposed 2-D channel counts differ",
      [](zarn_context * ctx) { zarn_conv_transpose_2d_p0(ctx, mk(ctx, ZARN_TYPE_F32, { 3, 3, 4, 6 }), mk(ctx, ZARN_TYPE_F32, { 5, 5, 5 }), 2); },
      "a->ne[3] == b->ne[2]" },
    { "composite convolution of an input smaller than the kernel stops in its patches",
      [](zarn_context * ctx) { zarn_conv_2d(ctx, mk(ctx, ZARN_TYPE_F32, { 3, 3, 8, 16 }), mk(ctx, ZARN_TYPE_F32, { 2, 2, 8 }), 1, 1, 0, 0, 1, 1); },
      too_small("(!is_2D || OH > 0)") },
    { "1-D pool wider than the input",
      [](zarn_context * ctx) { zarn_pool_1d(ctx, mk(ctx, ZARN_TYPE_F32, { 8 }), ZARN_OP_POOL_MAX, 10, 1, 0); },
      "ne[0] > 0" },
    { "2-D pool wider than the input",
      [](zarn_context * ctx) { zarn_pool_2d(ctx, mk(ctx, ZARN_TYPE_F32, { 1, 5 }), ZARN_OP_POOL_MAX, 3, 2, 2, 2, 0.0f, 0.0f); },
      "ne[0] > 0" },
    { "2-D pool higher than the input",
      [](zarn_context * ctx) { zarn_pool_2d(ctx, mk(ctx, ZARN_TYPE_F32, { 7, 1 }), ZARN_OP_POOL_MAX, 2, 3, 2, 2, 0.0f, 0.0f); },
      "ne[1] > 0" },
    { "upscale by 1",
      [](zarn_context * ctx) { zarn_upscale(ctx, mk(ctx, ZARN_TYPE_F32, { 4, 3 }), 1, ZARN_SCALE_MODE_NEAREST); },
      "scale_factor > 1" },
    { "antialiasing with nearest",
      [](zarn_context * ctx) { zarn_upscale(ctx, mk(ctx, ZARN_TYPE_F32, { 4, 3 }), 2, ZARN_SCALE_MODE_NEAREST | ZARN_SCALE_FLAG_ANTIALIAS); },
      "!(mode & ZARN_SCALE_FLAG_ANTIALIAS) || (mode & 0xFF) == ZARN_SCALE_MODE_BILINEAR" },
    { "interpolation 3 does not exist",
      [](zarn_context * ctx) { zarn_upscale(ctx, mk(ctx, ZARN_TYPE_F32, { 4, 3 }), 2, 3); },
      "(mode & 0xFF) < ZARN_SCALE_MODE_COUNT" },
    { "resampling f16",
      [](zarn_context * ctx) { zarn_upscale_ext(ctx, mk(ctx, ZARN_TYPE_F16, { 4, 3 }), 8, 6, 1, 1, ZARN_SCALE_MODE_BILINEAR); },
      "a->type == ZARN_TYPE_F32" },
    { "negative reflection before",
      [](zarn_context * ctx) { zarn_pad_reflect_1d(ctx, mk(ctx, ZARN_TYPE_F32, { 4, 2 }), -1, 0); },
      "p0 >= 0" },
    { "negative reflection after",
      [](zarn_context * ctx) { zarn_pad_reflect_1d(ctx, mk(ctx, ZARN_TYPE_F32, { 4, 2 }), 0, -1); },
      "p1 >= 0" },
    { "reflection as long as the row, before",
      [](zarn_context * ctx) { zarn_pad_reflect_1d(ctx, mk(ctx, ZARN_TYPE_F32, { 4, 2 }), 4, 1); },
      "p0 < a->ne[0]" },
    { "reflection as long as the row, after",
      [](zarn_context * ctx) { zarn_pad_reflect_1d(ctx, mk(ctx, ZARN_TYPE_F32, { 4, 2 }), 1, 4); },
      "p1 < a->ne[0]" },
    { "reflection of gapped rows",
      [](zarn_context * ctx) { zarn_pad_reflect_1d(ctx, gapped(ctx, ZARN_TYPE_F32, { 4, 2 }), 1, 1); },
      "zarn_is_contiguous(a)" },
    { "reflection of f16 rows",
      [](zarn_context * ctx) { zarn_pad_reflect_1d(ctx, mk(ctx, ZARN_TYPE_F16, { 4, 2 }), 1, 1); },
      "a->type == ZARN_TYPE_F32" },
    { "roll of strided elements",
      [](zarn_context * ctx) { zarn_tensor * t = mk(ctx, ZARN_TYPE_F32, { 3, 4 }); t->nb[0] = 8; zarn_roll(ctx, t, 0, 0, 0, 0); },
      "a->nb[0] == zarn_type_size(a->type)" },
    { "roll by -3 of 3",
      [](zarn_context * ctx) { zarn_roll(ctx, mk(ctx, ZARN_TYPE_F32, { 3, 4, 5, 6 }), -3, 0, 0, 0); },
      "abs(shift0) < a->ne[0]" },
    { "roll by 4 of 4",
      [](zarn_context * ctx) { zarn_roll(ctx, mk(ctx, ZARN_TYPE_F32, { 3, 4, 5, 6 }), 0, 4, 0, 0); },
      "abs(shift1) < a->ne[1]" },
    { "roll by -5 of 5",
      [](zarn_context * ctx) { zarn_roll(ctx, mk(ctx, ZARN_TYPE_F32, { 3, 4, 5, 6 }), 0, 0, -5, 0); },
      "abs(shift2) < a->ne[2]" },
    { "roll by 6 of 6",
      [](zarn_context * ctx) { zarn_roll(ctx, mk(ctx, ZARN_TYPE_F32, { 3, 4, 5, 6 }), 0, 0, 0, 6); },
      "abs(shift3) < a->ne[3]" },
    { "windows of a batch of images",
      [](zarn_context * ctx) { zarn_win_part(ctx, mk(ctx, ZARN_TYPE_F32, { 8, 28, 28, 2 }), 14); },
      "a->ne[3] == 1" },
    { "windows of f16 images",
      [](zarn_context * ctx) { zarn_win_part(ctx, mk(ctx, ZARN_TYPE_F16, { 8, 28, 28 }), 14); },
      "a->type == ZARN_TYPE_F32" },
    { "windows of width 0 stop before the padding divides by zero",
      [](zarn_context * ctx) { zarn_win_part(ctx, mk(ctx, ZARN_TYPE_F32, { 8, 28, 28 }), 0); },
      "w > 0" },
    { "f16 windows back",
      [](zarn_context * ctx) { zarn_win_unpart(ctx, mk(ctx, ZARN_TYPE_F16, { 8, 14, 14, 4 }), 28, 28, 14); },
      "a->type == ZARN_TYPE_F32" },
    { "windows back of width 0 stop before computing them divides by zero",
      [](zarn_context * ctx) { zarn_win_unpart(ctx, mk(ctx, ZARN_TYPE_F32, { 8, 14, 14, 4 }), 28, 28, 0); },
      "w > 0" },
    { "relative positions of two sizes",
      [](zarn_context * ctx) { zarn_get_rel_pos(ctx, mk(ctx, ZARN_TYPE_F32, { 64, 27 }), 14, 13); },
      "qh == kh" },
    { "26 rows for a 14-sized axis",
      [](zarn_context * ctx) { zarn_get_rel_pos(ctx, mk(ctx, ZARN_TYPE_F32, { 64, 26 }), 14, 14); },
      "2*MAX(qh, kh) - 1 == a->ne[1]" },
    { "relative-position terms of two shapes",
      [](zarn_context * ctx) { add_rel_pos_with(ctx, nullptr, nullptr, mk(ctx, ZARN_TYPE_F32, { 14, 14, 14, 6 })); },
      "zarn_are_same_shape(pw, ph)" },
    { "gapped scores",
      [](zarn_context * ctx) { add_rel_pos_with(ctx, gapped(ctx, ZARN_TYPE_F32, { 196, 196 }), nullptr, nullptr); },
      "zarn_is_contiguous(a)" },
    { "gapped width terms",
      [](zarn_context * ctx) { add_rel_pos_with(ctx, nullptr, gapped(ctx, ZARN_TYPE_F32, { 14, 14 }), gapped(ctx, ZARN_TYPE_F32, { 14, 14 })); },
      "zarn_is_contiguous(pw)" },
    { "gapped height terms",
      [](zarn_context * ctx) { add_rel_pos_with(ctx, nullptr, mk(ctx, ZARN_TYPE_F32, { 14, 14 }), gapped(ctx, ZARN_TYPE_F32, { 14, 14 })); },
      "zarn_is_contiguous(ph)" },
    { "f16 height terms",
      [](zarn_context * ctx) { add_rel_pos_with(ctx, nullptr, nullptr, mk(ctx, ZARN_TYPE_F16, { 14, 14, 14, 12 })); },
      "ph->type == ZARN_TYPE_F32" },
    { "f16 width terms",
      [](zarn_context * ctx) { add_rel_pos_with(ctx, nullptr, mk(ctx, ZARN_TYPE_F16, { 14, 14, 14, 12 }), nullptr); },
      "pw->type == ZARN_TYPE_F32" },
    { "terms for 6 of 12 heads",
      [](zarn_context * ctx) { add_rel_pos_with(ctx, nullptr, mk(ctx, ZARN_TYPE_F32, { 14, 14, 14, 6 }), mk(ctx, ZARN_TYPE_F32, { 14, 14, 14, 6 })); },
      "pw->ne[3] == a->ne[2]" },
    { "terms of a 13-wide axis",
      [](zarn_context * ctx) { add_rel_pos_with(ctx, nullptr, mk(ctx, ZARN_TYPE_F32, { 13, 14, 14, 12 }), mk(ctx, ZARN_TYPE_F32, { 13, 14, 14, 12 })); },
      "pw->ne[0]*pw->ne[0] == a->ne[0]" },
    { "terms of 14 x 13 query positions",
      [](zarn_context * ctx) { add_rel_pos_with(ctx, nullptr, mk(ctx, ZARN_TYPE_F32, { 14, 14, 13, 12 }), mk(ctx, ZARN_TYPE_F32, { 14, 14, 13, 12 })); },
      "pw->ne[1]*pw->ne[2] == a->ne[1]" },
};

// The first node of operation op at or below t, searched depth-first over all sources.
zarn_tensor * find_op(zarn_tensor * t, zarn_op op) {
    // One test covers both ends of the recursion: a null tensor is handed back as null, meaning
    // not found, and a match is handed back as itself, so t can be its own result.
    if (!t || t->op == op) {
        return t;
    }
    // An earlier source is searched to its full depth before the next one is looked at, so with
    // several matches the one under the first source wins, even if a later one is nearer to t. The
    // recursion ends because the sources of a node form no cycle.
    for (zarn_tensor * s : t->src) {
        if (zarn_tensor * r = find_op(s, op)) {
            return r;
        }
    }
    return nullptr;
}

// Describes a convolution built from several nodes. Since no single node carries all of it, the
// test checks the returned node and then walks down to the matrix product and the patches below
// it.
struct composite_case {
    const char * why;
    std::function<zarn_tensor *(zarn_context *)> build;
    // Sizes of the returned node; its type has no field because f32 is expected for all entries.
    std::array<int64_t, 4> ne;
    // A reshape when the product already lies in the wanted order, or a packing copy when the
    // result had to be permuted first.
    zarn_op last_op;      // the node returned
    zarn_op unfold_op;    // the patch node reached through first sources
    // Follows the kernel type in the entries below: f32 and f16 kernels unfold into f16 patches,
    // bf16 kernels into f32.
    zarn_type patch_type;
};

// Half padding is the kernel width divided by 2 and rounded down, so 3 gives 1 and the length
// stays (10 + 2 - 2 - 1)/1 + 1 = 10, while without padding it is 8. With the stride equal to the
// kernel, 8 values and a kernel of 2 give 4 positions. In the 3-D entry 32 = 4 input channels * 8
// output channels and 8 = 4 channels * 2 volumes, so the last size is 8*2 = 16.
const composite_case k_composite_cases[] = {
    { "1-D convolution",
      [](zarn_context * ctx) { return zarn_conv_1d(ctx, mk(ctx, ZARN_TYPE_F32, { 3, 4, 6 }), mk(ctx, ZARN_TYPE_F32, { 10, 4, 2 }), 1, 0, 1); },
      { 8, 6, 2, 1 }, ZARN_OP_RESHAPE, ZARN_OP_IM2COL, ZARN_TYPE_F16 },
    { "1-D convolution with half padding",
      [](zarn_context * ctx) { return zarn_conv_1d_ph(ctx, mk(ctx, ZARN_TYPE_F16, { 3, 4, 6 }), mk(ctx, ZARN_TYPE_F32, { 10, 4, 2 }), 1, 1); },
      { 10, 6, 2, 1 }, ZARN_OP_RESHAPE, ZARN_OP_IM2COL, ZARN_TYPE_F16 },
    { "depthwise 1-D convolution",
      [](zarn_context * ctx) { return zarn_conv_1d_dw(ctx, mk(ctx, ZARN_TYPE_F32, { 3, 1, 4 }), mk(ctx, ZARN_TYPE_F32, { 10, 4, 1 }), 1, 0, 1); },
      { 8, 4, 1, 1 }, ZARN_OP_RESHAPE, ZARN_OP_IM2COL, ZARN_TYPE_F16 },
    { "depthwise 1-D convolution with half padding and a bf16 kernel",
      [](zarn_context * ctx) { return zarn_conv_1d_dw_ph(ctx, mk(ctx, ZARN_TYPE_BF16, { 3, 1, 4 }), mk(ctx, ZARN_TYPE_F32, { 10, 4, 1 }), 1, 1); },
      { 10, 4, 1, 1 }, ZARN_OP_RESHAPE, ZARN_OP_IM2COL, ZARN_TYPE_F32 },
    { "2-D convolution ends in a packing copy of f32",
      [](zarn_context * ctx) { return zarn_conv_2d(ctx, mk(ctx, ZARN_TYPE_F32, { 3, 3, 8, 16 }), mk(ctx, ZARN_TYPE_F32, { 32, 32, 8, 2 }), 1, 1, 1, 1, 1, 1); },
      { 32, 32, 16, 2 }, ZARN_OP_CONT, ZARN_OP_IM2COL, ZARN_TYPE_F16 },
    { "2-D convolution with a bf16 kernel unfolds into f32",
      [](zarn_context * ctx) { return zarn_conv_2d(ctx, mk(ctx, ZARN_TYPE_BF16, { 3, 3, 8, 16 }), mk(ctx, ZARN_TYPE_F32, { 32, 32, 8, 2 }), 1, 1, 1, 1, 1, 1); },
      { 32, 32, 16, 2 }, ZARN_OP_CONT, ZARN_OP_IM2COL, ZARN_TYPE_F32 },
    { "stride equal to the kernel",
      [](zarn_context * ctx) { return zarn_conv_2d_sk_p0(ctx, mk(ctx, ZARN_TYPE_F32, { 2, 2, 3, 5 }), mk(ctx, ZARN_TYPE_F32, { 8, 8, 3 })); },
      { 4, 4, 5, 1 }, ZARN_OP_CONT, ZARN_OP_IM2COL, ZARN_TYPE_F16 },
    { "stride 1 with half padding",
      [](zarn_context * ctx) { return zarn_conv_2d_s1_ph(ctx, mk(ctx, ZARN_TYPE_F32, { 3, 3, 3, 5 }), mk(ctx, ZARN_TYPE_F32, { 8, 8, 3 })); },
      { 8, 8, 5, 1 }, ZARN_OP_CONT, ZARN_OP_IM2COL, ZARN_TYPE_F16 },
    { "depthwise 2-D convolution",
      [](zarn_context * ctx) { return zarn_conv_2d_dw(ctx, mk(ctx, ZARN_TYPE_F32, { 3, 3, 1, 4 }), mk(ctx, ZARN_TYPE_F32, { 8, 8, 4, 2 }), 1, 1, 1, 1, 1, 1); },
      { 8, 8, 4, 2 }, ZARN_OP_RESHAPE, ZARN_OP_IM2COL, ZARN_TYPE_F16 },
    { "3-D convolution",
      [](zarn_context * ctx) { return zarn_conv_3d(ctx, mk(ctx, ZARN_TYPE_F32, { 3, 3, 3, 32 }), mk(ctx, ZARN_TYPE_F32, { 8, 8, 8, 8 }), 4, 1, 1, 1, 1, 1, 1, 1, 1, 1); },
      { 8, 8, 8, 16 }, ZARN_OP_RESHAPE, ZARN_OP_IM2COL_3D, ZARN_TYPE_F16 },
};

} // namespace

TEST(ops_conv, conv_output_sizes) {
    // out = (in + 2p - d(k - 1) - 1)/s + 1, read through a direct convolution's width
    struct out_case { int64_t in; int64_t k; int s; int p; int d; int64_t out; };
    // Traced by the formula: (10 - 2 - 1)/1 + 1 = 8; (10 + 2 - 2 - 1)/2 + 1 = 4 + 1 = 5, where the
    // remainder is dropped; (10 - 4 - 1)/1 + 1 = 6; and (2 - 2 - 1)/1 + 1 = 0 for an input shorter
    // than its kernel.
    const out_case cases[] = {
        { 10, 3, 1, 0, 1, 8 }, { 10, 3, 2, 1, 1, 5 }, { 10, 3, 1, 0, 2, 6 }, { 2, 3, 1, 0, 1, 0 },
    };
    for (const out_case & c : cases) {
        SCOPED_TRACE(testing::Message() << "in " << c.in << " k " << c.k << " s " << c.s << " p " << c.p << " d " << c.d);
        ops_ctx h;
        // the direct form does not refuse an empty output
        zarn_tensor * t = zarn_conv_2d_direct(h.ctx, mk(h.ctx, ZARN_TYPE_F32, { c.k, 1, 1 }), mk(h.ctx, ZARN_TYPE_F32, { c.in, 1, 1 }),
                                              c.s, 1, c.p, 0, c.d, 1);
        // Input and kernel are 1 high, with stride 1, padding 0 and dilation 1 on that axis, so
        // the width is the one size that varies between the cases.
        EXPECT_EQ(t->ne[0], c.out);
    }
}

// The tables in this group of tests can grow without touching the test bodies, as the loops take
// their length from the arrays.
TEST(ops_conv, unfolding_nodes) {
    for (const node_case & c : k_unfold_cases) check_node_case(c);
}

TEST(ops_conv, direct_convolution_nodes) {
    for (const node_case & c : k_direct_conv_cases) check_node_case(c);
}

// Depthwise convolution has to hand on the memory order of its input, which the node tables don't
// cover: they compare sizes, and those are the same for both layouts.
TEST(ops_conv, channels_last_depthwise_result_keeps_the_layout) {
    ops_ctx h;
    zarn_tensor * b = channels_last(mk(h.ctx, ZARN_TYPE_F32, { 20, 20, 8, 2 }));
    // An assertion and not an expectation, because the strides checked below mean nothing if the
    // input was not recognised as channels-last.
    ASSERT_TRUE(zarn_is_contiguous_channels(b));
    zarn_tensor * t = zarn_conv_2d_dw_direct(h.ctx, mk(h.ctx, ZARN_TYPE_F32, { 3, 3, 1, 8 }), b, 2, 2, 1, 1, 1, 1);
    EXPECT_EQ(t->ne[0], 10);
    EXPECT_EQ(t->ne[2], 8);
    // Neighbouring channels are one f32 apart, so the innermost dimension of the result is again
    // the channel. In a packed tensor this place would hold 10*10*4 = 400.
    EXPECT_EQ(t->nb[2], 4u);
    // One step in width passes over 8 channels of 4 bytes, 32 in all.
    EXPECT_EQ(t->nb[0], 4u * 8);
    // One row is 10 pixels of 32 bytes, 320 in all.
    EXPECT_EQ(t->nb[1], 10u * 4 * 8);
    // The batch stride is 3200 in both layouts, as a whole image takes the same number of bytes in
    // any order of its inner dimensions. It therefore can't tell the layouts apart, but it would
    // expose a wrong row stride.
    EXPECT_EQ(t->nb[3], 10u * 10 * 8 * 4); // packed value
    EXPECT_TRUE(zarn_is_contiguous_channels(t));
}

// Works from the result towards the inputs: first the returned node, then the product under it,
// then the patches under the product. A failed assertion leaves the whole test, so the entries
// after it are not run.
TEST(ops_conv, composite_convolutions) {
    for (const composite_case & c : k_composite_cases) {
        SCOPED_TRACE(c.why);
        ops_ctx h;
        zarn_tensor * t = c.build(h.ctx);
        EXPECT_EQ(t->op, c.last_op) << zarn_op_name(t->op);
        // The product is f32 even where the patches are f16; the patch type is checked on its own
        // further down.
        EXPECT_EQ(t->type, ZARN_TYPE_F32);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(t->ne[i], c.ne[i]) << "ne[" << i << "]";
        }
        // Reshaping or copying has to leave a packed result. A bare permute would give the right
        // sizes with reordered strides and fail here.
        EXPECT_TRUE(zarn_is_contiguous(t));
        // The search starts at the result, so views, permutes and reshapes between it and the
        // product don't matter and may change freely.
        zarn_tensor * mm = find_op(t, ZARN_OP_MUL_MAT);
        ASSERT_NE(mm, nullptr);
        // Starting from the product instead of from t proves that the patches are an input of the
        // multiplication and not merely present somewhere in the graph.
        zarn_tensor * im = find_op(mm, c.unfold_op);
        ASSERT_NE(im, nullptr) << "no " << zarn_op_name(c.unfold_op) << " node under the product";
        EXPECT_EQ(im->type, c.patch_type) << zarn_type_name(im->type);
        // Only the forms ending in a copy have a permute as their direct source; the others end in
        // a reshape.
        if (c.last_op == ZARN_OP_CONT) {
            ASSERT_EQ(t->src[0]->op, ZARN_OP_PERMUTE);
            // The copy derives its name from its source by adding a suffix. Both sides become
            // strings so that the characters are compared, not addresses.
            EXPECT_EQ(std::string(t->name), std::string(t->src[0]->name) + " (cont)");
        }
    }
}

TEST(ops_conv, pooling_nodes) {
    for (const node_case & c : k_pool_cases) check_node_case(c);
}

TEST(ops_conv, resampling_nodes) {
    for (const node_case & c : k_resample_cases) check_node_case(c);
}

// Padding and rolling share a table because both record one or two amounts per dimension; they
// differ in that rolling keeps the sizes.
TEST(ops_conv, padding_and_roll_nodes) {
    for (const node_case & c : k_pad_cases) check_node_case(c);
}

TEST(ops_conv, window_and_relative_position_nodes) {
    for (const node_case & c : k_window_cases) check_node_case(c);
}

// The calls capture nothing and receive their context as an argument, so no entry relies on
// tensors of another and the order of the table is free.
TEST(ops_conv, failed_checks_stop_with_their_condition) {
    for (const abort_case & c : k_abort_cases) check_abort_case(c);
}
