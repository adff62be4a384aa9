// Reverse-mode differentiation: appends to a forward graph the nodes that compute the loss gradient
// of every tensor on a path from a parameter to the loss. Nothing is computed here.
#define ZARN_FILE "zarn/src/zarn"
#include "zarn-impl.h"

#include <stdio.h>

#include <vector>

namespace {

// A hash slot number ties a tensor to its entries in grads and grad_accs, so the helpers below
// pass isrc around and recover the tensor here. An empty slot means the caller computed the index
// wrongly, and the assert stops before a gradient is filed under no tensor.
zarn_tensor * key_of(zarn_cgraph * cgraph, size_t isrc) {
    zarn_tensor * src = cgraph->visited_hash_set.keys[isrc];
    ZARN_ASSERT(src);
    return src;
}

// Last step of each helper that changes grads[isrc]. The slot must already hold the new node: it
// is named after the source and then appended with whatever it depends on. This makes
// cgraph->n_nodes grow during the backward pass.
void finish_grad(zarn_cgraph * cgraph, size_t isrc, zarn_tensor * src) {
    zarn_format_name(cgraph->grads[isrc], "grad for %s", src->name);
    zarn_build_forward_expand(cgraph, cgraph->grads[isrc]);
}

// With an accumulator the sum is written in place, so repeated evaluations add up.
void zarn_add_or_set(zarn_context * ctx, zarn_cgraph * cgraph, size_t isrc, zarn_tensor * tensor) {
    zarn_tensor * src = key_of(cgraph, isrc);
    // An empty slot means this is the first contribution. A tensor used more than once comes
    // through here once per use: for y = x * x with x = 3 and a gradient of 1, the first call
    // stores 3 and the second adds 3, giving 6.
    if (cgraph->grads[isrc]) {
        // Without an accumulator the sum has to be a new node. The tensor in the slot may also be
        // the gradient of another tensor, as ZARN_OP_ADD hands the same grad to both sources, and
        // writing into it would change both.
        cgraph->grads[isrc] = cgraph->grad_accs[isrc] ? zarn_add_inplace(ctx, cgraph->grads[isrc], tensor)
                                                      : zarn_add(ctx, cgraph->grads[isrc], tensor);
    } else {
        // The contribution is stored as it is, without a copy, so several slots can point to one
        // tensor.
        cgraph->grads[isrc] = tensor;
    }
    finish_grad(cgraph, isrc, src);
}

// Variant for a contribution that covers only part of src. The strides nb1 to nb3 and the offset
// are in bytes and must be measured in the layout of the gradient that is written to, not in that
// of tensor.
void zarn_acc_or_set(zarn_context * ctx, zarn_cgraph * cgraph, size_t isrc, zarn_tensor * tensor,
                     size_t nb1, size_t nb2, size_t nb3, size_t offset) {
    zarn_tensor * src = key_of(cgraph, isrc);
    if (cgraph->grads[isrc]) {
        cgraph->grads[isrc] = cgraph->grad_accs[isrc]
            ? zarn_acc_inplace(ctx, cgraph->grads[isrc], tensor, nb1, nb2, nb3, offset)
            : zarn_acc(ctx, cgraph->grads[isrc], tensor, nb1, nb2, nb3, offset);
    } else {
        // The first partial contribution needs a full-size tensor to land in. Scaling src by zero
        // yields one with the shape of src, so elements outside the region end up with a gradient
        // of zero.
        zarn_tensor * a_zero = zarn_scale(ctx, src, 0.0f);
        cgraph->grads[isrc] = zarn_acc(ctx, a_zero, tensor, nb1, nb2, nb3, offset);
    }
    finish_grad(cgraph, isrc, src);
}

// Variant for a single value that goes to every element of src. An existing gradient takes it
// through the add1 operators; the first time it is repeated to the shape of src, because the slot
// must hold a tensor shaped like its source.
void zarn_add1_or_set(zarn_context * ctx, zarn_cgraph * cgraph, size_t isrc, zarn_tensor * tensor) {
    zarn_tensor * src = key_of(cgraph, isrc);
    if (cgraph->grads[isrc]) {
        cgraph->grads[isrc] = cgraph->grad_accs[isrc] ? zarn_add1_inplace(ctx, cgraph->grads[isrc], tensor)
                                                      : zarn_add1(ctx, cgraph->grads[isrc], tensor);
    } else {
        cgraph->grads[isrc] = zarn_repeat(ctx, tensor, src);
    }
    finish_grad(cgraph, isrc, src);
}

// Variant that subtracts the contribution, so rules with a minus sign need no extra negation node
// once a gradient exists. Only the first contribution is negated explicitly, and that path
// requires contiguous rows.
void zarn_sub_or_set(zarn_context * ctx, zarn_cgraph * cgraph, size_t isrc, zarn_tensor * tensor) {
    zarn_tensor * src = key_of(cgraph, isrc);
    if (cgraph->grads[isrc]) {
        cgraph->grads[isrc] = cgraph->grad_accs[isrc] ? zarn_sub_inplace(ctx, cgraph->grads[isrc], tensor)
                                                      : zarn_sub(ctx, cgraph->grads[isrc], tensor);
    } else {
        ZARN_ASSERT(zarn_is_contiguous_rows(tensor));
        cgraph->grads[isrc] = zarn_neg(ctx, tensor);
    }
    finish_grad(cgraph, isrc, src);
}

// Aborts naming the operation: a gradient through an operator without a rule must never be a silent zero.
[[noreturn]] void unsupported(const char * kind, const char * name) {
    ZARN_ABORT("zarn_compute_backward: unsupported %s for backward pass: %s", kind, name);
}

// Keeps a reference to grads_needed, so it must not outlive the vector. When the call returns
// false, isrc may be untouched or may not be a valid slot, so callers use it only after a true
// result.
struct needs {
    zarn_cgraph * cgraph;
    const std::vector<bool> & grads_needed;

