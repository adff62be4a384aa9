// Custom-operator, loss and optimizer-step constructors.

#include "fixtures/ops-constructors.h"

using namespace ops_test;

namespace {

// Shared by the four callbacks below. The custom-node test sets it to 0 before building its nodes
// and expects 0 afterwards.
int g_calls = 0; // constructors must never call a callback
// Only the address matters. It gives the records a non-null userdata pointer to compare; the value
// is never read.
int g_userdata = 0;

// The callbacks differ in how many source tensors they take, so each fits one member of the
// record's fun field: custom1, custom2, custom3 or custom. Each has its own address, so a record
// holding the wrong callback would not compare equal.
void fun1(zarn_tensor *, const zarn_tensor *, int, int, void *) { ++g_calls; }
void fun2(zarn_tensor *, const zarn_tensor *, const zarn_tensor *, int, int, void *) { ++g_calls; }
void fun3(zarn_tensor *, const zarn_tensor *, const zarn_tensor *, const zarn_tensor *, int, int, void *) { ++g_calls; }
void fun(zarn_tensor *, int, int, void *) { ++g_calls; }

// The parameter slots a callback record occupies (its alignment gap zeroed).
slots_t record_slots(zarn_custom_op_params p) {
    // Zeroed and as large as the whole parameter area, so the copy below fits as long as the
    // record itself fits in ZARN_MAX_OP_PARAMS bytes. Copying the bytes avoids reading pointers
    // through an int32_t pointer.
    int32_t words[ZARN_MAX_OP_PARAMS / sizeof(int32_t)] = {};
    memcpy(words, &p, sizeof(p));
    slots_t s;
    // Zero words are listed too, so the expectation spans the whole record. The division rounds
    // down, so the record size has to be a multiple of four: 24 bytes would give slots 0 to 5.
    for (int i = 0; i < (int) (sizeof(p) / sizeof(int32_t)); ++i) {
        s.push_back({ i, words[i] });
    }
    return s;
}

// Common part of an expected record. The callback is left null here, and slots0 to slots3 fill it
// in.
zarn_custom_op_params record(int n_tasks) {
    zarn_custom_op_params p;
    // Clears the gaps between fields as well as the fields. The record is later compared word by
    // word, so leftover stack bytes in a gap would show up as a difference.
    memset(&p, 0, sizeof(p));
    p.n_tasks  = n_tasks;
    p.userdata = &g_userdata;
    return p;
}

// Each slotsN sets the one callback member that its constructor is expected to store, then turns
// the record into slots. Rows that pass ZARN_N_TASKS_MAX expect -1 here, so these rows also pin
// the value of that constant.
slots_t slots1(int n_tasks) { zarn_custom_op_params p = record(n_tasks); p.fun.custom1 = fun1; return record_slots(p); }
slots_t slots2(int n_tasks) { zarn_custom_op_params p = record(n_tasks); p.fun.custom2 = fun2; return record_slots(p); }
slots_t slots3(int n_tasks) { zarn_custom_op_params p = record(n_tasks); p.fun.custom3 = fun3; return record_slots(p); }
slots_t slots0(int n_tasks) { zarn_custom_op_params p = record(n_tasks); p.fun.custom  = fun;  return record_slots(p); }

// n named [4, 3] tensors.
srcs_t args(zarn_context * ctx, int n) {
    // The order of the vector is the order in which the tables pass the tensors: s[0] is "arg0",
    // s[1] is "arg1" and so on. An n of 0 gives an empty vector.
    srcs_t s;
    for (int i = 0; i < n; ++i) {
        s.push_back(mk(ctx, ZARN_TYPE_F32, { 4, 3 }, ("arg" + std::to_string(i)).c_str()));
    }
    return s;
}

// A tensor the optimizer steps accept as their first argument. Without the flag both steps stop,
// as two rows of k_abort_cases show.
zarn_tensor * param(zarn_context * ctx, std::initializer_list<int64_t> ne) {
    zarn_tensor * t = mk(ctx, ZARN_TYPE_F32, ne, "w");
    // Or-ing the bit in keeps any flags the tensor already carries.
    t->flags |= ZARN_TENSOR_FLAG_PARAM;
    return t;
}

// Settings vector of an optimizer step. AdamW wants n = 7 and SGD wants n = 2; the abort rows pass
// 6 and 3 to miss those counts by one.
zarn_tensor * f32v(zarn_context * ctx, int64_t n) { return mk(ctx, ZARN_TYPE_F32, { n }, "hp"); }

// A row holds a title, the builder, then the expected op, type, four sizes, whether the node is
// made in place, and the parameter slots. The builder leaves in s the tensors it passed, in
// argument order. Tensors are made inside the builder because they need a context, while the
// expected slots are computed when the table is initialized.
const node_case k_custom_cases[] = {
    { "one source, a task per worker",
      [](zarn_context * ctx, srcs_t & s) { s = args(ctx, 1); return zarn_map_custom1(ctx, s[0], fun1, ZARN_N_TASKS_MAX, &g_userdata); },
      ZARN_OP_MAP_CUSTOM1, ZARN_TYPE_F32, { 4, 3, 1, 1 }, false, slots1(-1) },
    { "one source, four tasks",
      [](zarn_context * ctx, srcs_t & s) { s = args(ctx, 1); return zarn_map_custom1(ctx, s[0], fun1, 4, &g_userdata); },
      ZARN_OP_MAP_CUSTOM1, ZARN_TYPE_F32, { 4, 3, 1, 1 }, false, slots1(4) },
    { "one source in place",
      [](zarn_context * ctx, srcs_t & s) { s = args(ctx, 1); return zarn_map_custom1_inplace(ctx, s[0], fun1, 1, &g_userdata); },
      ZARN_OP_MAP_CUSTOM1, ZARN_TYPE_F32, { 4, 3, 1, 1 }, true, slots1(1) },
    { "two sources",
      [](zarn_context * ctx, srcs_t & s) { s = args(ctx, 2); return zarn_map_custom2(ctx, s[0], s[1], fun2, 2, &g_userdata); },
      ZARN_OP_MAP_CUSTOM2, ZARN_TYPE_F32, { 4, 3, 1, 1 }, false, slots2(2) },
    { "two sources in place: a view of a with sources a and b",
      [](zarn_context * ctx, srcs_t & s) { s = args(ctx, 2); return zarn_map_custom2_inplace(ctx, s[0], s[1], fun2, ZARN_N_TASKS_MAX, &g_userdata); },
      ZARN_OP_MAP_CUSTOM2, ZARN_TYPE_F32, { 4, 3, 1, 1 }, true, slots2(-1) },
    { "three sources",
      [](zarn_context * ctx, srcs_t & s) { s = args(ctx, 3); return zarn_map_custom3(ctx, s[0], s[1], s[2], fun3, 3, &g_userdata); },
      ZARN_OP_MAP_CUSTOM3, ZARN_TYPE_F32, { 4, 3, 1, 1 }, false, slots3(3) },
    { "three sources in place",
      [](zarn_context * ctx, srcs_t & s) { s = args(ctx, 3); return zarn_map_custom3_inplace(ctx, s[0], s[1], s[2], fun3, 8, &g_userdata); },
      ZARN_OP_MAP_CUSTOM3, ZARN_TYPE_F32, { 4, 3, 1, 1 }, true, slots3(8) },
    { "new tensor from nine arguments fills source slots 0 to 8",
      [](zarn_context * ctx, srcs_t & s) {
          // Nine is the most this constructor takes: its check is n_args < ZARN_MAX_SRC, and the
          // abort table shows ten being refused.
          s = args(ctx, 9);
          // F16 and [2, 3, 4, 5] differ from the F32 [4, 3] arguments on purpose. A result that
          // copied its type or shape from an argument would fail the row.
          return zarn_custom_4d(ctx, ZARN_TYPE_F16, 2, 3, 4, 5, s.data(), 9, fun, 2, &g_userdata); },
      ZARN_OP_CUSTOM, ZARN_TYPE_F16, { 2, 3, 4, 5 }, false, slots0(2) },
    { "new tensor without arguments; the task count is not checked",
      [](zarn_context * ctx, srcs_t &) { return zarn_custom_4d(ctx, ZARN_TYPE_I32, 7, 1, 1, 1, nullptr, 0, fun, 0, &g_userdata); },
      ZARN_OP_CUSTOM, ZARN_TYPE_I32, { 7, 1, 1, 1 }, false, slots0(0) },
    { "in place with eight arguments after a",
      [](zarn_context * ctx, srcs_t & s) {
          // One tensor serves as a and the other eight as arguments, so all nine source slots are
          // used again. Since a takes one slot, the limit is one lower than for a new tensor: 8
          // passes and 9 is refused.
          s = args(ctx, 9);
          return zarn_custom_inplace(ctx, s[0], s.data() + 1, 8, fun, ZARN_N_TASKS_MAX, &g_userdata); },
      ZARN_OP_CUSTOM, ZARN_TYPE_F32, { 4, 3, 1, 1 }, true, slots0(-1) },
};

// Same row layout as k_custom_cases. These operators take no callback, so the rows list no
// parameter slots.
const node_case k_training_cases[] = {
    { "cross-entropy loss is one element of a's type",
      [](zarn_context * ctx, srcs_t & s) {
          // The types differ so that the F16 result can only have come from the logits. The two
          // shapes must agree, but the result shrinks to a single element.
          s = { mk(ctx, ZARN_TYPE_F16, { 10, 4 }, "logits"), mk(ctx, ZARN_TYPE_F32, { 10, 4 }, "labels") };
          return zarn_cross_entropy_loss(ctx, s[0], s[1]); },
      ZARN_OP_CROSS_ENTROPY_LOSS, ZARN_TYPE_F16, { 1, 1, 1, 1 }, false, {} },
    { "loss gradient is shaped like the logits",
      [](zarn_context * ctx, srcs_t & s) {
          // The loss gradient comes first and must be a scalar. The result takes type and shape
          // from the second source: F16 [10, 4], neither the one-element F32 gradient nor the F32
          // labels.
          s = { mk(ctx, ZARN_TYPE_F32, { 1 }, "dloss"), mk(ctx, ZARN_TYPE_F16, { 10, 4 }, "logits"), mk(ctx, ZARN_TYPE_F32, { 10, 4 }, "labels") };
          return zarn_cross_entropy_loss_back(ctx, s[0], s[1], s[2]); },
      ZARN_OP_CROSS_ENTROPY_LOSS_BACK, ZARN_TYPE_F16, { 10, 4, 1, 1 }, false, {} },
    { "AdamW step writes into the parameter",
      [](zarn_context * ctx, srcs_t & s) {
          // The parameter is first and carries the flag. The gradient and both moments repeat its
          // [8, 2] shape, and the settings hold seven values. Every one of these is checked by the
          // constructor, and k_abort_cases breaks them one at a time.
          s = { param(ctx, { 8, 2 }), mk(ctx, ZARN_TYPE_F32, { 8, 2 }, "g"), mk(ctx, ZARN_TYPE_F32, { 8, 2 }, "m"),
                mk(ctx, ZARN_TYPE_F32, { 8, 2 }, "v"), f32v(ctx, 7) };
          return zarn_opt_step_adamw(ctx, s[0], s[1], s[2], s[3], s[4]); },
      ZARN_OP_OPT_STEP_ADAMW, ZARN_TYPE_F32, { 8, 2, 1, 1 }, true, {} },
    { "SGD step writes into the parameter",
      [](zarn_context * ctx, srcs_t & s) {
          // The settings are declared as [2, 1], which still counts as 2 * 1 = 2 elements, the
          // number the step requires.
          s = { param(ctx, { 8, 2 }), mk(ctx, ZARN_TYPE_F32, { 8, 2 }, "g"), mk(ctx, ZARN_TYPE_F32, { 2, 1 }, "hp") };
          return zarn_opt_step_sgd(ctx, s[0], s[1], s[2]); },
      ZARN_OP_OPT_STEP_SGD, ZARN_TYPE_F32, { 8, 2, 1, 1 }, true, {} },
};

// A row names a call that must stop and the text of the condition that stops it. Apart from the
// broken rule the arguments are kept acceptable, so that no other check fires first. The [16]
// gradient against an [8, 2] parameter has the right element count, which shows that shapes are
// compared and not just counts.
const abort_case k_abort_cases[] = {
    { "no task",
      [](zarn_context * ctx) { zarn_map_custom1(ctx, args(ctx, 1)[0], fun1, 0, nullptr); },
      "n_tasks == ZARN_N_TASKS_MAX || n_tasks > 0" },
    { "-2 tasks in place",
      [](zarn_context * ctx) { zarn_map_custom1_inplace(ctx, args(ctx, 1)[0], fun1, -2, nullptr); },
      "n_tasks == ZARN_N_TASKS_MAX || n_tasks > 0" },
    { "two sources, no task",
      [](zarn_context * ctx) { srcs_t s = args(ctx, 2); zarn_map_custom2(ctx, s[0], s[1], fun2, 0, nullptr); },
      "n_tasks == ZARN_N_TASKS_MAX || n_tasks > 0" },
    { "three sources, -5 tasks",
      [](zarn_context * ctx) { srcs_t s = args(ctx, 3); zarn_map_custom3(ctx, s[0], s[1], s[2], fun3, -5, nullptr); },
      "n_tasks == ZARN_N_TASKS_MAX || n_tasks > 0" },
    { "ten arguments for a new tensor",
      [](zarn_context * ctx) { srcs_t s = args(ctx, 10); zarn_custom_4d(ctx, ZARN_TYPE_F32, 1, 1, 1, 1, s.data(), 10, fun, 1, nullptr); },
      "n_args < ZARN_MAX_SRC" },
    { "nine arguments after a",
      [](zarn_context * ctx) { srcs_t s = args(ctx, 10); zarn_custom_inplace(ctx, s[0], s.data() + 1, 9, fun, 1, nullptr); },
      "n_args < ZARN_MAX_SRC - 1" },
    { "labels of another shape",
      [](zarn_context * ctx) { zarn_cross_entropy_loss(ctx, mk(ctx, ZARN_TYPE_F32, { 10, 4 }), mk(ctx, ZARN_TYPE_F32, { 10, 3 })); },
      "zarn_are_same_shape(a, b)" },
    { "loss gradient of two elements",
      [](zarn_context * ctx) { zarn_cross_entropy_loss_back(ctx, mk(ctx, ZARN_TYPE_F32, { 2 }), mk(ctx, ZARN_TYPE_F32, { 10, 4 }), mk(ctx, ZARN_TYPE_F32, { 10, 4 })); },
      "zarn_is_scalar(a)" },
    { "loss gradient with labels of another shape",
      [](zarn_context * ctx) { zarn_cross_entropy_loss_back(ctx, mk(ctx, ZARN_TYPE_F32, { 1 }), mk(ctx, ZARN_TYPE_F32, { 10, 4 }), mk(ctx, ZARN_TYPE_F32, { 4, 10 })); },
      "zarn_are_same_shape(b, c)" },
    { "AdamW on a tensor without the parameter flag",
      [](zarn_context * ctx) {
          // Made with mk and not with param, so the flag is the only thing missing. Shapes, type
          // and settings count are all valid.
          zarn_tensor * a = mk(ctx, ZARN_TYPE_F32, { 8, 2 });
          zarn_opt_step_adamw(ctx, a, mk(ctx, ZARN_TYPE_F32, { 8, 2 }), mk(ctx, ZARN_TYPE_F32, { 8, 2 }), mk(ctx, ZARN_TYPE_F32, { 8, 2 }), f32v(ctx, 7)); },
      "a->flags & ZARN_TENSOR_FLAG_PARAM" },
    { "AdamW gradient of another shape",
      [](zarn_context * ctx) { zarn_opt_step_adamw(ctx, param(ctx, { 8, 2 }), mk(ctx, ZARN_TYPE_F32, { 16 }), mk(ctx, ZARN_TYPE_F32, { 8, 2 }), mk(ctx, ZARN_TYPE_F32, { 8, 2 }), f32v(ctx, 7)); },
      "zarn_are_same_shape(a, grad)" },
    { "first moment of another shape",
      [](zarn_context * ctx) { zarn_opt_step_adamw(ctx, param(ctx, { 8, 2 }), mk(ctx, ZARN_TYPE_F32, { 8, 2 }), mk(ctx, ZARN_TYPE_F32, { 8 }), mk(ctx, ZARN_TYPE_F32, { 8, 2 }), f32v(ctx, 7)); },
      "zarn_are_same_shape(a, m)" },
    { "second moment of another shape",
      [](zarn_context * ctx) { zarn_opt_step_adamw(ctx, param(ctx, { 8, 2 }), mk(ctx, ZARN_TYPE_F32, { 8, 2 }), mk(ctx, ZARN_TYPE_F32, { 8, 2 }), mk(ctx, ZARN_TYPE_F32, { 8, 3 }), f32v(ctx, 7)); },
      "zarn_are_same_shape(a, v)" },
    { "f16 AdamW settings",
      [](zarn_context * ctx) { zarn_opt_step_adamw(ctx, param(ctx, { 8, 2 }), mk(ctx, ZARN_TYPE_F32, { 8, 2 }), mk(ctx, ZARN_TYPE_F32, { 8, 2 }), mk(ctx, ZARN_TYPE_F32, { 8, 2 }), mk(ctx, ZARN_TYPE_F16, { 7 })); },
      "adamw_params->type == ZARN_TYPE_F32" },
    { "six AdamW settings",
      [](zarn_context * ctx) { zarn_opt_step_adamw(ctx, param(ctx, { 8, 2 }), mk(ctx, ZARN_TYPE_F32, { 8, 2 }), mk(ctx, ZARN_TYPE_F32, { 8, 2 }), mk(ctx, ZARN_TYPE_F32, { 8, 2 }), f32v(ctx, 6)); },
      "zarn_nelements(adamw_params) == 7" },
    { "SGD on a tensor without the parameter flag",
      [](zarn_context * ctx) { zarn_opt_step_sgd(ctx, mk(ctx, ZARN_TYPE_F32, { 8, 2 }), mk(ctx, ZARN_TYPE_F32, { 8, 2 }), f32v(ctx, 2)); },
      "a->flags & ZARN_TENSOR_FLAG_PARAM" },
    { "SGD gradient of another shape",
      [](zarn_context * ctx) { zarn_opt_step_sgd(ctx, param(ctx, { 8, 2 }), mk(ctx, ZARN_TYPE_F32, { 2, 8 }), f32v(ctx, 2)); },
      "zarn_are_same_shape(a, grad)" },
    { "f16 SGD settings",
      [](zarn_context * ctx) { zarn_opt_step_sgd(ctx, param(ctx, { 8, 2 }), mk(ctx, ZARN_TYPE_F32, { 8, 2 }), mk(ctx, ZARN_TYPE_F16, { 2 })); },
      "params->type == ZARN_TYPE_F32" },
    { "three SGD settings",
      [](zarn_context * ctx) { zarn_opt_step_sgd(ctx, param(ctx, { 8, 2 }), mk(ctx, ZARN_TYPE_F32, { 8, 2 }), f32v(ctx, 3)); },
      "zarn_nelements(params) == 2" },
};

} // namespace

