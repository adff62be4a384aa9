/*
 * Declares the node types and the two ways to process them. Evaluation enters through execute,
 * which wraps the virtual execute_impl; inspection goes through visit, which gives the context's
 * visitor one node with its children in named groups. Both take the context as an argument, so run
 * state stays out of the nodes. Exceptions carry what a returned value can't: the two signal types
 * for loop control, and rethrown_exception for errors.
 */
#pragma once

// Syntax tree of a parsed template. Every node is a statement; expressions are statements that yield a
// value. Nodes own their children, are built only by the parser and never change afterwards, so one
// program may be executed by several contexts (and threads) at once.

#include "jinja/lexer.h"
#include "jinja/value.h"

#include <stddef.h>

#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace jinja {

// A forward declaration is enough here because nodes only take context by reference; code that
// reads its members, such as the visitor, needs jinja/runtime.h.
struct context;
// Declared early so that the aliases below can name it before its definition.
struct statement;

using statement_ptr  = std::unique_ptr<statement>;
using statement_list = std::vector<statement_ptr>;
using child_group    = std::pair<std::string, std::vector<statement *>>;
using child_groups   = std::vector<child_group>;

struct statement {
    // Stays 0 unless set, so an unset position looks the same as a real position 0.
    size_t pos = 0;

    // Must be virtual: children are deleted through statement_ptr, and derived nodes own strings
    // and subtrees that would otherwise not be released properly.
    virtual ~statement() = default;
    // The text ends up in the message of throw_exec_error, so a type that doesn't override it
    // would be reported as "Statement".
    virtual std::string type() const { return "Statement"; }
    // A node type with children has to override this to have them reported; the default passes no
    // groups.
    virtual void        visit(context & ctx);
    // Override this but call execute, which is not virtual: calling execute_impl directly skips
    // the wrapper and its error position. The default throws.
    virtual value       execute_impl(context & ctx);

    // The evaluation wrapper: runs execute_impl and gives errors the node's position (runtime.cpp).
    value execute(context & ctx);

    [[noreturn]] void throw_exec_error() const;
};

// Adds no members and is only a marker. Child fields are typed statement_ptr throughout, so the
// compiler doesn't check that an operand really is an expression.
struct expression : statement {};

// Returns non-owning pointers; they dangle once the list's nodes are destroyed.
std::vector<statement *> stmts_to_ptr(const statement_list & list);

// Root of the tree. Its execute_impl only throws, so a program is run through jinja::runtime and
// not like other nodes.
struct program : statement {
    statement_list body;
    std::string type() const override { return "Program"; }
    value       execute_impl(context & ctx) override;
};

// Evaluates to undefined; the text in val plays no part in that.
struct comment_statement : statement {
    std::string val;
    std::string type() const override { return "Comment"; }
    value       execute_impl(context & ctx) override;
};

struct if_statement : statement {
    statement_ptr  test;
    statement_list body;
    statement_list alternate;
    std::string type() const override { return "If"; }
    void        visit(context & ctx) override;
    value       execute_impl(context & ctx) override;
};

struct for_statement : statement {
    statement_ptr  loopvar;
    statement_ptr  iterable;
    statement_list body;
    statement_list default_block;
    std::string type() const override { return "For"; }
    void        visit(context & ctx) override;
    value       execute_impl(context & ctx) override;
};

// The group reported for val is named "value", unlike the field, so a visitor that matches by name
// must look for that.
struct set_statement : statement {
    statement_ptr  assignee;
    statement_ptr  val;
    statement_list body;
    std::string type() const override { return "Set"; }
    void        visit(context & ctx) override;
    value       execute_impl(context & ctx) override;
};

// The name is a node rather than a string, so it is reported to visitors as a child, along with
// args and body.
struct macro_statement : statement {
    statement_ptr  name;
    statement_list args;
    statement_list body;
    std::string type() const override { return "Macro"; }
    void        visit(context & ctx) override;
    value       execute_impl(context & ctx) override;
};

struct filter_statement : statement {
    statement_ptr  filter;
    statement_list body;
    std::string type() const override { return "FilterStatement"; }
    void        visit(context & ctx) override;
    value       execute_impl(context & ctx) override;
};

// Lets call_statement hold a typed pointer before the full definition further down.
struct call_expression;

struct call_statement : statement {
    // Typed as call_expression, not statement_ptr, so callee and args can be reached without a
    // cast.
    std::unique_ptr<call_expression> call;
    statement_list                   caller_args;
    statement_list                   body;
    std::string type() const override { return "CallStatement"; }
    void        visit(context & ctx) override;
    value       execute_impl(context & ctx) override;
};

struct break_statement : statement {
    // A separate type from continue_statement::signal, so a handler can tell the two apart. Both
    // derive from std::exception, so a catch for a signal must stand before any catch for
    // std::exception in the same try.
    struct signal : std::exception {
        const char * what() const noexcept override { return "Break statement executed"; }
    };
    std::string type() const override { return "Break"; }
    value       execute_impl(context & ctx) override;
};

struct continue_statement : statement {
    struct signal : std::exception {
        const char * what() const noexcept override { return "Continue statement executed"; }
    };
    std::string type() const override { return "Continue"; }
    value       execute_impl(context & ctx) override;
};

