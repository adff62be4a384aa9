// Builds graph nodes for convolution, patch, pooling, resize, padding, shift and window operators;
// no element values are computed here. A typical constructor asserts on shapes and types, derives
// the result extents, creates the result tensor in ctx, packs its integers into op_params and
// records the op code with its source tensors. The composed convolutions instead chain other
// constructors: patches from im2col, a matrix product with the flattened kernel, then reshapes
// back to image form. Extents in ne run from the innermost axis outwards, while the bracketed
// shape notes list the outermost axis first. The order of values in each params array is a
// contract with the code that computes the node, so both must change together.
#define ZARN_FILE "zarn/src/zarn"
#include "zarn.h"
#include "zarn-impl.h"

#include <cmath>
#include <cstdlib>

// Convolution, patch unfolding, pooling, padding, resampling and window constructors.

// Output extent of a convolution along one axis; 64-bit division truncates toward zero.
static int64_t zarn_calc_conv_output_size(int64_t ins, int64_t ks, int s, int p, int d) {
    // The dilated kernel spans d * (ks - 1) + 1 elements, and one output is made for each stride
    // that still fits after the first position. With ins = 10, ks = 3, s = 2, p = 1, d = 1 this is
    // (10 + 2 - 2 - 1) / 2 + 1 = 5. The stride must not be 0.
    return (ins + 2 * p - d * (ks - 1) - 1) / s + 1;
}

static int64_t zarn_calc_conv_transpose_output_size(int64_t ins, int64_t ks, int s) {
    // Each input after the first moves the kernel s further, and the last one still covers ks
    // elements: ins = 4, ks = 3, s = 2 gives 3 * 2 + 3 = 9. Padding and dilation have no part in
    // this formula.
    return (ins - 1) * s + ks;
}

// The patches are f16, except for bf16 kernels, whose products need f32 patches.
static zarn_type zarn_conv_patch_type(const zarn_tensor * a) {
    return a->type == ZARN_TYPE_BF16 ? ZARN_TYPE_F32 : ZARN_TYPE_F16;
}

// -- patch unfolding

