// Builds graph nodes that copy, reinterpret, overwrite or select tensor data; the constructors
// record an op, its sources and its parameters, and the element work waits until a backend
// computes the node. Reshapes, views, permutations and transpositions share the source's data and
// change only shape, strides or offset. Casts, cont nodes and row gathers get a result of their
// own, while zarn_cpy, zarn_set_rows and the in-place variants return a view of the tensor they
// write to. Shape rules are asserted while the graph is being built.
#define ZARN_FILE "zarn/src/zarn"
#include "zarn.h"
#include "zarn-impl.h"

#include <cstdint>
#include <cstring>

// Copies, reshapes, views, permutations, strided writes, row gathers and scatters, causal masks.

// ---------------------------------------------------------------------------------------------
// Copies

zarn_tensor * zarn_cpy(zarn_context * ctx, zarn_tensor * a, zarn_tensor * b) {
    // Only the element counts have to match, not the shapes or types: a of {6} can be copied into
    // b of {2, 3}, since both hold 6 elements. The returned node has b's shape.
    ZARN_ASSERT(zarn_nelements(a) == zarn_nelements(b));

    // the node writes into b's data, so the result is a view of b
    zarn_tensor * result = zarn_view_tensor(ctx, b);
    if (b->name[0] != '\0') {
        zarn_format_name(result, "%s (copy of %s)", b->name, a->name);
    } else {
        zarn_format_name(result, "%s (copy)", a->name);
    }

    result->op     = ZARN_OP_CPY;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

// Converts through the same op as zarn_cpy, with the source in slot 0 and the destination in slot
// 1. Because slot 1 points back at the node itself, code that follows sources without tracking
// visited nodes would not terminate.
zarn_tensor * zarn_cast(zarn_context * ctx, zarn_tensor * a, zarn_type type) {
    zarn_tensor * result = zarn_new_tensor_impl(ctx, type, ZARN_MAX_DIMS, a->ne, nullptr, 0);
    zarn_format_name(result, "%s (copy)", a->name);

    result->op     = ZARN_OP_CPY;
    result->src[0] = a;
    result->src[1] = result; // the copy's destination is the result itself
    return result;
}

// Unlike the reshapes below, this asks nothing about a's strides, so a permuted or transposed
// tensor can be passed. The result is not a view of a and may take another shape with the same
// element count: {4, 6} can become {8, 3}, 24 elements either way.
zarn_tensor * zarn_cont_4d(zarn_context * ctx, zarn_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
    ZARN_ASSERT(zarn_nelements(a) == (ne0*ne1*ne2*ne3));

    const int64_t ne[ZARN_MAX_DIMS] = { ne0, ne1, ne2, ne3 };
    zarn_tensor * result = zarn_new_tensor_impl(ctx, a->type, ZARN_MAX_DIMS, ne, nullptr, 0);
    zarn_format_name(result, "%s (cont)", a->name);

    result->op     = ZARN_OP_CONT;
    result->src[0] = a;
    return result;
}

zarn_tensor * zarn_cont(zarn_context * ctx, zarn_tensor * a) {
    return zarn_cont_4d(ctx, a, a->ne[0], a->ne[1], a->ne[2], a->ne[3]);
}

zarn_tensor * zarn_cont_1d(zarn_context * ctx, zarn_tensor * a, int64_t ne0) {
    return zarn_cont_4d(ctx, a, ne0, 1, 1, 1);
}

zarn_tensor * zarn_cont_2d(zarn_context * ctx, zarn_tensor * a, int64_t ne0, int64_t ne1) {
    return zarn_cont_4d(ctx, a, ne0, ne1, 1, 1);
}

zarn_tensor * zarn_cont_3d(zarn_context * ctx, zarn_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2) {
    return zarn_cont_4d(ctx, a, ne0, ne1, ne2, 1);
}

// ---------------------------------------------------------------------------------------------
// Reshapes

static zarn_tensor * zarn_reshape_impl(zarn_context * ctx, zarn_tensor * a, int n_dims, const int64_t * ne) {
    // Does no checking of its own: callers must first assert that a is contiguous and that the
    // element counts agree. The result is a view of a from offset 0 with packed strides for the
    // new shape, which would reach the wrong elements if a had gaps or reordered axes.
    zarn_tensor * result = zarn_new_tensor_impl(ctx, a->type, n_dims, ne, a, 0);
    zarn_format_name(result, "%s (reshaped)", a->name);

    result->op     = ZARN_OP_RESHAPE;
    result->src[0] = a;
    return result;
}

// b lends only its shape; it is not recorded as a source, so the node does not depend on b's data.
zarn_tensor * zarn_reshape(zarn_context * ctx, zarn_tensor * a, zarn_tensor * b) {
    ZARN_ASSERT(zarn_is_contiguous(a));
    ZARN_ASSERT(zarn_nelements(a) == zarn_nelements(b));
    return zarn_reshape_impl(ctx, a, ZARN_MAX_DIMS, b->ne);
}

zarn_tensor * zarn_reshape_1d(zarn_context * ctx, zarn_tensor * a, int64_t ne0) {
    ZARN_ASSERT(zarn_is_contiguous(a));
    ZARN_ASSERT(zarn_nelements(a) == ne0);
    const int64_t ne[1] = { ne0 };
    return zarn_reshape_impl(ctx, a, 1, ne);
}

zarn_tensor * zarn_reshape_2d(zarn_context * ctx, zarn_tensor * a, int64_t ne0, int64_t ne1) {
    ZARN_ASSERT(zarn_is_contiguous(a));
    ZARN_ASSERT(zarn_nelements(a) == ne0*ne1);
    const int64_t ne[2] = { ne0, ne1 };
    return zarn_reshape_impl(ctx, a, 2, ne);
}

zarn_tensor * zarn_reshape_3d(zarn_context * ctx, zarn_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2) {
    ZARN_ASSERT(zarn_is_contiguous(a));
    ZARN_ASSERT(zarn_nelements(a) == ne0*ne1*ne2);
    const int64_t ne[3] = { ne0, ne1, ne2 };
    return zarn_reshape_impl(ctx, a, 3, ne);
}

zarn_tensor * zarn_reshape_4d(zarn_context * ctx, zarn_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
    ZARN_ASSERT(zarn_is_contiguous(a));
    ZARN_ASSERT(zarn_nelements(a) == ne0*ne1*ne2*ne3);
    const int64_t ne[4] = { ne0, ne1, ne2, ne3 };
    return zarn_reshape_impl(ctx, a, 4, ne);
}

// ---------------------------------------------------------------------------------------------
// Strided views

static zarn_tensor * zarn_view_impl(zarn_context * ctx, zarn_tensor * a, int n_dims, const int64_t * ne, size_t offset) {
    // The byte offset goes to tensor creation and also into the op parameters, as a size_t. Public
    // views that take strides overwrite the packed ones afterwards and then run the bounds check.
    zarn_tensor * result = zarn_new_tensor_impl(ctx, a->type, n_dims, ne, a, offset);
    zarn_format_name(result, "%s (view)", a->name);
    zarn_set_op_params(result, &offset, sizeof(offset));

    result->op     = ZARN_OP_VIEW;
    result->src[0] = a;
    return result;
}

// Tensor creation checked the packed extent only; with the caller's strides in place, every byte the
// view can reach must still lie inside its source, or a backend would read or write past it.
static bool zarn_view_within_source(const zarn_tensor * view) {
    // Empty dimensions are handled first because the span below uses ne - 1, which for 0 would
    // become a huge value once cast to size_t.
    for (int i = 0; i < ZARN_MAX_DIMS; ++i) {
        if (view->ne[i] <= 0) {
            return true; // an empty view reaches nothing
        }
    }

    // end is the offset just past the last reachable byte. It starts as one row and grows by (ne -
    // 1) * nb for each outer dimension. For an F32 view of {4, 3} with nb[1] = 32 at offset 8 it
    // reaches 16 + 2*32 + 8 = 88, so the source needs at least 88 bytes.
    size_t end = zarn_row_size(view->type, view->ne[0]);
    for (int i = 1; i < ZARN_MAX_DIMS; ++i) {
        size_t span = 0;
        // A wrapped total could come out small and pass the final comparison, so overflow counts
        // as out of bounds. A dimension of size 1 adds nothing, whatever its stride.
        if (__builtin_mul_overflow((size_t) (view->ne[i] - 1), view->nb[i], &span) ||
            __builtin_add_overflow(end, span, &end)) {
            return false;
        }
    }
    if (__builtin_add_overflow(end, view->view_offs, &end)) {
        return false;
    }
    return end <= zarn_nbytes(view->view_src);
}

zarn_tensor * zarn_view_1d(zarn_context * ctx, zarn_tensor * a, int64_t ne0, size_t offset) {
    const int64_t ne[1] = { ne0 };
    zarn_tensor * result = zarn_view_impl(ctx, a, 1, ne, offset);
    ZARN_ASSERT(zarn_view_within_source(result));
    return result;
}

// The strides must be in place before the bounds check, which reads them from the result. nb[2]
// spans all ne1 rows, and nb[3] repeats it because ne[2] is 1: with ne1 = 3 and nb1 = 32 both are
// 96.
zarn_tensor * zarn_view_2d(zarn_context * ctx, zarn_tensor * a, int64_t ne0, int64_t ne1, size_t nb1, size_t offset) {
    const int64_t ne[2] = { ne0, ne1 };
    zarn_tensor * result = zarn_view_impl(ctx, a, 2, ne, offset);
    result->nb[1] = nb1;
    result->nb[2] = nb1*ne1;
    result->nb[3] = result->nb[2];
    ZARN_ASSERT(zarn_view_within_source(result));
    return result;
}

zarn_tensor * zarn_view_3d(zarn_context * ctx, zarn_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2,
                           size_t nb1, size_t nb2, size_t offset) {
    const int64_t ne[3] = { ne0, ne1, ne2 };
    zarn_tensor * result = zarn_view_impl(ctx, a, 3, ne, offset);
    result->nb[1] = nb1;
    result->nb[2] = nb2;
    result->nb[3] = nb2*ne2;
    ZARN_ASSERT(zarn_view_within_source(result));
    return result;
}

// All three outer strides come from the caller and none is derived, so the bounds check is what
// ties them to the size of a.
zarn_tensor * zarn_view_4d(zarn_context * ctx, zarn_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3,
                           size_t nb1, size_t nb2, size_t nb3, size_t offset) {
    const int64_t ne[4] = { ne0, ne1, ne2, ne3 };
    zarn_tensor * result = zarn_view_impl(ctx, a, 4, ne, offset);
    result->nb[1] = nb1;
    result->nb[2] = nb2;
    result->nb[3] = nb3;
    ZARN_ASSERT(zarn_view_within_source(result));
    return result;
}

// ---------------------------------------------------------------------------------------------
// Permutation and transposition

zarn_tensor * zarn_permute(zarn_context * ctx, zarn_tensor * a, int axis0, int axis1, int axis2, int axis3) {
    // Each axis argument names where a dimension of a goes, not where a result dimension comes
    // from. Axes 1, 2, 0, 3 turn ne {10, 20, 30, 40} into {30, 10, 20, 40}.
    ZARN_ASSERT(axis0 >= 0 && axis0 < ZARN_MAX_DIMS);
    ZARN_ASSERT(axis1 >= 0 && axis1 < ZARN_MAX_DIMS);
    ZARN_ASSERT(axis2 >= 0 && axis2 < ZARN_MAX_DIMS);
    ZARN_ASSERT(axis3 >= 0 && axis3 < ZARN_MAX_DIMS);

    // With a repeated axis one result slot would be written twice, and another would keep the
    // value it got from a through zarn_view_tensor.
    ZARN_ASSERT(axis0 != axis1);
    ZARN_ASSERT(axis0 != axis2);
    ZARN_ASSERT(axis0 != axis3);
    ZARN_ASSERT(axis1 != axis2);
    ZARN_ASSERT(axis1 != axis3);
    ZARN_ASSERT(axis2 != axis3);

    zarn_tensor * result = zarn_view_tensor(ctx, a);
    zarn_format_name(result, "%s (permuted)", a->name);

    const int axes[ZARN_MAX_DIMS] = { axis0, axis1, axis2, axis3 };
    // Size and stride move together, so the same bytes are addressed in a different order and no
    // element is moved.
    for (int i = 0; i < ZARN_MAX_DIMS; ++i) {
        result->ne[axes[i]] = a->ne[i];
        result->nb[axes[i]] = a->nb[i];
    }

    zarn_set_op_params(result, axes, sizeof(axes));

    result->op     = ZARN_OP_PERMUTE;
    result->src[0] = a;
    return result;
}

// Gives the same shape and strides as zarn_permute with axes 1, 0, 2, 3, but under its own op and
// without stored parameters.
zarn_tensor * zarn_transpose(zarn_context * ctx, zarn_tensor * a) {
    zarn_tensor * result = zarn_view_tensor(ctx, a);
    zarn_format_name(result, "%s (transposed)", a->name);

    result->ne[0] = a->ne[1];
    result->ne[1] = a->ne[0];
    result->nb[0] = a->nb[1];
    result->nb[1] = a->nb[0];

    result->op     = ZARN_OP_TRANSPOSE;
    result->src[0] = a;
    return result;
}

// ---------------------------------------------------------------------------------------------
// Writing into a region

static zarn_tensor * zarn_set_impl(zarn_context * ctx, zarn_tensor * a, zarn_tensor * b,
                                   size_t nb1, size_t nb2, size_t nb3, size_t offset, bool inplace) {
    // The result takes a's shape, not b's, and a stays in source slot 0 whether or not the node
    // works in place.
    ZARN_ASSERT(zarn_nelements(a) >= zarn_nelements(b));

    zarn_tensor * result = inplace ? zarn_view_tensor(ctx, a) : zarn_dup_tensor(ctx, a);

    // The offset shares the signed 32-bit slots; staying below 1 << 30, or 1073741824 bytes, keeps
    // it in range.
    ZARN_ASSERT(offset < (size_t)(1 << 30));
    // the slots are signed 32-bit; a larger stride would be cut and the backend would write elsewhere
    ZARN_ASSERT(nb1 <= INT32_MAX);
    ZARN_ASSERT(nb2 <= INT32_MAX);
    ZARN_ASSERT(nb3 <= INT32_MAX);

    // Parameters are found by position: the three strides, the offset, then the in-place flag.
    // Reordering them here means changing whatever computes the node as well.
    const int32_t params[] = { (int32_t) nb1, (int32_t) nb2, (int32_t) nb3, (int32_t) offset, inplace ? 1 : 0 };
    zarn_set_op_params(result, params, sizeof(params));

    result->op     = ZARN_OP_SET;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

zarn_tensor * zarn_set(zarn_context * ctx, zarn_tensor * a, zarn_tensor * b, size_t nb1, size_t nb2, size_t nb3, size_t offset) {
    return zarn_set_impl(ctx, a, b, nb1, nb2, nb3, offset, false);
}

zarn_tensor * zarn_set_inplace(zarn_context * ctx, zarn_tensor * a, zarn_tensor * b, size_t nb1, size_t nb2, size_t nb3, size_t offset) {
    return zarn_set_impl(ctx, a, b, nb1, nb2, nb3, offset, true);
}

// Borrows a's own strides, so the caller gives only the byte offset at which b starts.
zarn_tensor * zarn_set_1d(zarn_context * ctx, zarn_tensor * a, zarn_tensor * b, size_t offset) {
    return zarn_set_impl(ctx, a, b, a->nb[1], a->nb[2], a->nb[3], offset, false);
}

zarn_tensor * zarn_set_1d_inplace(zarn_context * ctx, zarn_tensor * a, zarn_tensor * b, size_t offset) {
    return zarn_set_impl(ctx, a, b, a->nb[1], a->nb[2], a->nb[3], offset, true);
}

zarn_tensor * zarn_set_2d(zarn_context * ctx, zarn_tensor * a, zarn_tensor * b, size_t nb1, size_t offset) {
    return zarn_set_impl(ctx, a, b, nb1, a->nb[2], a->nb[3], offset, false);
}

zarn_tensor * zarn_set_2d_inplace(zarn_context * ctx, zarn_tensor * a, zarn_tensor * b, size_t nb1, size_t offset) {
    return zarn_set_impl(ctx, a, b, nb1, a->nb[2], a->nb[3], offset, true);
}

// ---------------------------------------------------------------------------------------------
// Rows

zarn_tensor * zarn_get_rows(zarn_context * ctx, zarn_tensor * a, zarn_tensor * b) {
    // b holds row numbers, and its outer dimensions line up with a's planes. An a of {64, 1000}
    // and 7 indices in b give {64, 7, 1, 1}.
    ZARN_ASSERT(a->ne[2] == b->ne[1]);
    ZARN_ASSERT(a->ne[3] == b->ne[2]);
    ZARN_ASSERT(b->ne[3] == 1);
    ZARN_ASSERT(b->type == ZARN_TYPE_I32);

    // I32 rows keep their type; rows of every other type come out as F32.
    const zarn_type type = a->type == ZARN_TYPE_I32 ? ZARN_TYPE_I32 : ZARN_TYPE_F32;
    const int64_t ne[ZARN_MAX_DIMS] = { a->ne[0], b->ne[0], b->ne[1], b->ne[2] };
    zarn_tensor * result = zarn_new_tensor_impl(ctx, type, ZARN_MAX_DIMS, ne, nullptr, 0);

    result->op     = ZARN_OP_GET_ROWS;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

// c lends only its shape: its ne[1] becomes the row count of the result, and it is not recorded as
// a source. With a of {64, 7}, 7 indices in b and c of {64, 1000}, the result is {64, 1000}.
zarn_tensor * zarn_get_rows_back(zarn_context * ctx, zarn_tensor * a, zarn_tensor * b, zarn_tensor * c) {
    ZARN_ASSERT(zarn_is_matrix(a) && zarn_is_vector(b) && b->type == ZARN_TYPE_I32);
    ZARN_ASSERT(zarn_is_matrix(c) && (a->ne[0] == c->ne[0]));

    const int64_t ne[2] = { a->ne[0], c->ne[1] };
    zarn_tensor * result = zarn_new_tensor_impl(ctx, ZARN_TYPE_F32, 2, ne, nullptr, 0);

    result->op     = ZARN_OP_GET_ROWS_BACK;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

// Scatters the rows of b into a at the positions in c, one index per row. The index planes may be
// fewer than b's if they divide evenly: b of {64, 7, 4, 1} accepts c of {7, 2, 1, 1}, as 4 % 2 is
// 0.
zarn_tensor * zarn_set_rows(zarn_context * ctx, zarn_tensor * a, zarn_tensor * b, zarn_tensor * c) {
    ZARN_ASSERT(a->ne[0] == b->ne[0]);
    ZARN_ASSERT(a->ne[2] == b->ne[2]);
    ZARN_ASSERT(a->ne[3] == b->ne[3]);
    ZARN_ASSERT(b->ne[1] == c->ne[0]);
    // an index tensor without rows or planes would divide by zero in the next two checks
    ZARN_ASSERT(c->ne[1] > 0 && c->ne[2] > 0);
    ZARN_ASSERT(b->ne[2] % c->ne[1] == 0);
    ZARN_ASSERT(b->ne[3] % c->ne[2] == 0);
    ZARN_ASSERT(c->ne[3] == 1);
    ZARN_ASSERT(b->type == ZARN_TYPE_F32 || b->type == ZARN_TYPE_F16);
    ZARN_ASSERT(c->type == ZARN_TYPE_I64 || c->type == ZARN_TYPE_I32);
    ZARN_ASSERT(zarn_is_contiguous_rows(a));
    ZARN_ASSERT(zarn_is_contiguous_rows(b));

    // computing the node writes into a
    zarn_tensor * result = zarn_view_tensor(ctx, a);

    // The destination sits in slot 2 here, after the rows and the indices, whereas zarn_set_impl
    // keeps it in slot 0.
    result->op     = ZARN_OP_SET_ROWS;
    result->src[0] = b;
    result->src[1] = c;
    result->src[2] = a;
    return result;
}

// ---------------------------------------------------------------------------------------------
// Causal masks

static zarn_tensor * zarn_diag_mask_impl(zarn_context * ctx, zarn_tensor * a, int n_past, zarn_op op, bool inplace) {
    // Serves both mask ops. The in-place choice shows only in the result being a view of a; unlike
    // in zarn_set_impl, it is not stored as a parameter.
    zarn_tensor * result = inplace ? zarn_view_tensor(ctx, a) : zarn_dup_tensor(ctx, a);
    zarn_set_op_params_i32(result, 0, n_past);

    result->op     = op;
    result->src[0] = a;
    return result;
}

zarn_tensor * zarn_diag_mask_inf(zarn_context * ctx, zarn_tensor * a, int n_past) {
    return zarn_diag_mask_impl(ctx, a, n_past, ZARN_OP_DIAG_MASK_INF, false);
}

zarn_tensor * zarn_diag_mask_inf_inplace(zarn_context * ctx, zarn_tensor * a, int n_past) {
    return zarn_diag_mask_impl(ctx, a, n_past, ZARN_OP_DIAG_MASK_INF, true);
}

zarn_tensor * zarn_diag_mask_zero(zarn_context * ctx, zarn_tensor * a, int n_past) {
    return zarn_diag_mask_impl(ctx, a, n_past, ZARN_OP_DIAG_MASK_ZERO, false);
}

zarn_tensor * zarn_diag_mask_zero_inplace(zarn_context * ctx, zarn_tensor * a, int n_past) {
    return zarn_diag_mask_impl(ctx, a, n_past, ZARN_OP_DIAG_MASK_ZERO, true);
}