// Evaluates to undefined, which gives a node that has nothing to do a valid result.
struct noop_statement : statement {
    std::string type() const override { return "Noop"; }
    value       execute_impl(context & ctx) override;
};

struct string_literal : expression {
    std::string val;
    std::string type() const override { return "StringLiteral"; }
    value       execute_impl(context & ctx) override;
};

struct integer_literal : expression {
    int64_t val = 0;
    std::string type() const override { return "IntegerLiteral"; }
    value       execute_impl(context & ctx) override;
};

struct float_literal : expression {
    double val = 0;
    std::string type() const override { return "FloatLiteral"; }
    value       execute_impl(context & ctx) override;
};

// Holds the same kind of list as tuple_literal; the separate type decides whether a value_array_t
// or a value_tuple_t comes out.
struct array_literal : expression {
    statement_list val;
    std::string type() const override { return "ArrayLiteral"; }
    value       execute_impl(context & ctx) override;
};

struct tuple_literal : expression {
    statement_list val;
    std::string type() const override { return "TupleLiteral"; }
    value       execute_impl(context & ctx) override;
};

struct object_literal : expression {
    // A vector of pairs, not a map: keys are nodes with no value until evaluated, so order is kept
    // and equal keys can both be present in the tree.
    std::vector<std::pair<statement_ptr, statement_ptr>> val;
    std::string type() const override { return "ObjectLiteral"; }
    value       execute_impl(context & ctx) override;
};

struct identifier : expression {
    std::string val;
    std::string type() const override { return "Identifier"; }
    value       execute_impl(context & ctx) override;
};

// The operator is not among the groups passed to a visitor, which has to read op from the node
// itself; the same holds for unary_expression.
struct binary_expression : expression {
    token         op;
    statement_ptr left;
    statement_ptr right;
    std::string type() const override { return "BinaryExpression"; }
    void        visit(context & ctx) override;
    value       execute_impl(context & ctx) override;
};

struct unary_expression : expression {
    token         op;
    statement_ptr argument;
    std::string type() const override { return "UnaryExpression"; }
    void        visit(context & ctx) override;
    value       execute_impl(context & ctx) override;
};

// When property is a slice_expression, evaluation has to read its bounds from the node, because
// executing a slice throws.
struct member_expression : expression {
    statement_ptr object;
    statement_ptr property;
    bool          computed = false;
    std::string type() const override { return "MemberExpression"; }
    void        visit(context & ctx) override;
    value       execute_impl(context & ctx) override;
};

struct call_expression : expression {
    statement_ptr  callee;
    statement_list args;
    std::string type() const override { return "CallExpression"; }
    void        visit(context & ctx) override;
    value       execute_impl(context & ctx) override;
};

struct filter_expression : expression {
    statement_ptr operand;
    // A value, not a node, so it has no place in the reported groups; visit passes operand and
    // filter only.
    value         val;
    statement_ptr filter;
    std::string type() const override { return "FilterExpression"; }
    void        visit(context & ctx) override;
    value       execute_impl(context & ctx) override;
};

struct test_expression : expression {
    statement_ptr operand;
    // Not reported by visit: a visitor that ignores this flag sees a negated test and a plain one
    // as alike.
    bool          negate = false;
    statement_ptr test;
    std::string type() const override { return "TestExpression"; }
    void        visit(context & ctx) override;
    value       execute_impl(context & ctx) override;
};

struct keyword_argument_expression : expression {
    statement_ptr key;
    statement_ptr val;
    std::string type() const override { return "KeywordArgumentExpression"; }
    void        visit(context & ctx) override;
    value       execute_impl(context & ctx) override;
};

// Differs from ternary_expression in having no other branch: with a false test the result is
// undefined.
struct select_expression : expression {
    statement_ptr lhs;
    statement_ptr test;
    std::string type() const override { return "SelectExpression"; }
    void        visit(context & ctx) override;
    value       execute_impl(context & ctx) override;
};

struct ternary_expression : expression {
    statement_ptr condition;
    statement_ptr true_expr;
    statement_ptr false_expr;
    std::string type() const override { return "Ternary"; }
    void        visit(context & ctx) override;
    value       execute_impl(context & ctx) override;
};

// Has no execute_impl of its own, so executing it throws. Code that accepts a spread must
// recognise the node and evaluate its argument instead.
struct spread_expression : expression {
    statement_ptr argument;
    std::string type() const override { return "SpreadExpression"; }
    void        visit(context & ctx) override;
};

struct slice_expression : expression {
    statement_ptr start_expr;
    statement_ptr stop_expr;
    statement_ptr step_expr;
    std::string type() const override { return "SliceExpression"; }
    void        visit(context & ctx) override;
    value       execute_impl(context & ctx) override;
};

// A placeholder that can be executed like other expressions and gives undefined, so a holder needs
// no null check for it.
struct blank_expression : expression {
    std::string type() const override { return "BlankExpression"; }
    value       execute_impl(context & ctx) override;
};

// The exception the evaluation wrapper raises; carries the finished message.
struct rethrown_exception : std::exception {
    // Owned by the exception, so the pointer returned by what() stays valid as long as the
    // exception object lives and message is unchanged.
    std::string message;
    explicit rethrown_exception(std::string msg) : message(std::move(msg)) {}
    const char * what() const noexcept override { return message.c_str(); }
};

} // namespace jinja
