#pragma once

// Running a parsed program. One jinja::context per rendering (loops, macros and call blocks work in
// copies of it); the caller sets globals, runs the program with jinja::runtime and gathers the output.
// Every failure throws: rethrown_exception (with line, column and a source excerpt), or the engine's own
// exception types. A context and its values belong to one thread; programs and builtin tables are shared
// read-only.

#include "jinja/ast.h"
#include "jinja/parser.h"
#include "jinja/value.h"

#include <stdint.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace jinja {

struct not_implemented_exception : std::runtime_error {
    explicit not_implemented_exception(const std::string & text) : std::runtime_error("NotImplemented: " + text) {}
};

struct raised_exception : std::exception {
    std::string message;
    explicit raised_exception(std::string msg) : message(std::move(msg)) {}
    const char * what() const noexcept override { return message.c_str(); }
};

// Limits of one rendering, shared by every copy of its context.
constexpr int      k_max_exec_depth = 400;        // nested evaluations (macro recursion, nesting)
constexpr uint64_t k_max_operations = 5000000;    // node evaluations and loop iterations

struct run_limits {
    uint64_t n_operations   = 0;
    int      depth          = 0;
    uint64_t max_operations = k_max_operations; // lowered by tests
};

// One operation budget shared by every context created on this thread while the scope lives (the renders
// of one request, a template's probing at start-up), so a slow template is refused once instead of once per
// rendering. Scopes nest; the innermost counts. Not shared between threads.
class budget_scope {
  public:
    explicit budget_scope(uint64_t max_operations = k_max_operations);
    ~budget_scope();
    budget_scope(const budget_scope &)             = delete;
    budget_scope & operator=(const budget_scope &) = delete;

    bool exhausted() const { return limits_->n_operations > limits_->max_operations; }

    // The budget in force on this thread; null outside every scope.
    static std::shared_ptr<run_limits> current();

  private:
    std::shared_ptr<run_limits> limits_;
    std::shared_ptr<run_limits> outer_;
};

using node_visitor = std::function<void(bool is_leaf, statement * node, const child_groups & groups)>;

struct context {
    std::shared_ptr<std::string>    source;
    int64_t                         current_time = 0;
    bool                            collect_stats = false;
    node_visitor                    visitor;
    std::shared_ptr<value_object_t> variables;
    std::shared_ptr<run_limits>     limits;

    explicit context(std::string src = "");
    context(const context & other);
    context & operator=(const context &) = delete;

    value get_val(const std::string & name) const;
    void  set_val(const std::string & name, const value & v);
};

struct runtime {
    context & ctx;

    explicit runtime(context & c) : ctx(c) {}

    value                            execute(const program & prog);
    std::shared_ptr<value_string_t>  gather_string_parts(const value & v);
    std::string                      debug_dump_program(const program & prog, const std::string & source);
};

// Counts one unit of work against the rendering's operation limit (node evaluations, loop iterations).
void charge_operation(context & ctx);

void enable_debug(bool on);
bool is_debug_enabled();

// Output of a body: its statements' values gathered into one string value (parts not merged).
std::shared_ptr<value_string_t> exec_statements(const statement_list & stmts, context & ctx);
void gather_string_parts_recursive(const value & v, string & out);
void bind_parameters(const std::string & func_name, const statement_list & params, const func_args & args,
                     context & into);

std::string get_line_col(const std::string & source, size_t pos);
std::string peak_source(const std::string & source, size_t pos);
void        string_replace_all(std::string & text, const std::string & from, const std::string & to);

// Looks a builtin up on a value's own kind and binds it to the value.
value try_builtin_func(context & ctx, const std::string & name, const value & v, bool undef_on_missing);

} // namespace jinja