    // slot of src, and whether src takes a gradient
    bool operator()(const zarn_tensor * src, size_t & isrc) const {
        if (!src) {
            return false;
        }
        // The checks must stay in this order: the result may be the full marker, which is no index
        // at all, or a slot nobody occupies. Only an occupied slot says anything about src in
        // grads_needed.
        isrc = zarn_hash_find(&cgraph->visited_hash_set, src);
        return isrc != ZARN_HASHSET_FULL && zarn_bitset_get(cgraph->visited_hash_set.used, isrc) && grads_needed[isrc];
    }
};

// Handles one node by the chain rule: it takes the finished gradient of node i and gives each
// source that needs one its share. All users of the node must have been handled before, or the
// gradient read here would lack their contributions.
void zarn_compute_backward(zarn_context * ctx, zarn_cgraph * cgraph, int i, const std::vector<bool> & grads_needed) {
    zarn_tensor * tensor = cgraph->nodes[i];
    zarn_tensor * grad   = zarn_graph_get_grad(cgraph, tensor);
    // No gradient means that no user of this node passed one back, so it does not influence the
    // loss and nothing flows on to its sources.
    if (!grad) {
        return;
    }

    zarn_tensor * src0 = tensor->src[0];
    zarn_tensor * src1 = tensor->src[1];
    zarn_tensor * src2 = tensor->src[2];
    size_t isrc0 = 0;
    size_t isrc1 = 0;
    size_t isrc2 = 0;
    const needs need{ cgraph, grads_needed };
    const bool src0_needs_grads = need(src0, isrc0);
    const bool src1_needs_grads = need(src1, isrc1);
    const bool src2_needs_grads = need(src2, isrc2);

    // Each case multiplies grad by the derivative of the result with respect to one source. The
    // helper chosen decides how that is merged: added, subtracted, spread from one value, or
    // placed in a region.
    switch (tensor->op) {
        case ZARN_OP_NONE:
            break;
        case ZARN_OP_DUP:
            if (src0_needs_grads) {
                zarn_add_or_set(ctx, cgraph, isrc0, grad);
            }
            break;
        case ZARN_OP_ADD:
            if (src0_needs_grads) {
                zarn_add_or_set(ctx, cgraph, isrc0, grad);
            }
            if (src1_needs_grads) {
                zarn_tensor * tmp = grad;
                // When src1 was broadcast, each of its elements fed several results, and its
                // gradient is the sum over them. One row added to three rows with a gradient of 1
                // everywhere gets 3 per element.
                if (!zarn_are_same_shape(src0, src1)) {
                    tmp = zarn_repeat_back(ctx, tmp, src1);
                }
                zarn_add_or_set(ctx, cgraph, isrc1, tmp);
            }
            break;
        case ZARN_OP_ADD1:
            if (src0_needs_grads) {
                zarn_add_or_set(ctx, cgraph, isrc0, grad);
            }
            if (src1_needs_grads) {
                // the one value reaches every element: its gradient is the sum of g (row means would
                // keep g's rows and be off by the row length)
                zarn_add_or_set(ctx, cgraph, isrc1, zarn_sum(ctx, grad));
            }
            break;
        case ZARN_OP_ACC:
            if (src0_needs_grads) {
                zarn_add_or_set(ctx, cgraph, isrc0, grad);
            }
            // src1 was added into a region of src0, so its gradient is that same region of grad.
            // The region's rows need not be adjacent in memory, hence the packing by zarn_cont
            // before the reshape.
            if (src1_needs_grads) {
                const size_t nb1    = (size_t) ((const int32_t *) tensor->op_params)[0];
                const size_t nb2    = (size_t) ((const int32_t *) tensor->op_params)[1];
                const size_t nb3    = (size_t) ((const int32_t *) tensor->op_params)[2];
                const size_t offset = (size_t) ((const int32_t *) tensor->op_params)[3];
                zarn_tensor * view = zarn_view_4d(ctx, grad, src1->ne[0], src1->ne[1], src1->ne[2], src1->ne[3],
                                                  nb1, nb2, nb3, offset);
                zarn_add_or_set(ctx, cgraph, isrc1, zarn_reshape(ctx, zarn_cont(ctx, view), src1));
            }
            break;
        case ZARN_OP_SUB:
            if (src0_needs_grads) {
                zarn_add_or_set(ctx, cgraph, isrc0, grad);
            }
            if (src1_needs_grads) {
                zarn_sub_or_set(ctx, cgraph, isrc1, grad);
            }
            break;
        case ZARN_OP_MUL:
            if (src0_needs_grads) {
                zarn_add_or_set(ctx, cgraph, isrc0, zarn_mul(ctx, grad, src1));
            }
            if (src1_needs_grads) {
                // src0 has the full result shape while src1 may be smaller, so the product is
                // formed at full size and reduced afterwards. With src0 = [1, 2, 3, 4], a
                // single-element src1 and a gradient of 1, src1 gets 10.
                zarn_tensor * tmp = zarn_mul(ctx, src0, grad);
                if (!zarn_are_same_shape(src0, src1)) {
                    tmp = zarn_repeat_back(ctx, tmp, src1);
                }
                zarn_add_or_set(ctx, cgraph, isrc1, tmp);
            }
            break;
        case ZARN_OP_DIV:
            if (src0_needs_grads) {
                zarn_add_or_set(ctx, cgraph, isrc0, zarn_div(ctx, grad, src1));
            }
            if (src1_needs_grads) {
                // The derivative of a / b by b is -a / b², which equals -(a / b) / b, so the
                // forward result is reused. For a = 6 and b = 2 the result is 3 and the amount
                // subtracted is 3 / 2 = 1.5.
                zarn_sub_or_set(ctx, cgraph, isrc1, zarn_mul(ctx, grad, zarn_div(ctx, tensor, src1)));
            }
            break;
        case ZARN_OP_SQR:
            if (src0_needs_grads) {
                zarn_add_or_set(ctx, cgraph, isrc0, zarn_scale(ctx, zarn_mul(ctx, src0, grad), 2.0f));
            }
            break;
        case ZARN_OP_SQRT:
            if (src0_needs_grads) {
                // The derivative 1 / (2 * sqrt(x)) uses the forward result as the root. For x = 9
                // the result is 3 and the factor is 0.5 / 3, one sixth.
                zarn_add_or_set(ctx, cgraph, isrc0, zarn_scale(ctx, zarn_div(ctx, grad, tensor), 0.5f));
            }
            break;
        case ZARN_OP_LOG:
            if (src0_needs_grads) {
                zarn_add_or_set(ctx, cgraph, isrc0, zarn_div(ctx, grad, src0));
            }
            break;
        case ZARN_OP_SIN:
            if (src0_needs_grads) {
                zarn_add_or_set(ctx, cgraph, isrc0, zarn_mul(ctx, grad, zarn_cos(ctx, src0)));
            }
            break;
        case ZARN_OP_COS:
            if (src0_needs_grads) {
                // The derivative of cosine is minus sine; the sign is carried by the subtracting
                // helper.
                zarn_sub_or_set(ctx, cgraph, isrc0, zarn_mul(ctx, grad, zarn_sin(ctx, src0)));
            }
            break;
        case ZARN_OP_SUM:
            if (src0_needs_grads) {
                // Each element enters the sum with weight 1, so the single gradient value goes to
                // all of them unchanged.
                zarn_add1_or_set(ctx, cgraph, isrc0, grad);
            }
            break;
        // Both operators add up several source elements into one result, so each of those elements
        // receives the full gradient of that result. ZARN_OP_REPEAT below is the mirror image and
        // sums instead.
        case ZARN_OP_SUM_ROWS:
        case ZARN_OP_REPEAT_BACK:
            if (src0_needs_grads) {
                zarn_add_or_set(ctx, cgraph, isrc0, zarn_repeat(ctx, grad, src0));
            }
            break;
        case ZARN_OP_MEAN:
            if (src0_needs_grads) {
                // Each element has a weight of one over the row length: with ne[0] = 4 and a
                // gradient of 1, it receives 0.25.
                zarn_add1_or_set(ctx, cgraph, isrc0, zarn_scale(ctx, grad, 1.0f / (float) src0->ne[0]));
            }
            break;
        case ZARN_OP_REPEAT:
            if (src0_needs_grads) {
                zarn_add_or_set(ctx, cgraph, isrc0, zarn_repeat_back(ctx, grad, src0));
            }
            break;
        case ZARN_OP_RMS_NORM:
            if (src0_needs_grads) {
                // The epsilon must be the one used in the forward pass, so it is read back from
                // the node instead of being chosen here.
                const float eps = zarn_get_op_params_f32(tensor, 0);
                zarn_add_or_set(ctx, cgraph, isrc0, zarn_rms_norm_back(ctx, grad, src0, eps));
            }
            break;
        case ZARN_OP_MUL_MAT: {
            // src0 [n, m], src1 [n, p], tensor [m, p]:
            // d src0 = OUT_PROD (src1, grad) and d src1 = OUT_PROD (src0, grad^T), reduced over broadcast batches
            if (src0_needs_grads) {
                ZARN_ASSERT(grad->ne[2] == src1->ne[2]);
                ZARN_ASSERT(grad->ne[3] == src1->ne[3]);
                zarn_tensor * tmp = zarn_out_prod(ctx, src1, grad);
                // A shape mismatch means that one src0 matrix was used for several src1 batches,
                // whose contributions now have to be summed. Only broadcasting along dimension 2
                // is handled, which is what the asserts pin down.
                if (!zarn_are_same_shape(tmp, src0)) {
                    ZARN_ASSERT(tmp->ne[0] == src0->ne[0]);
                    ZARN_ASSERT(tmp->ne[1] == src0->ne[1]);
                    ZARN_ASSERT(tmp->ne[3] == 1);
                    // The view splits the batches so that the uses of one src0 matrix lie along
                    // dimension 3. With 2 matrices in src0 and 6 batches, nr2 is 3, nb2 steps over
                    // 3 matrices and nb3 over 1, so position (i2, i3) is batch 3 * i2 + i3.
                    // zarn_repeat_back then sums over i3.
                    const int64_t nr2 = tmp->ne[2] / src0->ne[2];
                    const size_t  nb2 = tmp->nb[2] * (size_t) nr2;
                    const size_t  nb3 = tmp->nb[2];
                    tmp = zarn_view_4d(ctx, tmp, src0->ne[0], src0->ne[1], src0->ne[2], nr2, tmp->nb[1], nb2, nb3, 0);
                    tmp = zarn_repeat_back(ctx, tmp, src0);
                }
                zarn_add_or_set(ctx, cgraph, isrc0, tmp);
            }
            if (src1_needs_grads) {
                zarn_add_or_set(ctx, cgraph, isrc1, zarn_out_prod(ctx, src0, zarn_transpose(ctx, grad)));
            }
        } break;
        case ZARN_OP_SCALE:
            if (src0_needs_grads) {
                // Only the factor matters: a constant bias has no derivative, so the bias passed
                // on is 0.
                const float s = zarn_get_op_params_f32(tensor, 0);
                zarn_add_or_set(ctx, cgraph, isrc0, zarn_scale_bias(ctx, grad, s, 0.0f));
            }
            break;
        case ZARN_OP_SET: {
            const size_t nb1    = (size_t) ((const int32_t *) tensor->op_params)[0];
            const size_t nb2    = (size_t) ((const int32_t *) tensor->op_params)[1];
            const size_t nb3    = (size_t) ((const int32_t *) tensor->op_params)[2];
            const size_t offset = (size_t) ((const int32_t *) tensor->op_params)[3];

            zarn_tensor * tensor_grad_view = nullptr;
            if (src0_needs_grads || src1_needs_grads) {
                ZARN_ASSERT(src0->type == tensor->type);
                ZARN_ASSERT(!cgraph->grads[isrc0] || cgraph->grads[isrc0]->type == grad->type);
                ZARN_ASSERT(!cgraph->grads[isrc1] || !src1_needs_grads || cgraph->grads[isrc1]->type == grad->type);
                // This view is the part of grad that belongs to src1. src1 gets it as its
                // gradient, and src0 has it removed.
                tensor_grad_view = zarn_view_4d(ctx, grad, src1->ne[0], src1->ne[1], src1->ne[2], src1->ne[3],
                                                nb1, nb2, nb3, offset);
            }
            if (src0_needs_grads) {
                // the overwritten region takes no gradient back to src0
                zarn_tensor * tmp = zarn_neg(ctx, tensor_grad_view);
                // Adding the negated region to grad cancels it to zero. With grad [1, 2, 3, 4] and
                // src1 written over the middle two elements, src0 receives [1, 0, 0, 4] and src1
                // receives [2, 3].
                zarn_add_or_set(ctx, cgraph, isrc0, zarn_acc(ctx, grad, tmp, nb1, nb2, nb3, offset));
            }
            if (src1_needs_grads) {
                zarn_add_or_set(ctx, cgraph, isrc1, zarn_reshape(ctx, zarn_cont(ctx, tensor_grad_view), src1));
            }
        } break;
        case ZARN_OP_CPY:
            // src1 only receives the data; its gradient cannot influence the result
            if (src0_needs_grads) {
                // Source and destination of a copy may differ in shape, and the gradient arrives
                // in the shape of the destination.
                zarn_add_or_set(ctx, cgraph, isrc0, zarn_reshape(ctx, grad, src0));
            }
            break;
        case ZARN_OP_CONT:
            if (src0_needs_grads) {
                ZARN_ASSERT(!cgraph->grads[isrc0] || zarn_is_contiguous(cgraph->grads[isrc0]));
                ZARN_ASSERT(zarn_is_contiguous(grad));
                ZARN_ASSERT(zarn_nelements(tensor) == zarn_nelements(src0));
                zarn_add_or_set(ctx, cgraph, isrc0,
                                zarn_are_same_shape(tensor, src0) ? grad : zarn_reshape(ctx, grad, src0));
            }
            break;
        case ZARN_OP_RESHAPE:
            if (src0_needs_grads) {
                // The gradient can be a strided view, for example after the transpose rule below,
                // and a reshape needs its elements packed in order.
                zarn_tensor * grad_cont = zarn_is_contiguous(grad) ? grad : zarn_cont(ctx, grad);
                zarn_add_or_set(ctx, cgraph, isrc0, zarn_reshape(ctx, grad_cont, src0));
            }
            break;
        case ZARN_OP_VIEW:
            if (src0_needs_grads) {
                // The offset is stored as a size_t across the parameter bytes, so it is copied out
                // whole instead of being read as one int32.
                size_t offset;
                memcpy(&offset, tensor->op_params, sizeof(offset));

                size_t nb1 = tensor->nb[1];
                size_t nb2 = tensor->nb[2];
                size_t nb3 = tensor->nb[3];

                if (cgraph->grads[isrc0] && src0->type != cgraph->grads[isrc0]->type) {
                    // gradient is typically f32 while the source may be f16: strides in gradient elements
                    const size_t ng = zarn_element_size(cgraph->grads[isrc0]);
                    const size_t n0 = zarn_element_size(src0);
                    ZARN_ASSERT(offset % n0 == 0);
                    ZARN_ASSERT(nb1 % n0 == 0);
                    ZARN_ASSERT(nb2 % n0 == 0);
                    ZARN_ASSERT(nb3 % n0 == 0);
                    offset = (offset / n0) * ng;
                    nb1    = (nb1 / n0) * ng;
                    nb2    = (nb2 / n0) * ng;
                    nb3    = (nb3 / n0) * ng;
                }

                // A view covers only part of src0, so the contribution is placed at the view's
                // position, and overlapping views of one tensor add up.
                zarn_acc_or_set(ctx, cgraph, isrc0, grad, nb1, nb2, nb3, offset);
            }
            break;
        case ZARN_OP_PERMUTE:
            if (src0_needs_grads) {
                const int32_t * axes = (const int32_t *) tensor->op_params;
                const int axis0 = axes[0] & 0x3;
                const int axis1 = axes[1] & 0x3;
                const int axis2 = axes[2] & 0x3;
                const int axis3 = axes[3] & 0x3;
                // Builds the inverse permutation: if source axis k went to axes[k], then axis
                // axes[k] has to go back to k. For axes (1, 2, 0, 3) this gives (2, 0, 1, 3).
                int axb[4] = { 0, 0, 0, 0 };
                axb[axis0] = 0;
                axb[axis1] = 1;
                axb[axis2] = 2;
                axb[axis3] = 3;
                zarn_add_or_set(ctx, cgraph, isrc0, zarn_permute(ctx, grad, axb[0], axb[1], axb[2], axb[3]));
            }
            break;
        case ZARN_OP_TRANSPOSE:
            if (src0_needs_grads) {
                zarn_add_or_set(ctx, cgraph, isrc0, zarn_transpose(ctx, grad));
            }
            break;
        case ZARN_OP_GET_ROWS:
            if (src0_needs_grads) {
                // src1 holds the row indexes that tell where each gradient row goes. src0 is
                // passed because the result must have its shape, not that of the selected rows.
                zarn_add_or_set(ctx, cgraph, isrc0, zarn_get_rows_back(ctx, grad, src1, src0));
            }
            break;
        case ZARN_OP_DIAG_MASK_INF:
        case ZARN_OP_DIAG_MASK_ZERO:
            if (src0_needs_grads) {
                const int n_past = ((const int32_t *) tensor->op_params)[0];
                // Masked elements were replaced by a constant, so no gradient may return through
                // them. Both masks therefore use the zero variant here, with the same n_past so
                // that the same elements are hit.
                zarn_add_or_set(ctx, cgraph, isrc0, zarn_diag_mask_zero(ctx, grad, n_past));
            }
            break;
        case ZARN_OP_SOFT_MAX:
            if (src0_needs_grads) {
                const float scale    = zarn_get_op_params_f32(tensor, 0);
                const float max_bias = zarn_get_op_params_f32(tensor, 1);
                // The derivative of softmax can be written in terms of its output, so the forward
                // result is passed instead of src0.
                zarn_add_or_set(ctx, cgraph, isrc0, zarn_soft_max_ext_back(ctx, grad, tensor, scale, max_bias));
            }
            // The forward operator accepts a mask, but no rule exists for its gradient; a mask
            // that depends on a parameter stops here instead of silently getting none.
            ZARN_ASSERT((!src1 || !src1_needs_grads) && "backward pass for softmax mask not implemented");
            break;
        case ZARN_OP_ROPE:
            if (src0_needs_grads) {
                const int32_t * p = (const int32_t *) tensor->op_params;
                const int n_dims     = p[1];
                const int mode       = p[2];
                const int n_ctx_orig = p[4];
                const float freq_base   = zarn_get_op_params_f32(tensor, 5);
                const float freq_scale  = zarn_get_op_params_f32(tensor, 6);
                const float ext_factor  = zarn_get_op_params_f32(tensor, 7);
                const float attn_factor = zarn_get_op_params_f32(tensor, 8);
                const float beta_fast   = zarn_get_op_params_f32(tensor, 9);
                const float beta_slow   = zarn_get_op_params_f32(tensor, 10);
                int sections[ZARN_MROPE_SECTIONS];
                for (int k = 0; k < ZARN_MROPE_SECTIONS; ++k) {
                    // The section sizes follow the ten scalar parameters in the same array,
                    // starting at index 11. They are needed only by the multi-section variant
                    // below.
                    sections[k] = p[11 + k];
                }
                // One position per index of dimension 2 means the plain form. Any other count
                // means that positions are given per section, and the variant that takes the
                // section sizes has to undo the rotation.
                zarn_tensor * rope_back = grad->ne[2] == src1->ne[0]
                    ? zarn_rope_ext_back(ctx, grad, src1, src2, n_dims, mode, n_ctx_orig, freq_base, freq_scale,
                                         ext_factor, attn_factor, beta_fast, beta_slow)
                    : zarn_rope_multi_back(ctx, grad, src1, src2, n_dims, sections, mode, n_ctx_orig, freq_base,
                                           freq_scale, ext_factor, attn_factor, beta_fast, beta_slow);
                zarn_add_or_set(ctx, cgraph, isrc0, rope_back);
            }
            ZARN_ASSERT((!src2 || !src2_needs_grads) && "gradients for freq factors not implemented");
            break;
        case ZARN_OP_IM2COL:
            // The data is src1; src0 is the kernel, which contributes only its shape and so gets
            // no gradient.
            if (src1_needs_grads) {
                const int32_t * p = (const int32_t *) tensor->op_params;
                const int32_t s0 = p[0];
                const int32_t s1 = p[1];
                const int32_t p0 = p[2];
                const int32_t p1 = p[3];
                const int32_t d0 = p[4];
                const int32_t d1 = p[5];
                const bool is_2D = p[6] == 1;
                // The columns alone do not determine the original image size, so the sizes of src1
                // are passed on for the result.
                int64_t ne[4] = { src1->ne[0], src1->ne[1], src1->ne[2], src1->ne[3] };
                zarn_add_or_set(ctx, cgraph, isrc1, zarn_im2col_back(ctx, grad, src0, ne, s0, s1, p0, p1, d0, d1, is_2D));
            }
            break;
        case ZARN_OP_POOL_2D:
            if (src0_needs_grads) {
                const int32_t * p = (const int32_t *) tensor->op_params;
                const enum zarn_op_pool op = (enum zarn_op_pool) p[0];
                zarn_add_or_set(ctx, cgraph, isrc0,
                                zarn_pool_2d_back(ctx, grad, src0, op, p[1], p[2], p[3], p[4], (float) p[5], (float) p[6]));
            }
            break;
        case ZARN_OP_CROSS_ENTROPY_LOSS:
            if (src0_needs_grads) {
                zarn_add_or_set(ctx, cgraph, isrc0, zarn_cross_entropy_loss_back(ctx, grad, src0, src1));
            }
            ZARN_ASSERT(!src1_needs_grads && "backward pass for labels not implemented");
            break;
        case ZARN_OP_UNARY:
            switch (zarn_get_unary_op(tensor)) {
                case ZARN_UNARY_OP_ABS:
                    if (src0_needs_grads) {
                        zarn_add_or_set(ctx, cgraph, isrc0, zarn_mul(ctx, zarn_sgn(ctx, src0), grad));
                    }
                    break;
                case ZARN_UNARY_OP_SGN:
                case ZARN_UNARY_OP_STEP:
                    break;
                case ZARN_UNARY_OP_NEG:
                    if (src0_needs_grads) {
                        zarn_sub_or_set(ctx, cgraph, isrc0, grad);
                    }
                    break;
                case ZARN_UNARY_OP_RELU:
                    if (src0_needs_grads) {
                        // The step function is the derivative: positive inputs pass the gradient
                        // on and negative ones block it.
                        zarn_add_or_set(ctx, cgraph, isrc0, zarn_mul(ctx, zarn_step(ctx, src0), grad));
                    }
                    break;
                case ZARN_UNARY_OP_SILU:
                    if (src0_needs_grads) {
                        zarn_add_or_set(ctx, cgraph, isrc0, zarn_silu_back(ctx, grad, src0));
                    }
                    break;
                case ZARN_UNARY_OP_EXP:
                    if (src0_needs_grads) {
                        // The exponential is its own derivative, so the forward result is reused.
                        // The expm1 rule cannot do this, as its result is smaller by 1: at x = 0
                        // it is 0 while the derivative is 1.
                        zarn_add_or_set(ctx, cgraph, isrc0, zarn_mul(ctx, tensor, grad));
                    }
                    break;
                case ZARN_UNARY_OP_EXPM1:
                    if (src0_needs_grads) {
                        zarn_add_or_set(ctx, cgraph, isrc0, zarn_mul(ctx, grad, zarn_exp(ctx, src0)));
                    }
                    break;
                case ZARN_UNARY_OP_SOFTPLUS:
                    if (src0_needs_grads) {
                        zarn_add_or_set(ctx, cgraph, isrc0, zarn_mul(ctx, grad, zarn_sigmoid(ctx, src0)));
                    }
                    break;
                default:
                    unsupported("unary op", zarn_unary_op_name(zarn_get_unary_op(tensor)));
            }
            break;
        case ZARN_OP_GLU:
            switch (zarn_get_glu_op(tensor)) {
                case ZARN_GLU_OP_SWIGLU:
                    if (src0_needs_grads) {
                        // The result is silu(src0) * src1. The operator can also take both halves
                        // in one tensor, leaving src1 null, and this rule does not cover that
                        // form.
                        ZARN_ASSERT(src1 && "backward pass only implemented for split swiglu");
                        zarn_add_or_set(ctx, cgraph, isrc0, zarn_silu_back(ctx, zarn_mul(ctx, grad, src1), src0));
                    }
                    if (src1_needs_grads) {
                        zarn_add_or_set(ctx, cgraph, isrc1, zarn_mul(ctx, zarn_silu(ctx, src0), grad));
                    }
                    break;
                default:
                    unsupported("glu op", zarn_glu_op_name(zarn_get_glu_op(tensor)));
            }
            break;
        case ZARN_OP_WIN_PART:
        case ZARN_OP_WIN_UNPART:
            ZARN_ASSERT(tensor->op == ZARN_OP_UNARY);
            break;
        default:
            unsupported("zarn op", zarn_op_name(tensor->op));
    }

    // Closing contract for every rule above: a source that needs a gradient must have one by now,
    // in exactly its own shape. A new case that forgets a source or skips the reduction of a
    // broadcast fails here.
    ZARN_ASSERT(!src0_needs_grads || zarn_are_same_shape(src0, cgraph->grads[isrc0]));
    ZARN_ASSERT(!src1_needs_grads || zarn_are_same_shape(src1, cgraph->grads[isrc1]));
    ZARN_ASSERT(!src2_needs_grads || zarn_are_same_shape(src2, cgraph->grads[isrc2]));
}

}  // namespace