zarn_tensor * zarn_im2col(zarn_context * ctx, zarn_tensor * a, zarn_tensor * b,
                          int s0, int s1, int p0, int p1, int d0, int d1, bool is_2D, zarn_type dst_type) {
    // OH is worked out only in the 2-D case. The 1-D convolutions pass s1 = 0, so running the size
    // formula for the height there would divide by zero.
    int64_t OH = 0;
    if (is_2D) {
        // In 2-D the channels sit in ne[2] of both tensors; in 1-D they sit in ne[1], and ne[2] of
        // b is the batch.
        ZARN_ASSERT(a->ne[2] == b->ne[2]);
        OH = zarn_calc_conv_output_size(b->ne[1], a->ne[1], s1, p1, d1);
    } else {
        ZARN_ASSERT(b->ne[1] == a->ne[1]);
        // The 1-D result has no axis left for a fourth extent of b, so it has to be 1.
        ZARN_ASSERT(b->ne[3] == 1);
    }
    const int64_t OW = zarn_calc_conv_output_size(b->ne[0], a->ne[0], s0, p0, d0);

    ZARN_ASSERT((!is_2D || OH > 0) && "b too small compared to a");
    ZARN_ASSERT((OW > 0) && "b too small compared to a");

    // One column holds a whole patch across all channels, and the other axes say where the patch
    // was taken. A 3x3 kernel with 4 channels over an 8x8 input with 2 batches, stride 1, padding
    // 1 and dilation 1, gives { 36, 8, 8, 2 }.
    const int64_t ne[4] = {
        is_2D ? (a->ne[2] * a->ne[1] * a->ne[0]) : a->ne[1] * a->ne[0],
        OW,
        is_2D ? OH : b->ne[2],
        is_2D ? b->ne[3] : 1,
    };
    zarn_tensor * result = zarn_new_tensor(ctx, dst_type, 4, ne);

    // The seventh value tells the two layouts apart, because the shapes alone do not show whether
    // ne[1] means height or channels.
    const int32_t params[] = { s0, s1, p0, p1, d0, d1, (is_2D ? 1 : 0) };
    zarn_set_op_params(result, params, sizeof(params));

    result->op     = ZARN_OP_IM2COL;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

// Takes the result shape from the caller, because several input sizes can lead to the same patch
// count and the extent cannot be recovered from the patches. ne must point to four extents. The
// parameters are packed in the same order as in zarn_im2col.
zarn_tensor * zarn_im2col_back(zarn_context * ctx, zarn_tensor * a, zarn_tensor * b, int64_t * ne,
                               int s0, int s1, int p0, int p1, int d0, int d1, bool is_2D) {
    zarn_tensor * result = zarn_new_tensor(ctx, ZARN_TYPE_F32, 4, ne);

    const int32_t params[] = { s0, s1, p0, p1, d0, d1, (is_2D ? 1 : 0) };
    zarn_set_op_params(result, params, sizeof(params));

    result->op     = ZARN_OP_IM2COL_BACK;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

zarn_tensor * zarn_im2col_3d(zarn_context * ctx, zarn_tensor * a, zarn_tensor * b, int64_t IC,
                             int s0, int s1, int s2, int p0, int p1, int p2, int d0, int d1, int d2,
                             zarn_type dst_type) {
    // the batch count is b's outer size over IC
    ZARN_ASSERT(IC > 0);
    // The four axes of b are width, height, depth, and channels times batch, so the channel count
    // has to come from the caller. With IC = 3 and b->ne[3] = 6, N is 2.
    const int64_t N  = b->ne[3] / IC;
    const int64_t OD = zarn_calc_conv_output_size(b->ne[2], a->ne[2], s2, p2, d2);
    const int64_t OH = zarn_calc_conv_output_size(b->ne[1], a->ne[1], s1, p1, d1);
    const int64_t OW = zarn_calc_conv_output_size(b->ne[0], a->ne[0], s0, p0, d0);

    ZARN_ASSERT((OD > 0) && "b too small compared to a");
    ZARN_ASSERT((OH > 0) && "b too small compared to a");
    ZARN_ASSERT((OW > 0) && "b too small compared to a");

    // Batch and output depth share the last axis, since a tensor has only four. zarn_conv_3d
    // divides by N to get the depth back.
    const int64_t ne[4] = { IC * a->ne[2] * a->ne[1] * a->ne[0], OW, OH, N * OD };
    zarn_tensor * result = zarn_new_tensor(ctx, dst_type, 4, ne);

    // IC is stored as a 32-bit value, so it must fit into one.
    const int32_t params[] = { s0, s1, s2, p0, p1, p2, d0, d1, d2, (int32_t) IC };
    zarn_set_op_params(result, params, sizeof(params));

    result->op     = ZARN_OP_IM2COL_3D;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

// Maps a matrix of T_in columns, each holding K values for each of oc channels, to a signal of
// T_out steps by oc channels. With a->ne = { 12, 5 }, oc = 3, s0 = 2 and p0 = 1, K is 4 and T_out
// is 4 * 2 + 4 - 2 = 10.
zarn_tensor * zarn_col2im_1d(zarn_context * ctx, zarn_tensor * a, int s0, int oc, int p0) {
    ZARN_ASSERT(zarn_is_matrix(a));
    ZARN_ASSERT(zarn_is_contiguous(a));
    ZARN_ASSERT(a->type == ZARN_TYPE_F32 || a->type == ZARN_TYPE_F16 || a->type == ZARN_TYPE_BF16);
    ZARN_ASSERT(s0 > 0);
    ZARN_ASSERT(oc > 0);
    ZARN_ASSERT(p0 >= 0);

    const int64_t K_OC = a->ne[0];
    const int64_t K    = K_OC / oc;
    // K was rounded down by the division, so multiplying back catches a column length that is not
    // a multiple of oc.
    ZARN_ASSERT(K_OC == K * oc);

    const int64_t T_in  = a->ne[1];
    const int64_t T_out = (T_in - 1) * s0 + K - 2 * p0;
    // Padding is cut from both ends, so a large p0 can use up the whole signal; that is refused
    // here before the tensor is created.
    ZARN_ASSERT(K > 0 && T_out > 0);

    const int64_t ne[2] = { T_out, oc };
    zarn_tensor * result = zarn_new_tensor(ctx, a->type, 2, ne);

    const int32_t params[] = { s0, oc, p0 };
    zarn_set_op_params(result, params, sizeof(params));

    result->op     = ZARN_OP_COL2IM_1D;
    result->src[0] = a;
    return result;
}

// -- convolutions built from patches and a matrix product

zarn_tensor * zarn_conv_1d(zarn_context * ctx, zarn_tensor * a, zarn_tensor * b, int s0, int p0, int d0) {
    // im: [N, OL, IC*K]
    zarn_tensor * im = zarn_im2col(ctx, a, b, s0, 0, p0, 0, d0, 0, false, zarn_conv_patch_type(a));

    // Both operands are flattened until ne[0] is IC*K, so each product sums over one whole patch
    // and one whole filter. The kernel's OC filters become the rows of the second operand.
    zarn_tensor * result = zarn_mul_mat(ctx,
        zarn_reshape_2d(ctx, im, im->ne[0], im->ne[2] * im->ne[1]), // [N*OL, IC*K]
        zarn_reshape_2d(ctx, a, a->ne[0] * a->ne[1], a->ne[2]));    // [OC, IC*K]

    return zarn_reshape_3d(ctx, result, im->ne[1], a->ne[2], im->ne[2]); // [N, OC, OL]
}

// Pads by half the kernel length. At stride 1 and dilation 1 an odd kernel keeps the input length,
// while an even one adds an element: length 8 with kernel 4 gives 8 + 4 - 3 = 9. The padding does
// not grow with d, so a larger dilation shortens the output.
zarn_tensor * zarn_conv_1d_ph(zarn_context * ctx, zarn_tensor * a, zarn_tensor * b, int s, int d) {
    return zarn_conv_1d(ctx, a, b, s, (int) (a->ne[0] / 2), d);
}

zarn_tensor * zarn_conv_1d_dw(zarn_context * ctx, zarn_tensor * a, zarn_tensor * b, int s0, int p0, int d0) {
    // Moves the channels to ne[2] and leaves a single channel in ne[1], so that im2col treats each
    // channel as a signal of its own. The batch lands in ne[3], which the 1-D path of im2col
    // requires to be 1, and a->ne[1] must be 1 as well.
    zarn_tensor * new_b = zarn_reshape_4d(ctx, b, b->ne[0], 1, b->ne[1], b->ne[2]);

    zarn_tensor * im = zarn_im2col(ctx, a, new_b, s0, 0, p0, 0, d0, 0, false, zarn_conv_patch_type(a));

    // im is { K, OW, C } and a is { K, 1, C }, so the product pairs each channel's patches with
    // that channel's own filter and yields { OW, 1, C }. The reshape that follows drops the middle
    // axis.
    zarn_tensor * result = zarn_mul_mat(ctx, im, a);

    return zarn_reshape_3d(ctx, result, result->ne[0], result->ne[2], 1);
}

zarn_tensor * zarn_conv_1d_dw_ph(zarn_context * ctx, zarn_tensor * a, zarn_tensor * b, int s0, int d0) {
    return zarn_conv_1d_dw(ctx, a, b, s0, (int) (a->ne[0] / 2), d0);
}

zarn_tensor * zarn_conv_2d(zarn_context * ctx, zarn_tensor * a, zarn_tensor * b,
                           int s0, int s1, int p0, int p1, int d0, int d1) {
    // im: [N, OH, OW, IC*KH*KW]
    zarn_tensor * im = zarn_im2col(ctx, a, b, s0, s1, p0, p1, d0, d1, true, zarn_conv_patch_type(a));

    zarn_tensor * result = zarn_mul_mat(ctx,
        zarn_reshape_2d(ctx, im, im->ne[0], im->ne[3] * im->ne[2] * im->ne[1]), // [N*OH*OW, IC*KH*KW]
        zarn_reshape_2d(ctx, a, a->ne[0] * a->ne[1] * a->ne[2], a->ne[3]));     // [OC, IC*KH*KW]

    // The product leaves the filters on the outermost axis with the batch inside them. The batch
    // is split off first, and only then can it trade places with OC.
    result = zarn_reshape_4d(ctx, result, im->ne[1], im->ne[2], im->ne[3], a->ne[3]); // [OC, N, OH, OW]
    // Swaps the last two axes and has zarn_cont write the elements out in that new order, so that
    // callers get a contiguous tensor.
    return zarn_cont(ctx, zarn_permute(ctx, result, 0, 1, 3, 2));                     // [N, OC, OH, OW]
}

// Uses the kernel size as the stride, so patches tile the input without overlap. A width of 224
// with a kernel of 16 gives 14 patches; a width of 225 also gives 14, and the last column goes
// unused.
zarn_tensor * zarn_conv_2d_sk_p0(zarn_context * ctx, zarn_tensor * a, zarn_tensor * b) {
    return zarn_conv_2d(ctx, a, b, (int) a->ne[0], (int) a->ne[1], 0, 0, 1, 1);
}

// Half padding at stride 1 keeps width and height for odd kernel sizes; an even size makes that
// axis one longer.
zarn_tensor * zarn_conv_2d_s1_ph(zarn_context * ctx, zarn_tensor * a, zarn_tensor * b) {
    return zarn_conv_2d(ctx, a, b, 1, 1, (int) (a->ne[0] / 2), (int) (a->ne[1] / 2), 1, 1);
}

zarn_tensor * zarn_conv_2d_dw(zarn_context * ctx, zarn_tensor * a, zarn_tensor * b,
                              int s0, int s1, int p0, int p1, int d0, int d1) {
    // Folds the channels into the outermost axis of both kernel and input, so im2col sees N*IC
    // images of one channel and its patches do not mix channels.
    zarn_tensor * new_a = zarn_reshape_4d(ctx, a, a->ne[0], a->ne[1], 1, a->ne[2] * a->ne[3]);
    zarn_tensor * im = zarn_im2col(ctx, new_a,
                                   zarn_reshape_4d(ctx, b, b->ne[0], b->ne[1], 1, b->ne[2] * b->ne[3]),
                                   s0, s1, p0, p1, d0, d1, true, zarn_conv_patch_type(a)); // [N*IC, OH, OW, KH*KW]
    // Separates channels and batch again and joins the two spatial axes, which puts IC on ne[2],
    // where the kernel will have it too.
    zarn_tensor * new_b = zarn_reshape_4d(ctx, im, im->ne[0], im->ne[2] * im->ne[1], b->ne[2], b->ne[3]); // [N, IC, OH*OW, KH*KW]

    // The kernel becomes one row of KH*KW weights per channel. Its last extent of 1 lets the same
    // weights serve every batch item in the product.
    new_a = zarn_reshape_4d(ctx, new_a, new_a->ne[0] * new_a->ne[1], new_a->ne[2], new_a->ne[3], 1); // [1, IC, 1, KH*KW]
    zarn_tensor * result = zarn_mul_mat(ctx, new_a, new_b);
    return zarn_reshape_4d(ctx, result, im->ne[1], im->ne[2], b->ne[2], b->ne[3]); // [N, IC, OH, OW]
}

zarn_tensor * zarn_conv_3d(zarn_context * ctx, zarn_tensor * a, zarn_tensor * b, int64_t IC,
                           int s0, int s1, int s2, int p0, int p1, int p2, int d0, int d1, int d2) {
    // im: [N*OD, OH, OW, IC*KD*KH*KW]
    zarn_tensor * im = zarn_im2col_3d(ctx, a, b, IC, s0, s1, s2, p0, p1, p2, d0, d1, d2, zarn_conv_patch_type(a));

    // The kernel's last axis packs IC * OC. Dividing by IC is allowed here because zarn_im2col_3d,
    // called just above, has already asserted that IC is positive.
    const int64_t OC = a->ne[3] / IC;
    const int64_t N  = b->ne[3] / IC;
    // fewer input planes than IC leave no batch, and the depth below is divided by the batch count
    ZARN_ASSERT(N > 0);
    zarn_tensor * result = zarn_mul_mat(ctx,
        zarn_reshape_2d(ctx, im, im->ne[0], im->ne[3] * im->ne[2] * im->ne[1]), // [N*OD*OH*OW, IC*KD*KH*KW]
        zarn_reshape_2d(ctx, a, a->ne[0] * a->ne[1] * a->ne[2] * IC, OC));      // [OC, IC*KD*KH*KW]

    // Undoes the packing of batch and depth: with N = 2 and im->ne[3] = 10, each batch item has a
    // depth of 5.
    const int64_t OD = im->ne[3] / N;
    // Height and width stay joined for now, since five axes do not fit into four. Once N and OC
    // have been swapped, the last reshape splits the plane again and joins OC with N instead.
    result = zarn_reshape_4d(ctx, result, im->ne[1] * im->ne[2], OD, N, OC);   // [OC, N, OD, OH*OW]
    result = zarn_cont(ctx, zarn_permute(ctx, result, 0, 1, 3, 2));             // [N, OC, OD, OH*OW]
    return zarn_reshape_4d(ctx, result, im->ne[1], im->ne[2], OD, OC * N);     // [N*OC, OD, OH, OW]
}

// -- convolutions as one node

zarn_tensor * zarn_conv_2d_direct(zarn_context * ctx, zarn_tensor * a, zarn_tensor * b,
                                  int s0, int s1, int p0, int p1, int d0, int d1) {
    ZARN_ASSERT(a->ne[2] == b->ne[2]);

    const int64_t ne[4] = {
        zarn_calc_conv_output_size(b->ne[0], a->ne[0], s0, p0, d0),
        zarn_calc_conv_output_size(b->ne[1], a->ne[1], s1, p1, d1),
        a->ne[3],
        b->ne[3],
    };
    // The result takes the type of b, unlike the 3-D and transposed nodes below, which are f32
    // whatever their input.
    zarn_tensor * result = zarn_new_tensor(ctx, b->type, 4, ne);

    const int32_t params[] = { s0, s1, p0, p1, d0, d1 };
    zarn_set_op_params(result, params, sizeof(params));

    result->op     = ZARN_OP_CONV_2D;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

zarn_tensor * zarn_conv_2d_dw_direct(zarn_context * ctx, zarn_tensor * a, zarn_tensor * b,
                                     int s0, int s1, int p0, int p1, int d0, int d1) {
    // The kernel must hold one single-channel filter for each input channel, in ne[3], so the
    // result has as many channels as b.
    ZARN_ASSERT(a->ne[2] == 1);
    ZARN_ASSERT(a->ne[3] == b->ne[2]);

    const int64_t ne[4] = {
        zarn_calc_conv_output_size(b->ne[0], a->ne[0], s0, p0, d0),
        zarn_calc_conv_output_size(b->ne[1], a->ne[1], s1, p1, d1),
        b->ne[2],
        b->ne[3],
    };
    zarn_tensor * result = zarn_new_tensor(ctx, b->type, 4, ne);

    if (zarn_is_contiguous_channels(b)) {
        // keep the input's channels-last layout in the result
        ZARN_ASSERT(zarn_blck_size(result->type) == 1);
        // Strides for channels innermost, then width, then height. For f32 with 3 channels and
        // width 8, nb[2] is 4, nb[0] is 12 and nb[1] is 96. nb[1] is built from nb[0], so that
        // order matters. nb[3] stays as it is, because a whole image takes the same number of
        // bytes in either layout.
        const size_t type_size = zarn_type_size(result->type);
        result->nb[0] = result->ne[2] * type_size;
        result->nb[1] = result->ne[0] * result->nb[0];
        result->nb[2] = type_size;
    }

    const int32_t params[] = { s0, s1, p0, p1, d0, d1 };
    zarn_set_op_params(result, params, sizeof(params));

    result->op     = ZARN_OP_CONV_2D_DW;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

zarn_tensor * zarn_conv_3d_direct(zarn_context * ctx, zarn_tensor * a, zarn_tensor * b,
                                  int s0, int s1, int s2, int p0, int p1, int p2, int d0, int d1, int d2,
                                  int c, int n, int oc) {
    // Channels are packed into the last axis of both inputs, so the counts come in separately and
    // are checked against it. With c = 4, oc = 8 and n = 2, a needs 32, b needs 8, and the result
    // gets 16. The casts make the products 64-bit.
    ZARN_ASSERT(a->ne[3] == (int64_t) c * oc);
    ZARN_ASSERT(b->ne[3] == (int64_t) c * n);

    const int64_t ne[4] = {
        zarn_calc_conv_output_size(b->ne[0], a->ne[0], s0, p0, d0),
        zarn_calc_conv_output_size(b->ne[1], a->ne[1], s1, p1, d1),
        zarn_calc_conv_output_size(b->ne[2], a->ne[2], s2, p2, d2),
        (int64_t) oc * n,
    };
    zarn_tensor * result = zarn_new_tensor(ctx, ZARN_TYPE_F32, 4, ne);

    // c, n and oc are stored too, since the packed last axes do not show how they split.
    const int32_t params[] = { s0, s1, s2, p0, p1, p2, d0, d1, d2, c, n, oc };
    zarn_set_op_params(result, params, sizeof(params));

    result->op     = ZARN_OP_CONV_3D;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

zarn_tensor * zarn_conv_transpose_1d(zarn_context * ctx, zarn_tensor * a, zarn_tensor * b, int s0, int p0, int d0) {
    ZARN_ASSERT(zarn_is_matrix(b));
    // The kernel is { K, OC, IC }: its last used axis matches the input channels and ne[1] gives
    // the output channels.
    ZARN_ASSERT(a->ne[2] == b->ne[1]);
    ZARN_ASSERT(a->ne[3] == 1);

    // Only zero padding and unit dilation are accepted, which is why the extent below can leave
    // both out. They are still stored in the params.
    ZARN_ASSERT(p0 == 0);
    ZARN_ASSERT(d0 == 1);

    const int64_t ne[4] = { zarn_calc_conv_transpose_output_size(b->ne[0], a->ne[0], s0), a->ne[1], 1, 1 };
    zarn_tensor * result = zarn_new_tensor(ctx, ZARN_TYPE_F32, 4, ne);

    const int32_t params[] = { s0, p0, d0 };
    zarn_set_op_params(result, params, sizeof(params));

    result->op     = ZARN_OP_CONV_TRANSPOSE_1D;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

zarn_tensor * zarn_conv_transpose_2d_p0(zarn_context * ctx, zarn_tensor * a, zarn_tensor * b, int stride) {
    // Compared with zarn_conv_2d the kernel's channel axes are swapped: ne[3] matches the input
    // and ne[2] gives the output channels.
    ZARN_ASSERT(a->ne[3] == b->ne[2]);

    const int64_t ne[4] = {
        zarn_calc_conv_transpose_output_size(b->ne[0], a->ne[0], stride),
        zarn_calc_conv_transpose_output_size(b->ne[1], a->ne[1], stride),
        a->ne[2],
        b->ne[3],
    };
    zarn_tensor * result = zarn_new_tensor(ctx, ZARN_TYPE_F32, 4, ne);

    // A single stride serves both axes, and it is the only parameter this node carries.
    zarn_set_op_params_i32(result, 0, stride);

    result->op     = ZARN_OP_CONV_TRANSPOSE_2D;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

// -- pooling

// Evaluated in 32-bit floats with in + 2*p fused, so fractional paddings round as the backends expect.
static int64_t zarn_calc_pool_output_size(int64_t ins, int ks, int s, float p) {
    // The cast drops the fraction. With ins = 5, ks = 2, s = 2, no padding gives 3 / 2 + 1 = 2.5
    // and so 2, while p = 0.5 gives 4 / 2 + 1 = 3.
    return (int64_t) ((std::fma(2.0f, p, (float) ins) - (float) ks) / (float) s + 1.0f);
}

zarn_tensor * zarn_pool_1d(zarn_context * ctx, zarn_tensor * a, zarn_op_pool op, int k0, int s0, int p0) {
    const int64_t ne[4] = {
        zarn_calc_pool_output_size(a->ne[0], k0, s0, (float) p0),
        a->ne[1],
        a->ne[2],
        a->ne[3],
    };
    // A kernel longer than the padded input ends up here: ins = 4, k0 = 5, s0 = 2 gives 0.5, which
    // is cut to 0.
    ZARN_ASSERT(ne[0] > 0);

    zarn_tensor * result = zarn_new_tensor(ctx, ZARN_TYPE_F32, 4, ne);

    const int32_t params[] = { op, k0, s0, p0 };
    zarn_set_op_params(result, params, sizeof(params));

    result->op     = ZARN_OP_POOL_1D;
    result->src[0] = a;
    return result;
}

zarn_tensor * zarn_pool_2d(zarn_context * ctx, zarn_tensor * a, zarn_op_pool op,
                           int k0, int k1, int s0, int s1, float p0, float p1) {
    const int64_t ne[4] = {
        zarn_calc_pool_output_size(a->ne[0], k0, s0, p0),
        zarn_calc_pool_output_size(a->ne[1], k1, s1, p1),
        a->ne[2],
        a->ne[3],
    };
    ZARN_ASSERT(ne[0] > 0);
    ZARN_ASSERT(ne[1] > 0);

    zarn_tensor * result = zarn_new_tensor(ctx, ZARN_TYPE_F32, 4, ne);

    // Only the whole part of a padding is stored. A padding of 0.5 counts towards the extents
    // above but is 0 in the params.
    const int32_t params[] = { op, k0, k1, s0, s1, (int32_t) p0, (int32_t) p1 };
    zarn_set_op_params(result, params, sizeof(params));

    result->op     = ZARN_OP_POOL_2D;
    result->src[0] = a;
    return result;
}

zarn_tensor * zarn_pool_2d_back(zarn_context * ctx, zarn_tensor * a, zarn_tensor * af, zarn_op_pool op,
                                int k0, int k1, int s0, int s1, float p0, float p1) {
    // The result copies the extents of af instead of deriving them, because rounding in the
    // forward size formula cannot be undone.
    zarn_tensor * result = zarn_new_tensor(ctx, ZARN_TYPE_F32, 4, af->ne);

    const int32_t params[] = { op, k0, k1, s0, s1, (int32_t) p0, (int32_t) p1 };
    zarn_set_op_params(result, params, sizeof(params));

    result->op     = ZARN_OP_POOL_2D_BACK;
    result->src[0] = a;
    result->src[1] = af;
    return result;
}

// -- resampling

static zarn_tensor * zarn_interpolate_impl(zarn_context * ctx, zarn_tensor * a,
                                           int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3, uint32_t mode) {
    // The low 8 bits of mode select the filter and the higher bits carry flags. Antialiasing is
    // accepted only together with bilinear filtering.
    ZARN_ASSERT((mode & 0xFF) < ZARN_SCALE_MODE_COUNT);
    ZARN_ASSERT(!(mode & ZARN_SCALE_FLAG_ANTIALIAS) || (mode & 0xFF) == ZARN_SCALE_MODE_BILINEAR);
    ZARN_ASSERT(a->type == ZARN_TYPE_F32);

    zarn_tensor * result = zarn_new_tensor_4d(ctx, a->type, ne0, ne1, ne2, ne3);

    // The whole word is stored, flags included, so a reader has to mask it before comparing it
    // with a mode.
    zarn_set_op_params_i32(result, 0, (int32_t) mode);

    result->op     = ZARN_OP_UPSCALE;
    result->src[0] = a;
    return result;
}

zarn_tensor * zarn_upscale(zarn_context * ctx, zarn_tensor * a, int scale_factor, uint32_t mode) {
    // Enlarges the first two axes only, by a whole factor of at least 2. For shrinking, uneven
    // factors or the outer axes, the variants below take target extents directly.
    ZARN_ASSERT(scale_factor > 1);
    return zarn_interpolate_impl(ctx, a, a->ne[0] * scale_factor, a->ne[1] * scale_factor, a->ne[2], a->ne[3], mode);
}

zarn_tensor * zarn_upscale_ext(zarn_context * ctx, zarn_tensor * a, int ne0, int ne1, int ne2, int ne3, uint32_t mode) {
    return zarn_interpolate_impl(ctx, a, ne0, ne1, ne2, ne3, mode);
}

zarn_tensor * zarn_interpolate(zarn_context * ctx, zarn_tensor * a,
                               int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3, uint32_t mode) {
    return zarn_interpolate_impl(ctx, a, ne0, ne1, ne2, ne3, mode);
}

// -- padding

static zarn_tensor * zarn_pad_impl(zarn_context * ctx, zarn_tensor * a,
                                   int lp0, int rp0, int lp1, int rp1, int lp2, int rp2, int lp3, int rp3,
                                   bool circular) {
    zarn_tensor * result = zarn_new_tensor_4d(ctx, a->type,
                                              a->ne[0] + lp0 + rp0,
                                              a->ne[1] + lp1 + rp1,
                                              a->ne[2] + lp2 + rp2,
                                              a->ne[3] + lp3 + rp3);

    // Amounts go in as left and right pairs, axis by axis, with the wrap-around flag last. A row
    // of 5 with lp0 = 1 and rp0 = 2 becomes 8 long.
    const int32_t params[] = { lp0, rp0, lp1, rp1, lp2, rp2, lp3, rp3, circular ? 1 : 0 };
    zarn_set_op_params(result, params, sizeof(params));

    result->op     = ZARN_OP_PAD;
    result->src[0] = a;
    return result;
}

// Adds elements only at the end of each axis; zarn_pad_ext is the variant that also takes amounts
// for the start.
zarn_tensor * zarn_pad(zarn_context * ctx, zarn_tensor * a, int p0, int p1, int p2, int p3) {
    return zarn_pad_impl(ctx, a, 0, p0, 0, p1, 0, p2, 0, p3, false);
}

zarn_tensor * zarn_pad_circular(zarn_context * ctx, zarn_tensor * a, int p0, int p1, int p2, int p3) {
    return zarn_pad_impl(ctx, a, 0, p0, 0, p1, 0, p2, 0, p3, true);
}

zarn_tensor * zarn_pad_ext(zarn_context * ctx, zarn_tensor * a,
                           int lp0, int rp0, int lp1, int rp1, int lp2, int rp2, int lp3, int rp3) {
    return zarn_pad_impl(ctx, a, lp0, rp0, lp1, rp1, lp2, rp2, lp3, rp3, false);
}

zarn_tensor * zarn_pad_ext_circular(zarn_context * ctx, zarn_tensor * a,
                                    int lp0, int rp0, int lp1, int rp1, int lp2, int rp2, int lp3, int rp3) {
    return zarn_pad_impl(ctx, a, lp0, rp0, lp1, rp1, lp2, rp2, lp3, rp3, true);
}

// A row of 4 accepts up to 3 extra elements on each side, so it can grow to 10. A row of 1 accepts
// none.
zarn_tensor * zarn_pad_reflect_1d(zarn_context * ctx, zarn_tensor * a, int p0, int p1) {
    ZARN_ASSERT(p0 >= 0);
    ZARN_ASSERT(p1 >= 0);

    // a mirror can reach at most one element short of the row's far end
    ZARN_ASSERT(p0 < a->ne[0]);
    ZARN_ASSERT(p1 < a->ne[0]);

    ZARN_ASSERT(zarn_is_contiguous(a));
    ZARN_ASSERT(a->type == ZARN_TYPE_F32);

    zarn_tensor * result = zarn_new_tensor_4d(ctx, a->type, a->ne[0] + p0 + p1, a->ne[1], a->ne[2], a->ne[3]);

    const int32_t params[] = { p0, p1 };
    zarn_set_op_params(result, params, sizeof(params));

    result->op     = ZARN_OP_PAD_REFLECT_1D;
    result->src[0] = a;
    return result;
}

// -- cyclic shift

zarn_tensor * zarn_roll(zarn_context * ctx, zarn_tensor * a, int shift0, int shift1, int shift2, int shift3) {
    // Elements must be packed within a row, while the outer axes may have strides of their own.
    ZARN_ASSERT(a->nb[0] == zarn_type_size(a->type));
    // Shifts may be negative but must stay below the extent, so an axis of length 1 takes only 0.
    // Callers with larger shifts have to reduce them first.
    ZARN_ASSERT(abs(shift0) < a->ne[0]);
    ZARN_ASSERT(abs(shift1) < a->ne[1]);
    ZARN_ASSERT(abs(shift2) < a->ne[2]);
    ZARN_ASSERT(abs(shift3) < a->ne[3]);

    zarn_tensor * result = zarn_dup_tensor(ctx, a);

    const int32_t params[] = { shift0, shift1, shift2, shift3 };
    zarn_set_op_params(result, params, sizeof(params));

    result->op     = ZARN_OP_ROLL;
    result->src[0] = a;
    return result;
}

// -- windows and relative positions

zarn_tensor * zarn_win_part(zarn_context * ctx, zarn_tensor * a, int w) {
    // The last axis of the result counts windows, which leaves no room for a batch.
    ZARN_ASSERT(a->ne[3] == 1);
    ZARN_ASSERT(a->type == ZARN_TYPE_F32);
    // the padding below divides by w
    ZARN_ASSERT(w > 0);

    // pad width and height up to multiples of w
    const int px = (w - a->ne[1] % w) % w;
    // The outer modulo turns a full w into 0 when the extent is already a multiple. With w = 14,
    // an extent of 64 needs 14 - 8 = 6, and 28 needs 14 - 0 = 14, which becomes 0.
    const int py = (w - a->ne[2] % w) % w;

    // These divisions are exact thanks to the padding: (6 + 64) / 14 = 5 windows along an axis of
    // 64, so a 64x64 input gives 25.
    const int npx = (px + a->ne[1]) / w;
    const int npy = (py + a->ne[2]) / w;
    const int np  = npx * npy;

    const int64_t ne[4] = { a->ne[0], w, w, np };
    zarn_tensor * result = zarn_new_tensor(ctx, ZARN_TYPE_F32, 4, ne);

    const int32_t params[] = { npx, npy, w };
    zarn_set_op_params(result, params, sizeof(params));

    result->op     = ZARN_OP_WIN_PART;
    result->src[0] = a;
    return result;
}

zarn_tensor * zarn_win_unpart(zarn_context * ctx, zarn_tensor * a, int w0, int h0, int w) {
    ZARN_ASSERT(a->type == ZARN_TYPE_F32);
    // computing the node divides by w to find each cell's window
    ZARN_ASSERT(w > 0);

    // The size before padding cannot be read from the windows, so the caller passes it as w0 and
    // h0. Only w goes into the params, as the other two remain readable from the result's extents.
    const int64_t ne[3] = { a->ne[0], w0, h0 };
    zarn_tensor * result = zarn_new_tensor(ctx, ZARN_TYPE_F32, 3, ne);

    zarn_set_op_params_i32(result, 0, w);

    result->op     = ZARN_OP_WIN_UNPART;
    result->src[0] = a;
    return result;
}

#ifndef MAX
// Used only if no header has defined it. It evaluates the larger argument twice, so arguments must
// have no side effects.
#define MAX(a, b) ((a) > (b) ? (a) : (b))
#endif

zarn_tensor * zarn_get_rel_pos(zarn_context * ctx, zarn_tensor * a, int qh, int kh) {
    ZARN_ASSERT(qh == kh);
    // a needs one row for each possible distance between two positions: for a size of 3 these run
    // from -2 to 2, which makes 5 rows.
    ZARN_ASSERT(2*MAX(qh, kh) - 1 == a->ne[1]);

    const int64_t ne[3] = { a->ne[0], kh, qh };
    zarn_tensor * result = zarn_new_tensor(ctx, ZARN_TYPE_F16, 3, ne);

    result->op     = ZARN_OP_GET_REL_POS;
    result->src[0] = a;
    return result;
}

static zarn_tensor * zarn_add_rel_pos_impl(zarn_context * ctx, zarn_tensor * a, zarn_tensor * pw, zarn_tensor * ph,
                                           bool inplace) {
    ZARN_ASSERT(zarn_are_same_shape(pw, ph));
    ZARN_ASSERT(zarn_is_contiguous(a));
    ZARN_ASSERT(zarn_is_contiguous(pw));
    ZARN_ASSERT(zarn_is_contiguous(ph));
    ZARN_ASSERT(ph->type == ZARN_TYPE_F32);
    ZARN_ASSERT(pw->type == ZARN_TYPE_F32);
    // The last three checks tie the tables to a: for pw->ne = { 14, 14, 14, B }, a must be { 196,
    // 196, B }. Since ph has the same shape as pw, squaring pw->ne[0] means the key side must be
    // square.
    ZARN_ASSERT(pw->ne[3] == a->ne[2]);
    ZARN_ASSERT(pw->ne[0]*pw->ne[0] == a->ne[0]);
    ZARN_ASSERT(pw->ne[1]*pw->ne[2] == a->ne[1]);

    // The in-place form returns a view of a, so computing it overwrites a's values; the other form
    // gets a tensor of its own. The flag stored next records which one was built.
    zarn_tensor * result = inplace ? zarn_view_tensor(ctx, a) : zarn_dup_tensor(ctx, a);
    zarn_set_op_params_i32(result, 0, inplace ? 1 : 0);

    result->op     = ZARN_OP_ADD_REL_POS;
    result->src[0] = a;
    result->src[1] = pw;
    result->src[2] = ph;
    return result;
}

zarn_tensor * zarn_add_rel_pos(zarn_context * ctx, zarn_tensor * a, zarn_tensor * pw, zarn_tensor * ph) {
    return zarn_add_rel_pos_impl(ctx, a, pw, ph, false);
}

zarn_tensor * zarn_add_rel_pos_inplace(zarn_context * ctx, zarn_tensor * a, zarn_tensor * pw, zarn_tensor * ph) {
    return zarn_add_rel_pos_impl(ctx, a, pw, ph, true);
}
