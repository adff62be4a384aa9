// Builds nodes that run a caller's function during graph computation, nodes for cross-entropy loss
// and its gradient, and nodes for AdamW and SGD steps. The custom constructors pack function
// pointer, task count and userdata into one record that travels in op_params; nothing is called
// while the node is built. Losses and optimizer steps use no op_params here and pass everything as
// source tensors, whose slot order the computing code depends on. In-place variants and optimizer
// steps return a view, so their output lands in the first source.
#define ZARN_FILE "zarn/src/zarn"
#include "zarn.h"
#include "zarn-impl.h"

#include <cstring>

// Custom-operator, loss and optimizer-step constructors.

// The record goes into op_params whole; zeroing first keeps its alignment gap deterministic.
static void zarn_set_custom_params(zarn_tensor * result, const zarn_custom_op_params & params) {
    // Copies the bytes of the record, so the caller's local copy may go away afterwards.
    zarn_set_op_params(result, &params, sizeof(params));
}

static zarn_custom_op_params zarn_custom_params_zeroed(int n_tasks, void * userdata) {
    zarn_custom_op_params params;
    // The fun member stays zeroed here. Each caller then sets the one entry that matches the op
    // code it assigns, and the two must agree because the callback signatures differ.
    memset(&params, 0, sizeof(params));
    params.n_tasks  = n_tasks;
    // Only the pointer is kept. Whatever it refers to must stay valid until the graph has been
    // computed for the last time.
    params.userdata = userdata;
    return params;
}

// Stops the build if the record outgrows the space in a tensor, so no check is needed at run time.
static_assert(sizeof(zarn_custom_op_params) <= ZARN_MAX_OP_PARAMS, "custom-op record must fit into op_params");

// -- custom operators

static zarn_tensor * zarn_map_custom1_impl(zarn_context * ctx, zarn_tensor * a, zarn_custom1_op_t fun,
                                           int n_tasks, void * userdata, bool inplace) {
    // Accepts either the special value ZARN_N_TASKS_MAX or a positive count; 0 is refused.
    ZARN_ASSERT(n_tasks == ZARN_N_TASKS_MAX || n_tasks > 0);

    // The result has the shape and type of a in both cases. With a view the callback writes over
    // a's data, and with a duplicate a is left for other nodes to use.
    zarn_tensor * result = inplace ? zarn_view_tensor(ctx, a) : zarn_dup_tensor(ctx, a);

    zarn_custom_op_params params = zarn_custom_params_zeroed(n_tasks, userdata);
    params.fun.custom1 = fun;
    zarn_set_custom_params(result, params);

    result->op     = ZARN_OP_MAP_CUSTOM1;
    result->src[0] = a;
    return result;
}

zarn_tensor * zarn_map_custom1(zarn_context * ctx, zarn_tensor * a, zarn_custom1_op_t fun, int n_tasks, void * userdata) {
    return zarn_map_custom1_impl(ctx, a, fun, n_tasks, userdata, false);
}

zarn_tensor * zarn_map_custom1_inplace(zarn_context * ctx, zarn_tensor * a, zarn_custom1_op_t fun, int n_tasks, void * userdata) {
    return zarn_map_custom1_impl(ctx, a, fun, n_tasks, userdata, true);
}