// Works in two passes over the forward nodes: the first marks, from sources to users, what depends
// on a parameter, and the second adds gradients from the last node back to the first. grad_accs
// may be null; otherwise it is indexed by forward node and may hold null entries.
void zarn_build_backward_expand(struct zarn_context * ctx, struct zarn_cgraph * cgraph, struct zarn_tensor ** grad_accs) {
    ZARN_ASSERT(cgraph->n_nodes > 0);
    ZARN_ASSERT(cgraph->grads);
    ZARN_ASSERT(cgraph->grad_accs);

    // Taken before anything is appended. Both loops stop at this count, so the gradient nodes
    // added on the way are never differentiated themselves.
    const int n_nodes_f = cgraph->n_nodes;

    // Both arrays are indexed by hash slot, not by node number, so they are cleared over the size
    // of the hash set. Gradients left from an earlier call would otherwise look like
    // contributions.
    memset(cgraph->grads,     0, cgraph->visited_hash_set.size * sizeof(struct zarn_tensor *));
    memset(cgraph->grad_accs, 0, cgraph->visited_hash_set.size * sizeof(struct zarn_tensor *));
    std::vector<bool> grads_needed(cgraph->visited_hash_set.size, false);

    {
        bool any_params = false;
        bool any_loss   = false;
        for (int i = 0; i < n_nodes_f; ++i) {
            struct zarn_tensor * node = cgraph->nodes[i];
            any_params = any_params || (node->flags & ZARN_TENSOR_FLAG_PARAM);
            any_loss   = any_loss   || (node->flags & ZARN_TENSOR_FLAG_LOSS);
        }
        ZARN_ASSERT(any_params && "no trainable parameters found, did you forget to call zarn_set_param?");
        ZARN_ASSERT(any_loss && "no training loss found, did you forget to call zarn_set_loss?");
    }

    for (int i = 0; i < n_nodes_f; ++i) {
        struct zarn_tensor * node = cgraph->nodes[i];

        // Integer tensors such as indexes have no derivative, so they end the path even if their
        // own sources need gradients.
        if (node->type == ZARN_TYPE_I32) {
            continue;
        }
        // rows stored into another tensor (a key-value cache) leave the gradient path: later reads take
        // that tensor, not this node, so no gradient can come back through the store
        if (node->op == ZARN_OP_SET_ROWS) {
            continue;
        }

        bool node_needs_grad = (node->flags & ZARN_TENSOR_FLAG_PARAM) || (node->flags & ZARN_TENSOR_FLAG_LOSS);
        // Marks sources that must not make this node count as dependent on a parameter.
        // zarn_compute_backward gives these sources no gradient either, so a change to a rule
        // there has to be matched here.
        bool ignore_src[ZARN_MAX_SRC] = { false };
        switch (node->op) {
            // only the shape of src0 is used
            case ZARN_OP_IM2COL:
            case ZARN_OP_IM2COL_BACK:
                ignore_src[0] = true;
                break;
            case ZARN_OP_UNARY: {
                // piecewise constant
                const enum zarn_unary_op uop = zarn_get_unary_op(node);
                if (uop == ZARN_UNARY_OP_SGN || uop == ZARN_UNARY_OP_STEP) {
                    ignore_src[0] = true;
                }
            } break;
            // row indexes, positions, and the destination of a copy
            case ZARN_OP_CPY:
            case ZARN_OP_GET_ROWS:
            case ZARN_OP_GET_ROWS_BACK:
            case ZARN_OP_ROPE:
                ignore_src[1] = true;
                break;
            default:
                break;
        }
        // Sources come before their users in the node order, so their marks are final when this
        // node is reached. One marked source is enough, and the search ends there.
        for (int j = 0; j < ZARN_MAX_SRC; ++j) {
            if (!node->src[j] || ignore_src[j]) {
                continue;
            }
            const size_t igrad = zarn_hash_find(&cgraph->visited_hash_set, node->src[j]);
            if (igrad == ZARN_HASHSET_FULL || !zarn_bitset_get(cgraph->visited_hash_set.used, igrad) ||
                !grads_needed[igrad]) {
                continue;
            }
            // A gradient is about to flow into this source, which is possible only for the float
            // types listed; a quantized parameter, for example, stops here.
            ZARN_ASSERT(node->src[j]->type == ZARN_TYPE_F32 || node->src[j]->type == ZARN_TYPE_F16);
            node_needs_grad = true;
            break;
        }
        if (!node_needs_grad) {
            continue;
        }

        // in-place results would overwrite what the backward pass reads
        ZARN_ASSERT(!node->view_src || node->op == ZARN_OP_CPY || node->op == ZARN_OP_VIEW ||
                    node->op == ZARN_OP_RESHAPE || node->op == ZARN_OP_PERMUTE || node->op == ZARN_OP_TRANSPOSE);

        const size_t ihash = zarn_hash_find(&cgraph->visited_hash_set, node);
        ZARN_ASSERT(ihash != ZARN_HASHSET_FULL);
        ZARN_ASSERT(zarn_bitset_get(cgraph->visited_hash_set.used, ihash));
        // A caller's accumulator is installed as the gradient from the start. The helpers then
        // find the slot filled and add into it in place, which keeps the sum in the caller's
        // tensor.
        if (grad_accs && grad_accs[i]) {
            cgraph->grad_accs[ihash] = grad_accs[i];
            cgraph->grads[ihash]     = cgraph->grad_accs[ihash];
        } else if (node->flags & ZARN_TENSOR_FLAG_LOSS) {
            // the loss gradient is 1, set by zarn_graph_reset
            cgraph->grad_accs[ihash] = zarn_new_tensor(ctx, ZARN_TYPE_F32, ZARN_MAX_DIMS, node->ne);
            zarn_format_name(cgraph->grad_accs[ihash], "grad for %s", node->name);
            cgraph->grads[ihash]     = cgraph->grad_accs[ihash];
        }
        // Set only after the checks above, and read both by later nodes in this loop and by the
        // backward pass.
        grads_needed[ihash] = true;
    }

    // Going backwards visits all users of a node before the node itself, so its gradient is
    // complete when it is passed on. In forward order the sums would still be missing terms.
    for (int i = n_nodes_f - 1; i >= 0; --i) {
        zarn_compute_backward(ctx, cgraph, i, grads_needed);
    }
}