TEST(ops_custom, custom_operator_nodes) {
    // Makes the count cover this test alone, whatever ran before it in the same process.
    g_calls = 0;
    for (const node_case & c : k_custom_cases) check_node_case(c);
    // Building a node may only store the callback. Running it belongs to graph execution, which
    // this test never starts.
    EXPECT_EQ(g_calls, 0);
}

// The table compares the record as raw words; this test reads it back as the struct, so each field
// is checked by name.
TEST(ops_custom, record_reads_back_through_the_same_type) {
    ops_ctx h;
    zarn_tensor * t = zarn_map_custom2(h.ctx, mk(h.ctx, ZARN_TYPE_F32, { 4 }), mk(h.ctx, ZARN_TYPE_F32, { 4 }), fun2, 4, &g_userdata);
    zarn_custom_op_params p;
    // Copying out of the raw parameter storage avoids alignment and aliasing trouble that a
    // pointer cast could bring.
    memcpy(&p, t->op_params, sizeof(p));
    EXPECT_EQ(p.fun.custom2, &fun2);
    EXPECT_EQ(p.n_tasks, 4);
    EXPECT_EQ(p.userdata, &g_userdata);
}

TEST(ops_custom, loss_and_optimizer_nodes) {
    for (const node_case & c : k_training_cases) check_node_case(c);
}

TEST(ops_custom, failed_checks_stop_with_their_condition) {
    for (const abort_case & c : k_abort_cases) check_abort_case(c);
}