static zarn_tensor * zarn_map_custom2_impl(zarn_context * ctx, zarn_tensor * a, zarn_tensor * b, zarn_custom2_op_t fun,
                                           int n_tasks, void * userdata, bool inplace) {
    ZARN_ASSERT(n_tasks == ZARN_N_TASKS_MAX || n_tasks > 0);

    // The result follows a alone. b is not compared with it, so the callback has to cope with
    // whatever shapes it is given.
    zarn_tensor * result = inplace ? zarn_view_tensor(ctx, a) : zarn_dup_tensor(ctx, a);

    zarn_custom_op_params params = zarn_custom_params_zeroed(n_tasks, userdata);
    params.fun.custom2 = fun;
    zarn_set_custom_params(result, params);

    result->op     = ZARN_OP_MAP_CUSTOM2;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

zarn_tensor * zarn_map_custom2(zarn_context * ctx, zarn_tensor * a, zarn_tensor * b,
                               zarn_custom2_op_t fun, int n_tasks, void * userdata) {
    return zarn_map_custom2_impl(ctx, a, b, fun, n_tasks, userdata, false);
}

zarn_tensor * zarn_map_custom2_inplace(zarn_context * ctx, zarn_tensor * a, zarn_tensor * b,
                                       zarn_custom2_op_t fun, int n_tasks, void * userdata) {
    return zarn_map_custom2_impl(ctx, a, b, fun, n_tasks, userdata, true);
}

static zarn_tensor * zarn_map_custom3_impl(zarn_context * ctx, zarn_tensor * a, zarn_tensor * b, zarn_tensor * c,
                                           zarn_custom3_op_t fun, int n_tasks, void * userdata, bool inplace) {
    ZARN_ASSERT(n_tasks == ZARN_N_TASKS_MAX || n_tasks > 0);

    // As with two inputs, only a shapes the result; b and c are passed on unchecked.
    zarn_tensor * result = inplace ? zarn_view_tensor(ctx, a) : zarn_dup_tensor(ctx, a);

    zarn_custom_op_params params = zarn_custom_params_zeroed(n_tasks, userdata);
    params.fun.custom3 = fun;
    zarn_set_custom_params(result, params);

    result->op     = ZARN_OP_MAP_CUSTOM3;
    result->src[0] = a;
    result->src[1] = b;
    result->src[2] = c;
    return result;
}

zarn_tensor * zarn_map_custom3(zarn_context * ctx, zarn_tensor * a, zarn_tensor * b, zarn_tensor * c,
                               zarn_custom3_op_t fun, int n_tasks, void * userdata) {
    return zarn_map_custom3_impl(ctx, a, b, c, fun, n_tasks, userdata, false);
}

zarn_tensor * zarn_map_custom3_inplace(zarn_context * ctx, zarn_tensor * a, zarn_tensor * b, zarn_tensor * c,
                                       zarn_custom3_op_t fun, int n_tasks, void * userdata) {
    return zarn_map_custom3_impl(ctx, a, b, c, fun, n_tasks, userdata, true);
}

zarn_tensor * zarn_custom_4d(zarn_context * ctx, zarn_type type, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3,
                             zarn_tensor ** args, int n_args, zarn_custom_op_t fun, int n_tasks, void * userdata) {
    // Filling starts at src[0], so at most ZARN_MAX_SRC - 1 inputs are accepted and the last slot
    // stays free.
    ZARN_ASSERT(n_args < ZARN_MAX_SRC);

    // Type and extents come from the caller, so this node can have a shape unrelated to its
    // inputs, or no inputs at all.
    zarn_tensor * result = zarn_new_tensor_4d(ctx, type, ne0, ne1, ne2, ne3);

    zarn_custom_op_params params = zarn_custom_params_zeroed(n_tasks, userdata);
    params.fun.custom = fun;
    zarn_set_custom_params(result, params);

    result->op = ZARN_OP_CUSTOM;
    // The tensor pointers are copied, so the args array itself can be temporary. With n_args = 0
    // it is not read.
    for (int i = 0; i < n_args; i++) {
        result->src[i] = args[i];
    }
    return result;
}

zarn_tensor * zarn_custom_inplace(zarn_context * ctx, zarn_tensor * a, zarn_tensor ** args, int n_args,
                                  zarn_custom_op_t fun, int n_tasks, void * userdata) {
    // The limit is one lower than in zarn_custom_4d because a takes src[0] and the arguments move
    // up by one. The highest slot filled is the same in both.
    ZARN_ASSERT(n_args < ZARN_MAX_SRC - 1);

    zarn_tensor * result = zarn_view_tensor(ctx, a);

    zarn_custom_op_params params = zarn_custom_params_zeroed(n_tasks, userdata);
    params.fun.custom = fun;
    zarn_set_custom_params(result, params);

    result->op     = ZARN_OP_CUSTOM;
    result->src[0] = a;
    for (int i = 0; i < n_args; i++) {
        result->src[i + 1] = args[i];
    }
    return result;
}

// -- losses

zarn_tensor * zarn_cross_entropy_loss(zarn_context * ctx, zarn_tensor * a, zarn_tensor * b) {
    // b needs a value for every element of a, so class indices alone do not fit.
    ZARN_ASSERT(zarn_are_same_shape(a, b));

    // The whole input is reduced to one element, in the type of a.
    zarn_tensor * result = zarn_new_tensor_1d(ctx, a->type, 1);

    result->op     = ZARN_OP_CROSS_ENTROPY_LOSS;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

zarn_tensor * zarn_cross_entropy_loss_back(zarn_context * ctx, zarn_tensor * a, zarn_tensor * b, zarn_tensor * c) {
    // a is a single value, matching the forward result, while b and c correspond to the forward a
    // and b. The gradient is shaped like b.
    ZARN_ASSERT(zarn_is_scalar(a));
    ZARN_ASSERT(zarn_are_same_shape(b, c));

    zarn_tensor * result = zarn_dup_tensor(ctx, b);

    result->op     = ZARN_OP_CROSS_ENTROPY_LOSS_BACK;
    result->src[0] = a;
    result->src[1] = b;
    result->src[2] = c;
    return result;
}

// -- optimizer steps: both write into the parameter tensor itself

zarn_tensor * zarn_opt_step_adamw(zarn_context * ctx, zarn_tensor * a, zarn_tensor * grad,
                                  zarn_tensor * m, zarn_tensor * v, zarn_tensor * adamw_params) {
    // Only tensors marked as parameters may be updated, since the step overwrites them.
    ZARN_ASSERT(a->flags & ZARN_TENSOR_FLAG_PARAM);
    ZARN_ASSERT(zarn_are_same_shape(a, grad));
    // m and v hold running state for each element of a. AdamW carries it from step to step, so the
    // same two tensors must be passed each time for a given parameter.
    ZARN_ASSERT(zarn_are_same_shape(a, m));
    ZARN_ASSERT(zarn_are_same_shape(a, v));
    ZARN_ASSERT(adamw_params->type == ZARN_TYPE_F32);
    // The settings arrive as a tensor of seven f32 values, so they can change between computations
    // without building the graph again.
    ZARN_ASSERT(zarn_nelements(adamw_params) == 7);

    zarn_tensor * result = zarn_view_tensor(ctx, a);

    result->op     = ZARN_OP_OPT_STEP_ADAMW;
    result->src[0] = a;
    result->src[1] = grad;
    result->src[2] = m;
    result->src[3] = v;
    result->src[4] = adamw_params;
    return result;
}

zarn_tensor * zarn_opt_step_sgd(zarn_context * ctx, zarn_tensor * a, zarn_tensor * grad, zarn_tensor * params) {
    ZARN_ASSERT(a->flags & ZARN_TENSOR_FLAG_PARAM);
    ZARN_ASSERT(zarn_are_same_shape(a, grad));
    ZARN_ASSERT(params->type == ZARN_TYPE_F32);
    // SGD takes two settings and no per-element state, so this node needs three sources where
    // AdamW needs five.
    ZARN_ASSERT(zarn_nelements(params) == 2);

    zarn_tensor * result = zarn_view_tensor(ctx, a);

    result->op     = ZARN_OP_OPT_STEP_SGD;
    result->src[0] = a;
    result->src[1] = grad;
    result->src[2] = params;
    return result;
}
