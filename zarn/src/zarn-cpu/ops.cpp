// Builds the operator table and sends nodes through it. The constructor of op_table fills the
// rows, partly itself and partly through the group files; zarn_cpu_op_row hands them out, and both
// the dispatcher and the kernel query read them. A row without a task count marks an operation
// that cannot run here.
#define ZARN_FILE "zarn/src/zarn-cpu/ops"
#include "ops.h"
#include "ops-conv.h"
#include "ops-copy.h"
#include "ops-recurrent.h"
#include "ops-shape.h"

#include "zarn-impl.h"

#include <initializer_list>

namespace {

struct op_table {
    zarn_cpu_op rows[ZARN_OP_COUNT] = {};

    op_table() {
        // These need a task count although they compute nothing: with an empty row the dispatcher
        // would abort on a plain view.
        for (zarn_op op : { ZARN_OP_NONE, ZARN_OP_RESHAPE, ZARN_OP_VIEW, ZARN_OP_PERMUTE, ZARN_OP_TRANSPOSE }) {
            rows[op] = { nullptr, nullptr, zarn_cpu_tasks_one };
        }
        rows[ZARN_OP_MUL_MAT]    = { zarn_compute_forward_mul_mat,    nullptr, zarn_cpu_tasks_all };
        rows[ZARN_OP_MUL_MAT_ID] = { zarn_compute_forward_mul_mat_id, nullptr, zarn_cpu_tasks_all };
        zarn_cpu_ops_arith_rows(rows);
        zarn_cpu_ops_copy_rows(rows);
        zarn_cpu_ops_shape_rows(rows);
        zarn_cpu_ops_conv_rows(rows);
        zarn_cpu_ops_recurrent_rows(rows);
    }
};

} // namespace

const struct zarn_cpu_op & zarn_cpu_op_row(enum zarn_op op) {
    // Built once, on the first call; C++ makes other threads arriving meanwhile wait until it is
    // complete.
    static const op_table table;
    return table.rows[op];
}

void zarn_compute_forward(struct zarn_compute_params * params, struct zarn_tensor * node) {
    // ZARN_OP_COUNT and beyond have no row
    const zarn_cpu_op * row = (unsigned) node->op < ZARN_OP_COUNT ? &zarn_cpu_op_row(node->op) : nullptr;
    if (!row || !row->n_tasks) {
        ZARN_ABORT("fatal error");
    }
    if (row->forward) {
        row->forward(params, node);
    }
}

bool zarn_cpu_op_has_kernel(const struct zarn_tensor * node) {
    if ((unsigned) node->op >= ZARN_OP_COUNT) {
        return false;
    }
    const zarn_cpu_op & row = zarn_cpu_op_row(node->op);
    return row.n_tasks && (!row.supports || row.supports(node));
}
