/*
 * Reports the tree's nodes to a visitor and evaluates the simpler ones. Each visit call handles a
 * single node: it hands ctx.visitor the node and named groups of its direct children, and going
 * deeper is left to the visitor. Evaluation runs down through execute and comes back as values,
 * while break, continue and errors leave by exception. Child pointers handed out here are borrowed
 * from the tree, which must outlive their use.
 */
#include "jinja/ast.h"

#include "jinja/runtime.h"

namespace jinja {

// Keeps order and length, so entry i of the result belongs to list[i]; an empty list gives an
// empty vector.
std::vector<statement *> stmts_to_ptr(const statement_list & list) {
    std::vector<statement *> out;
    out.reserve(list.size());
    for (const auto & s : list) {
        out.push_back(s.get());
    }
    return out;
}

// An empty s still gives a group with one entry, a null pointer, so a visitor has to test entries
// before following them.
static child_group one(const char * name, const statement_ptr & s) {
    return {name, {s.get()}};
}

static child_group many(const char * name, const statement_list & l) {
    return {name, stmts_to_ptr(l)};
}

// The groups are temporaries of the calling visit and die when it returns, so a visitor that needs
// them later must copy them.
static void report(context & ctx, statement * node, const child_groups & groups) {
    if (ctx.visitor) {
        ctx.visitor(false, node, groups);
    }
}

// Fallback for node types that don't override visit: the flag is true and the groups are empty,
// where report passes false.
void statement::visit(context & ctx) {
    if (ctx.visitor) {
        ctx.visitor(true, this, {});
    }
}

// Reached by a node type without its own execute_impl; a spread_expression, for example, ends in
// "cannot exec SpreadExpression".
value statement::execute_impl(context &) {
    throw_exec_error();
}

void statement::throw_exec_error() const {
    throw std::runtime_error("cannot exec " + type());
}

void if_statement::visit(context & ctx) {
    report(ctx, this, {one("test", test), many("body", body), many("alternate", alternate)});
}

void for_statement::visit(context & ctx) {
    report(ctx, this,
           {one("loopvar", loopvar), one("iterable", iterable), many("body", body), many("default_block", default_block)});
}

void set_statement::visit(context & ctx) {
    report(ctx, this, {one("assignee", assignee), one("value", val), many("body", body)});
}

void macro_statement::visit(context & ctx) {
    report(ctx, this, {one("name", name), many("args", args), many("body", body)});
}

void filter_statement::visit(context & ctx) {
    report(ctx, this, {one("filter", filter), many("body", body)});
}

void call_statement::visit(context & ctx) {
    // The first group is written out because one() takes a statement_ptr, and call is a unique_ptr
    // to the derived type, which can't bind to it.
    report(ctx, this, {{"call", {call.get()}}, many("caller_args", caller_args), many("body", body)});
}

void binary_expression::visit(context & ctx) {
    report(ctx, this, {one("left", left), one("right", right)});
}

void unary_expression::visit(context & ctx) {
    report(ctx, this, {one("argument", argument)});
}

void member_expression::visit(context & ctx) {
    report(ctx, this, {one("object", object), one("property", property)});
}

void call_expression::visit(context & ctx) {
    report(ctx, this, {one("callee", callee), many("args", args)});
}

void filter_expression::visit(context & ctx) {
    report(ctx, this, {one("operand", operand), one("filter", filter)});
}

void test_expression::visit(context & ctx) {
    report(ctx, this, {one("operand", operand), one("test", test)});
}

void keyword_argument_expression::visit(context & ctx) {
    report(ctx, this, {one("key", key), one("val", val)});
}

void select_expression::visit(context & ctx) {
    report(ctx, this, {one("lhs", lhs), one("test", test)});
}

void ternary_expression::visit(context & ctx) {
    report(ctx, this, {one("condition", condition), one("true_expr", true_expr), one("false_expr", false_expr)});
}

void spread_expression::visit(context & ctx) {
    report(ctx, this, {one("argument", argument)});
}

void slice_expression::visit(context & ctx) {
    report(ctx, this, {one("start_expr", start_expr), one("stop_expr", stop_expr), one("step_expr", step_expr)});
}

value program::execute_impl(context &) {
    throw std::runtime_error("Cannot execute program directly, use jinja::runtime instead");
}

value comment_statement::execute_impl(context &) {
    return mk_val<value_undefined_t>();
}

value noop_statement::execute_impl(context &) {
    return mk_val<value_undefined_t>();
}

value blank_expression::execute_impl(context &) {
    return mk_val<value_undefined_t>();
}

// Unwinds through whatever nesting lies between this node and the handler, so no value is
// returned.
value break_statement::execute_impl(context &) {
    throw signal();
}

value continue_statement::execute_impl(context &) {
    throw signal();
}

value string_literal::execute_impl(context &) {
    return mk_val<value_string_t>(val);
}

value integer_literal::execute_impl(context &) {
    return mk_val<value_int_t>(val);
}

value float_literal::execute_impl(context &) {
    return mk_val<value_float_t>(val);
}

// Builds a new array on each evaluation, so a literal evaluated twice gives two separate arrays.
// Elements run left to right, and one that throws discards the partial array.
value array_literal::execute_impl(context & ctx) {
    auto arr = std::make_shared<value_array_t>();
    for (const auto & e : val) {
        arr->val_arr.push_back(e->execute(ctx));
    }
    return arr;
}

value tuple_literal::execute_impl(context & ctx) {
    std::vector<value> items;
    for (const auto & e : val) {
        items.push_back(e->execute(ctx));
    }
    return mk_val<value_tuple_t>(std::move(items));
}

// Runs just the chosen branch; an error in the other one can't surface.
value ternary_expression::execute_impl(context & ctx) {
    if (condition->execute(ctx)->as_bool()) {
        return true_expr->execute(ctx);
    }
    return false_expr->execute(ctx);
}

// The test runs first, and lhs is not evaluated when it is false; the result is then undefined,
// not an error.
value select_expression::execute_impl(context & ctx) {
    if (test->execute_impl(ctx)->as_bool()) {
        return lhs->execute_impl(ctx);
    }
    return mk_val<value_undefined_t>();
}

// A slice has no value of its own, so executing the node directly always throws.
value slice_expression::execute_impl(context &) {
    throw std::runtime_error("must be handled by MemberExpression");
}

} // namespace jinja
