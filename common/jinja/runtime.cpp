/*
 * Runs a parsed template by walking its tree: execute() on a node counts the evaluation, checks
 * the depth and then calls that node's execute_impl, which returns a value. Statement results are
 * gathered into strings whose parts keep their is_input flag, under one size limit. Variables live
 * in a context, and loops, macros and call blocks work on copies of it, so their assignments stay
 * local while the copies share one run_limits. Filters, methods and tests come from builtin
 * tables, and a looked-up builtin is bound to its input before it is invoked. Errors gain a source
 * position at the innermost node, while break and continue travel as exceptions up to the
 * enclosing loop.
 */
#include "jinja/runtime.h"

#include "jinja/builtins.h"

#include <stdio.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <set>

namespace jinja {

// One flag for the whole process, read from whichever thread is rendering. Relaxed order is enough
// because no other data is published through it.
static std::atomic<bool> g_debug{false};

void enable_debug(bool on) {
    g_debug.store(on, std::memory_order_relaxed);
}

bool is_debug_enabled() {
    return g_debug.load(std::memory_order_relaxed);
}

// The arguments after num are evaluated only while debugging is on, so they must not have side
// effects that the evaluation depends on. The do/while wrapper makes the macro a single statement,
// usable in an unbraced if/else.
#define JINJA_TRACE(num, ...)                                   \
    do {                                                        \
        if (is_debug_enabled()) {                               \
            printf("%s:%-3d : ", "jinja-runtime", (int) (num)); \
            printf(__VA_ARGS__);                                \
            printf("\n");                                       \
        }                                                       \
    } while (0)

// The hint is usually the name that was looked up, so the undefined value can tell what was
// missing.
static value mk_undef(const std::string & hint = "") {
    return mk_val<value_undefined_t>(hint);
}

static value mk_bool(bool b) {
    return mk_val<value_bool_t>(b);
}

[[noreturn]] static void throw_too_long() {
    throw std::runtime_error("String too long (more than " + std::to_string(k_max_string_bytes) + " bytes)");
}

// ---- context --------------------------------------------------------------------------------------

static std::shared_ptr<value_object_t> make_variable_store() {
    // A new store for each context. The literals are plain entries in it, so identifiers such as
    // `true` and `None` are resolved by the same lookup as template variables.
    auto vars          = std::make_shared<value_object_t>();
    vars->has_builtins = false;
    vars->insert("true", mk_bool(true));
    vars->insert("True", mk_bool(true));
    vars->insert("false", mk_bool(false));
    vars->insert("False", mk_bool(false));
    vars->insert("none", mk_val<value_none_t>());
    vars->insert("None", mk_val<value_none_t>());
    return vars;
}

// The budget in force on this thread, null when no budget_scope is open. Being thread-local, a
// scope opened on one thread has no effect on contexts built on another.
static thread_local std::shared_ptr<run_limits> t_budget;

// Puts a fresh budget in force and remembers the previous one in outer_. While the inner scope
// lives, new contexts count against the inner limits and not the outer ones. Scopes must be
// destroyed in the reverse order of their creation, or the wrong budget is put back.
budget_scope::budget_scope(uint64_t max_operations) : limits_(std::make_shared<run_limits>()), outer_(t_budget) {
    limits_->max_operations = max_operations;
    t_budget                = limits_;
}

budget_scope::~budget_scope() {
    t_budget = outer_;
}

// Returns null when no scope is open on the calling thread.
std::shared_ptr<run_limits> budget_scope::current() {
    return t_budget;
}

// Joins the thread's budget if there is one; otherwise the context gets its own run_limits, whose
// counts start afresh.
context::context(std::string src)
    : source(std::make_shared<std::string>(std::move(src))),
      current_time((int64_t) std::chrono::system_clock::to_time_t(std::chrono::system_clock::now())),
      variables(make_variable_store()),
      limits(t_budget ? t_budget : std::make_shared<run_limits>()) {}

// Copies the bindings, not the values behind them. Setting a name in the copy leaves the original
// context alone, but changing an object through an attribute is seen by both, because both hold
// the same object.
context::context(const context & other) : context(std::string()) {
    for (const auto & [k, v] : other.variables->val_obj) {
        variables->insert(k, v);
    }
    // The delegated constructor has already filled these with fresh defaults, so they must be
    // overwritten. Sharing limits is what makes nested loops and macro calls draw on one operation
    // count and one depth, whichever budget is current when the copy is made.
    current_time  = other.current_time;
    collect_stats = other.collect_stats;
    source        = other.source;
    limits        = other.limits;
}

// An unknown name is no error here: it yields an undefined value carrying the name. Callers can
// therefore dereference the result without a null check.
value context::get_val(const std::string & name) const {
    const long i = variables->find(std::string_view(name));
    if (i < 0) {
        return mk_undef(name);
    }
    return variables->val_obj[(size_t) i].second;
}

void context::set_val(const std::string & name, const value & v) {
    variables->insert(name, v);
}

// ---- helpers --------------------------------------------------------------------------------------

std::string get_line_col(const std::string & source, size_t pos) {
    size_t line = 1, col = 1;
    const size_t n = std::min(pos, source.size());
    for (size_t i = 0; i < n; ++i) {
        if (source[i] == '\n') {
            ++line;
            col = 1;
        } else {
            ++col;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(col);
}

void string_replace_all(std::string & text, const std::string & from, const std::string & to) {
    // An empty search text is found at every position, so the loop below would not end.
    if (from.empty()) {
        return;
    }
    size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        // Skips the text just inserted. debug_dump_program replaces "\n" with "\n" plus an indent,
        // which would be found again and again without this step.
        pos += to.size();
    }
}

// Shows up to 40 bytes on either side of pos with a caret below. Newlines are replaced so that the
// excerpt stays on one line. The caret's indent is taken from source positions, not from the
// excerpt after replacement, plus 3 for the leading dots: pos 100 gives start 60 and 43 spaces,
// pos 10 gives start 0 and 13 spaces.
std::string peak_source(const std::string & source, size_t pos) {
    if (source.empty()) {
        return "(no source available)";
    }
    pos = std::min(pos, source.size());
    const size_t start = pos >= 40 ? pos - 40 : 0;
    const size_t end   = std::min(pos + 40, source.size());
    std::string  win   = source.substr(start, end - start);
    string_replace_all(win, "\n", "\xE2\x86\xB5");
    return "..." + win + "...\n" + std::string(pos - start + 3, ' ') + "^";
}

void charge_operation(context & ctx) {
    // Counts first and compares after, so exactly max_operations charges pass and the next one
    // throws. The count is not taken back, so later charges on the same limits throw as well.
    if (++ctx.limits->n_operations > ctx.limits->max_operations) {
        throw std::runtime_error("Template exceeded its operation limit (" +
                                 std::to_string(ctx.limits->max_operations) + " evaluations)");
    }
}

// Quotes the source when the context has one; with an empty source just the byte position can be
// given.
static std::string error_at(const context & ctx, const statement & node, const char * what) {
    const std::string & src = *ctx.source;
    if (!src.empty()) {
        return "\n------------\nWhile executing " + node.type() + " at " + get_line_col(src, node.pos) +
               " in source:\n" + peak_source(src, node.pos) + "\nError: " + what;
    }
    return "\nError executing " + node.type() + " at position " + std::to_string(node.pos) + ": " + what;
}

// ---- evaluation wrapper ---------------------------------------------------------------------------

value statement::execute(context & ctx) {
    run_limits & lim = *ctx.limits;
    // Undoes the depth count in its destructor, so the count is also right after an exception,
    // including the break and continue signals that leave many levels at once.
    struct depth_scope {
        run_limits & l;
        explicit depth_scope(run_limits & ll) : l(ll) { ++l.depth; }
        ~depth_scope() { --l.depth; }
    } scope(lim);
    try {
        // Checked after the increment, so k_max_exec_depth nested levels are allowed and one more
        // is refused. The throw sits inside the try block so that this error also gets a source
        // position.
        if (lim.depth > k_max_exec_depth) {
            throw std::runtime_error("Template nesting or recursion too deep (more than " +
                                     std::to_string(k_max_exec_depth) + " levels)");
        }
        charge_operation(ctx);
        return execute_impl(ctx);
    } catch (const rethrown_exception &) {
        // Handlers are tried in order, so the specific ones must stay ahead of the std::exception
        // one. An error that was already located passes unchanged, which keeps the position of the
        // innermost failing node and stops outer nodes from wrapping the message again.
        throw;
    } catch (const not_implemented_exception &) {
        throw;
    } catch (const break_statement::signal &) {
        // Break and continue are control flow, not errors: they have to reach the enclosing
        // for_statement with their type intact.
        throw;
    } catch (const continue_statement::signal &) {
        throw;
    } catch (const std::exception & e) {
        throw rethrown_exception(error_at(ctx, *this, e.what()));
    }
}

// ---- output gathering -----------------------------------------------------------------------------

// Past this many parts, neighbours with equal flags are merged: the text and every byte's flag stay the
// same, and a string built by repeated doubling cannot grow millions of tiny parts.
constexpr size_t k_max_unmerged_parts = 256;

// Appends t's parts to acc; once acc is fragmented, a part whose flag equals the last part's is merged into
// it, which costs only the appended bytes.
static void append_merging(string & acc, const string & t) {
    // acc and t must be different strings, since appending to acc.parts may move the parts being
    // iterated.
    for (const auto & p : t.parts) {
        if (acc.parts.size() > k_max_unmerged_parts && acc.parts.back().is_input == p.is_input) {
            acc.parts.back().text += p.text;
        } else {
            acc.parts.push_back(p);
        }
    }
}

// Appends the text of v to out and keeps the flag of each string part. Arrays are flattened in
// order. A null handle, none, undefined and objects add nothing, which is why statements such as
// set can return undefined and leave no trace in the output. len is the running total over many
// calls, so the size limit holds for the whole output and not per value.
static void gather_into(const value & v, string & out, size_t & len) {
    if (!v) {
        return;
    }
    if (is_exact_val<value_string_t>(v)) {
        for (const auto & p : v->val_str.parts) {
            len += p.text.size();
            // Tested before the part is copied, so an oversized string is refused without first
            // being built.
            if (len > k_max_string_bytes) {
                throw_too_long();
            }
            if (out.parts.size() > k_max_unmerged_parts && out.parts.back().is_input == p.is_input) {
                out.parts.back().text += p.text;
            } else {
                out.parts.push_back(p);
            }
        }
    } else if (is_exact_val<value_int_t>(v) || is_exact_val<value_float_t>(v) || is_exact_val<value_bool_t>(v)) {
        string s = v->as_string();
        len += s.length();
        out.append_parts(s);
    } else if (is_val<value_array_t>(v)) {
        value_depth_guard guard;
        for (const auto & e : v->val_arr) {
            gather_into(e, out, len);
        }
    }
}

void gather_string_parts_recursive(const value & v, string & out) {
    // Starts from what out already holds, so that earlier text counts towards the limit.
    size_t len = out.length();
    gather_into(v, out, len);
}

// Collects first, then joins neighbours with equal flags, so that a part boundary remains only
// where is_input changes. Parts "a" and "b" without the flag followed by "c" with it become "ab"
// and "c".
std::shared_ptr<value_string_t> runtime::gather_string_parts(const value & v) {
    auto   res = std::make_shared<value_string_t>();
    string collected;
    gather_string_parts_recursive(v, collected);
    auto & parts = res->val_str.parts;
    for (auto & p : collected.parts) {
        if (!parts.empty() && parts.back().is_input == p.is_input) {
            parts.back().text += p.text;
        } else {
            parts.push_back(std::move(p));
        }
    }
    return res;
}

// Runs a block in the given context and returns its joined text. No scope is opened here; callers
// that want assignments to stay local pass a copied context.
std::shared_ptr<value_string_t> exec_statements(const statement_list & stmts, context & ctx) {
    auto   res = std::make_shared<value_string_t>();
    size_t len = 0;
    for (const auto & s : stmts) {
        JINJA_TRACE(24, "Executing statement of type %s", s->type().c_str());
        value v = s->execute(ctx);
        gather_into(v, res->val_str, len);
    }
    return res;
}

// Returns an array with one entry per top-level statement, not text. gather_string_parts turns
// that array into the final string.
value runtime::execute(const program & prog) {
    auto results = std::make_shared<value_array_t>();
    for (const auto & s : prog.body) {
        results->val_arr.push_back(s->execute(ctx));
    }
    return results;
}

// Prints the tree by visiting it, without executing anything. dctx merely carries the source and
// the callback to the nodes. The callback captures buf, depth and source by reference, so it must
// not outlive this call.
std::string runtime::debug_dump_program(const program & prog, const std::string & source) {
    std::string buf;
    context     dctx("");
    dctx.source = std::make_shared<std::string>(source);
    int depth   = 0;
    std::function<void(bool, statement *, const child_groups &)> visitor;
    visitor = [&](bool is_leaf, statement * node, const child_groups & groups) {
        // depth is shared by the nested callbacks, so each one keeps its own level in d and
        // restores it at the end. For a node at level 0 its label lines are indented by 2 spaces
        // and its children by 4.
        const int d = depth;
        buf += std::string(2 * d, ' ') + node->type() + ":\n";
        depth = d + 1;
        const std::string ind(2 * (d + 1), ' ');
        if (is_leaf) {
            buf += ind + "(leaf) at " + get_line_col(source, node->pos) + " in source:\n";
            std::string ex = peak_source(source, node->pos);
            string_replace_all(ex, "\n", "\n" + ind);
            buf += ind + ex + "\n";
        } else {
            for (const auto & [label, nodes] : groups) {
                buf += ind + label + ":\n";
                depth = d + 2;
                if (nodes.empty()) {
                    buf += std::string(2 * (d + 2), ' ') + "<empty>\n\n";
                } else {
                    for (statement * c : nodes) {
                        // A child slot can be null, and such a slot prints nothing.
                        if (c) {
                            c->visit(dctx);
                        }
                    }
                }
                depth = d + 1;
            }
        }
        depth = d;
    };
    dctx.visitor = visitor;
    for (const auto & s : prog.body) {
        s->visit(dctx);
    }
    return buf;
}

// ---- builtin lookup -------------------------------------------------------------------------------

// The builtins a value offers as attributes: the methods its kind has in Jinja (str, list, dict). The
// rest of the tables are filters; as attributes they would answer with wrong values (x.length a function,
// x.slice(1) a list of slices) where Jinja gives undefined.
static bool is_method_of(const value & v, const std::string & name) {
    // The tables are built once, on first use. A name missing here is not a method even if a
    // filter of that name exists: `"abc".length` yields undefined, while `"abc"|length` goes
    // straight to try_builtin_func.
    static const std::set<std::string> k_str  = { "capitalize", "endswith", "format", "join", "lower", "lstrip",
                                                  "replace", "rsplit", "rstrip", "split", "startswith", "strip",
                                                  "title", "upper" };
    static const std::set<std::string> k_list = { "append", "pop", "reverse", "sort" };
    static const std::set<std::string> k_dict = { "get", "items", "keys", "values", "pop" };
    if (is_exact_val<value_string_t>(v)) {
        return k_str.count(name) > 0;
    }
    if (is_val<value_array_t>(v)) {
        return k_list.count(name) > 0;
    }
    if (is_val<value_object_t>(v)) {
        return k_dict.count(name) > 0;
    }
    return false;
}

// The lookup for attribute access. A name that is not a method of this kind of value gives
// undefined instead of an error, so a template can probe for it.
static value try_builtin_method(context & ctx, const std::string & name, const value & v) {
    if (!is_method_of(v, name)) {
        return mk_undef(name);
    }
    return try_builtin_func(ctx, name, v, true);
}

// Looks the name up in the table of v's own kind and returns a function with v bound to it. That
// is why the callers invoke the result without adding the input to the arguments. Filters pass
// false for undef_on_missing and get an exception for an unknown name; attribute access passes
// true.
value try_builtin_func(context & ctx, const std::string & name, const value & v, bool undef_on_missing) {
    // Recorded before the lookup, so a name that turns out to be missing is still listed as used
    // on v.
    if (ctx.collect_stats) {
        value_t::stats_t::mark_used(v);
        v->stats.ops.insert(name);
    }
    JINJA_TRACE(297, "Trying built-in function '%s' for type %s", name.c_str(), v->type().c_str());
    const builtin_table & table = v->get_builtins();
    auto it = table.find(name);
    if (it == table.end()) {
        if (undef_on_missing) {
            return mk_undef(name);
        }
        throw std::runtime_error("Unknown (built-in) filter '" + name + "' for type " + v->type());
    }
    JINJA_TRACE(305, "Binding built-in '%s'", name.c_str());
    return mk_val<value_func_t>(name, it->second, v);
}

// ---- expressions ----------------------------------------------------------------------------------

value identifier::execute_impl(context & ctx) {
    // Variables come first, so a template variable hides a global function of the same name. A
    // variable that holds undefined counts as not set and falls through to the globals.
    value v = ctx.get_val(val);
    if (!v->is_undefined()) {
        JINJA_TRACE(90, "Identifier '%s' found, type = %s", val.c_str(), v->type().c_str());
        if (ctx.collect_stats) {
            value_t::stats_t::mark_used(v);
        }
        return v;
    }
    const builtin_table & globals = global_builtins();
    auto it = globals.find(val);
    if (it != globals.end()) {
        JINJA_TRACE(93, "Identifier '%s' found in builtins", val.c_str());
        return mk_val<value_func_t>(val, it->second);
    }
    JINJA_TRACE(96, "Identifier '%s' not found, returning undefined", val.c_str());
    return mk_undef(val);
}

value object_literal::execute_impl(context & ctx) {
    // Keys are expressions too. Pairs are evaluated in source order, the key before its value,
    // which matters when either of them calls something with side effects.
    auto obj = std::make_shared<value_object_t>();
    for (const auto & [k, v] : val) {
        value key = k->execute(ctx);
        value vv  = v->execute(ctx);
        JINJA_TRACE(106, "Object literal: setting key '%s' with value type %s", key->as_repr().c_str(),
                    vv->type().c_str());
        obj->insert(key, vv);
    }
    return obj;
}

// Booleans do not count as numbers, so `true + 1` skips the arithmetic and ends in the "Unknown
// operator" error of binary_expression.
static bool is_number(const value & v) {
    return is_exact_val<value_int_t>(v) || is_exact_val<value_float_t>(v);
}

// Expects a value that passed is_number: whatever is not an integer is read as a float. Integers
// go through wide() because they may lie above the int64_t range.
static double num_as_double(const value & v) {
    if (auto * i = dynamic_cast<const value_int_t *>(v.get())) {
        return (double) i->wide();
    }
    return v->val_flt;
}

// Narrows a 128-bit result to the integer range of the language, which runs from INT64_MIN to
// UINT64_MAX. For example, 2^63 no longer fits int64_t and is stored as unsigned, while 2^64 and
// -2^63 - 1 throw.
static value make_wide_int(__int128 r, const std::string & op) {
    if (r >= (__int128) INT64_MIN && r <= (__int128) INT64_MAX) {
        return mk_val<value_int_t>((int64_t) r);
    }
    if (r > 0 && r <= (__int128) UINT64_MAX) {
        return value_int_t::make_unsigned((uint64_t) r);
    }
    throw std::runtime_error("Integer overflow in operation " + op);
}

// Calls a builtin test directly, with the tested item first and the container second. The name
// must exist in the table, as at() throws otherwise.
static value call_global_test(context & ctx, const char * name, const value & a, const value & b) {
    func_args args(ctx);
    args.push_back(a);
    args.push_back(b);
    return global_builtins().at(name)(args);
}

// acc_len is acc's byte length, kept up to date, so long accumulations do not re-add their parts.
static void append_text(string & acc, const string & t, size_t & acc_len) {
    const size_t n = t.length();
    // The check comes before the append, so acc and acc_len are unchanged when this throws.
    if (acc_len + n > k_max_string_bytes) {
        throw_too_long();
    }
    append_merging(acc, t);
    acc_len += n;
}

// Builds a new string and leaves both operands untouched, for the case where the left one may
// still be seen elsewhere. A non-string operand is converted to text first.
static value string_concat(const value & l, const value & r) {
    string s = l->as_string();
    string t = r->as_string();
    if (s.length() + t.length() > k_max_string_bytes) {
        throw_too_long();
    }
    append_merging(s, t);
    return mk_val<value_string_t>(std::move(s));
}

// The order of the cases is part of the semantics: short-circuit operators, equality, missing
// operands, numbers, arrays, then strings and objects. Later cases rely on the earlier ones having
// returned or thrown, for instance on neither operand being undefined or none.
value binary_expression::execute_impl(context & ctx) {
    const std::string & o = op.str;
    value l = left->execute(ctx);
    if (o == "and") {
        JINJA_TRACE(117, "Executing logical test: %s AND %s", left->type().c_str(), right->type().c_str());
        // The result is one of the operands, not a boolean, so `"" or "x"` gives "x". The right
        // side is evaluated only when the left one does not decide the outcome.
        return l->as_bool() ? right->execute(ctx) : l;
    }
    if (o == "or") {
        JINJA_TRACE(120, "Executing logical test: %s OR %s", left->type().c_str(), right->type().c_str());
        return l->as_bool() ? l : right->execute(ctx);
    }
    value r = right->execute(ctx);
    JINJA_TRACE(126, "Executing binary expression %s '%s' %s", l->type().c_str(), o.c_str(), r->type().c_str());

    // Equality stands before the checks for missing operands, so comparing with none or an
    // undefined variable gives an answer and not an error.
    if (o == "==") {
        return mk_bool(*l == *r);
    }
    if (o == "!=") {
        return mk_bool(!(*l == *r));
    }
    const bool is_concat = o == "+" || o == "~";
    // Lets a missing operand act as "" when the other one is a string: `none ~ "a"` gives "a". A
    // null result means the rule does not apply and the caller goes on to throw. The string is
    // copied into a new value with a single owner, so the next link of a chain can extend it
    // without touching a stored variable.
    auto string_workaround = [&]() -> value {
        const bool l_missing = l->is_none() || l->is_undefined();
        const bool r_missing = r->is_none() || r->is_undefined();
        if (l_missing && is_exact_val<value_string_t>(r)) {
            JINJA_TRACE(139, "Workaround: treating null/undefined as empty string for string concatenation");
            return mk_val<value_string_t>(r->val_str);
        }
        if (r_missing && is_exact_val<value_string_t>(l)) {
            JINJA_TRACE(139, "Workaround: treating null/undefined as empty string for string concatenation");
            return mk_val<value_string_t>(l->val_str);
        }
        return nullptr;
    };
    if (l->is_undefined() || r->is_undefined()) {
        // Nothing is contained in an undefined container, so `in` is false and `not in` is true.
        // An undefined left operand with a defined container still throws below.
        if (r->is_undefined() && (o == "in" || o == "not in")) {
            return mk_bool(o == "not in");
        }
        if (is_concat) {
            if (value v = string_workaround()) {
                return v;
            }
        }
        throw std::runtime_error("Cannot perform operation " + o + " on undefined values");
    }
    if (l->is_none() || r->is_none()) {
        if (is_concat) {
            if (value v = string_workaround()) {
                return v;
            }
        }
        throw std::runtime_error("Cannot perform operation on null values");
    }
    if (is_number(l) && is_number(r)) {
        if (is_exact_val<value_int_t>(l) && is_exact_val<value_int_t>(r)) {
            // integers stay integers, exact and overflow-checked; doubles lose digits past 2^53
            const __int128 a = static_cast<const value_int_t &>(*l).wide();
            const __int128 b = static_cast<const value_int_t &>(*r).wide();
            __int128 res = 0;
            // Even 128 bits can overflow: the product of two values near 2^64 is close to 2^128,
            // beyond the signed limit of 2^127. Hence the checked builtins here, before
            // make_wide_int tests the 64-bit range.
            if (o == "+" || o == "-" || o == "*") {
                bool overflow = o == "+" ? __builtin_add_overflow(a, b, &res)
                              : o == "-" ? __builtin_sub_overflow(a, b, &res)
                                         : __builtin_mul_overflow(a, b, &res);
                if (overflow) {
                    throw std::runtime_error("Integer overflow in operation " + o);
                }
                JINJA_TRACE(186, "Arithmetic operation: %f %s %f = %f", (double) a, o.c_str(), (double) b, (double) res);
                return make_wide_int(res, o);
            }
            // Division gives a float even for two integers: `7 / 2` is 3.5 and `4 / 2` is the
            // float 2.0. Zero divisors follow floating-point rules and do not trap.
            if (o == "/") {
                JINJA_TRACE(194, "Division operation: %f / %f", (double) a, (double) b);
                return mk_val<value_float_t>((double) a / (double) b);
            }
            if (o == "%") {
                // An integer remainder by zero would be undefined behaviour in C++, so it is
                // defined as 0 here. Otherwise the sign follows the left operand: -7 % 3 is -1.
                res = b == 0 ? 0 : a % b;
                JINJA_TRACE(198, "Modulo operation: %f %% %f = %f", (double) a, (double) b, (double) res);
                return make_wide_int(res, o);
            }
            // Comparing in 128 bits keeps a negative integer below a large unsigned one, which a
            // mixed 64-bit comparison would get wrong.
            if (o == "<") return mk_bool(a < b);
            if (o == ">") return mk_bool(a > b);
            if (o == ">=") return mk_bool(a >= b);
            if (o == "<=") return mk_bool(a <= b);
        } else {
            // One float operand is enough to bring both sides to double.
            const double a = num_as_double(l), b = num_as_double(r);
            if (o == "+" || o == "-" || o == "*") {
                const double res = o == "+" ? a + b : o == "-" ? a - b : a * b;
                JINJA_TRACE(186, "Arithmetic operation: %f %s %f = %f", a, o.c_str(), b, res);
                return mk_val<value_float_t>(res);
            }
            if (o == "/") {
                JINJA_TRACE(194, "Division operation: %f / %f", a, b);
                return mk_val<value_float_t>(a / b);
            }
            if (o == "%") {
                const double res = fmod(a, b);
                JINJA_TRACE(198, "Modulo operation: %f %% %f = %f", a, b, res);
                return mk_val<value_float_t>(res);
            }
            if (o == "<") return mk_bool(a < b);
            if (o == ">") return mk_bool(a > b);
            if (o == ">=") return mk_bool(a >= b);
            if (o == "<=") return mk_bool(a <= b);
        }
    }
    const bool l_arr = is_val<value_array_t>(l), r_arr = is_val<value_array_t>(r);
    if (l_arr && r_arr && o == "+") {
        // The combined size is checked before anything is copied. The result is a new array whose
        // elements are the same values as in the operands, not copies of them.
        check_container_items(l->val_arr.size() + r->val_arr.size(), false);
        auto res = std::make_shared<value_array_t>();
        res->val_arr = l->val_arr;
        res->val_arr.insert(res->val_arr.end(), r->val_arr.begin(), r->val_arr.end());
        return res;
    }
    const bool is_in = o == "in" || o == "not in";
    if (!(l_arr && r_arr) && r_arr && is_in) {
        const bool found = call_global_test(ctx, "test_is_in", l, r)->as_bool();
        return mk_bool(o == "in" ? found : !found);
    }
    const bool l_str = is_exact_val<value_string_t>(l), r_str = is_exact_val<value_string_t>(r);
    if ((l_str || r_str) && is_concat) {
        JINJA_TRACE(247, "String concatenation with %s operator", o.c_str());
        // The local handle l is then the sole owner. In `a ~ b ~ c` the first link makes a new
        // string and the second one appends c to it, so a long chain costs about its final length.
        // If anything else held the value, appending would change that holder's text as well.
        if (l_str && l.use_count() == 1) {
            // the left side is a temporary nobody else can see (the previous link of a chain): extend it
            size_t len = l->val_str.length();
            append_text(l->val_str, r->as_string(), len);
            return l;
        }
        return string_concat(l, r);
    }
    if (o == "*" && ((l_str && is_exact_val<value_int_t>(r)) || (r_str && is_exact_val<value_int_t>(l)))) {
        // The count may stand on either side, so `"ab" * 3` and `3 * "ab"` both give "ababab". A
        // count of zero or less gives an empty string.
        const value &  s     = l_str ? l : r;
        const int64_t  count = (l_str ? r : l)->as_int();
        string         out;
        if (count > 0) {
            const size_t len = s->val_str.length();
            // Dividing the limit avoids the overflow that len * count could cause; the test is
            // true exactly when the product would exceed the limit.
            if (len > 0 && (uint64_t) count > k_max_string_bytes / len) {
                throw_too_long();
            }
            for (int64_t i = 0; i < count; ++i) {
                append_merging(out, s->val_str);
            }
        }
        return mk_val<value_string_t>(std::move(out));
    }
    if (l_str && r_str && is_in) {
        const bool found = call_global_test(ctx, "test_is_in", l, r)->as_bool();
        return mk_bool(o == "in" ? found : !found);
    }
    if (is_val<value_object_t>(r) && is_in) {
        const bool found = call_global_test(ctx, "test_is_in", l, r)->as_bool();
        return mk_bool(o == "in" ? found : !found);
    }
    throw std::runtime_error("Unknown operator \"" + o + "\" between " + l->type() + " and " + r->type());
}

value unary_expression::execute_impl(context & ctx) {
    value v = argument->execute(ctx);
    JINJA_TRACE(432, "Executing unary expression with operator '%s'", op.str.c_str());
    if (op.str == "not") {
        return mk_bool(!v->as_bool());
    }
    if (op.str == "-") {
        if (is_exact_val<value_int_t>(v)) {
            // Negated in 128 bits because -INT64_MIN does not fit 64 signed bits; make_wide_int
            // then stores it as unsigned.
            return make_wide_int(-static_cast<const value_int_t &>(*v).wide(), "-");
        }
        if (is_exact_val<value_float_t>(v)) {
            return mk_val<value_float_t>(-v->val_flt);
        }
        throw std::runtime_error("Unary - operator requires numeric operand");
    }
    throw std::runtime_error("Unknown unary operator '" + op.str + "'");
}

// Handles three forms: `a.name`, `a[start:stop:step]` and `a[expr]`. A slice returns from its own
// branch, while the other two produce a key and share the lookup below.
value member_expression::execute_impl(context & ctx) {
    value obj = object->execute(ctx);
    value key;
    if (!computed) {
        auto * id = dynamic_cast<identifier *>(property.get());
        if (!id) {
            throw std::runtime_error("Static member property must be an identifier");
        }
        JINJA_TRACE(840, "Member expression, object type %s, static property '%s'", obj->type().c_str(),
                    id->val.c_str());
        // With dot access a method wins over a stored entry, so `d.items` is the method even if d
        // has a key "items". `d["items"]` looks at the entries first.
        value f = try_builtin_method(ctx, id->val, obj);
        if (is_val<value_func_t>(f)) {
            return f;
        }
        key = mk_val<value_string_t>(id->val);
    } else if (auto * sl = dynamic_cast<slice_expression *>(property.get())) {
        int64_t len = 0;
        if (is_val<value_array_t>(obj)) {
            len = (int64_t) obj->val_arr.size();
        } else if (is_exact_val<value_string_t>(obj)) {
            len = (int64_t) obj->val_str.length();
        }
        // The step is evaluated first because its sign chooses the default bounds. For a length of
        // 4 they are 0 and 4 with a positive step, and 3 and -1 with a negative one.
        value step  = sl->step_expr ? sl->step_expr->execute(ctx) : mk_val<value_int_t>(1);
        const bool neg = step->as_int() < 0;
        value start = sl->start_expr ? sl->start_expr->execute(ctx) : mk_val<value_int_t>(neg ? len - 1 : 0);
        value stop  = sl->stop_expr ? sl->stop_expr->execute(ctx) : mk_val<value_int_t>(neg ? -1 : len);
        JINJA_TRACE(823, "Member expression is a slice: start %s, stop %s, step %s", start->as_repr().c_str(),
                    stop->as_repr().c_str(), step->as_repr().c_str());
        // Passing false makes slicing a kind of value that has no "slice" builtin an error and not
        // undefined.
        value f = try_builtin_func(ctx, "slice", obj, false);
        func_args args(ctx);
        args.push_back(start);
        args.push_back(stop);
        args.push_back(step);
        return f->invoke(args);
    } else {
        JINJA_TRACE(804, "Member expression, computing property type %s", property->type().c_str());
        key = property->execute(ctx);
    }

    JINJA_TRACE(854, "Member expression on object type %s, property type %s", obj->type().c_str(),
                key->type().c_str());
    // The default answer, also handed to at() as the fallback, so a failed lookup yields undefined
    // and not null.
    value result = mk_undef("object_property");
    if (key->is_undefined()) {
        JINJA_TRACE(858, "Member expression property is undefined, returning undefined");
        return result;
    }
    // Tested before the object is looked at, so an unhashable key is an error even on an undefined
    // object.
    if (!key->is_hashable()) {
        throw std::runtime_error("Type: " + key->type() + " is not allowed as object key");
    }
    if (obj->is_undefined()) {
        JINJA_TRACE(865, "Accessing property on undefined object, returning undefined");
        return result;
    }
    const bool key_int = is_exact_val<value_int_t>(key);
    const bool key_str = is_exact_val<value_string_t>(key);
    if (is_val<value_object_t>(obj)) {
        result = obj->at(key, result);
        // The method fallback serves computed access such as `d["keys"]`; for dot access the same
        // lookup has already failed above.
        if (result->is_undefined()) {
            result = try_builtin_method(ctx, key->as_string().str(), obj);
        }
        JINJA_TRACE(874, "Accessed property '%s' value, got type: %s", key->as_repr().c_str(), result->type().c_str());
    } else if (is_val<value_array_t>(obj) || is_exact_val<value_string_t>(obj)) {
        if (key_int) {
            int64_t idx = key->as_int();
            JINJA_TRACE(879, "Accessing %s index %d", obj->type().c_str(), (int) idx);
            if (is_val<value_array_t>(obj)) {
                result = obj->at(idx, result);
            } else {
                // Strings are indexed by byte. An index that is negative or past the end leaves
                // the result undefined.
                const std::string text = obj->val_str.str();
                if (idx >= 0 && (uint64_t) idx < text.size()) {
                    result = mk_val<value_string_t>(std::string(1, text[(size_t) idx]));
                }
            }
        } else if (key_str) {
            JINJA_TRACE(897, "Accessing %s built-in '%s'", is_val<value_array_t>(obj) ? "array" : "string",
                        key->val_str.str().c_str());
            result = try_builtin_method(ctx, key->val_str.str(), obj);
        } else {
            throw std::runtime_error("Cannot access property with non-string/non-number: got " + key->type());
        }
    } else {
        if (!key_str) {
            throw std::runtime_error("Cannot access property with non-string: got " + key->type());
        }
        // is_method_of lists no methods for the remaining kinds, so a string key on a number or a
        // function gives undefined.
        result = try_builtin_method(ctx, key->val_str.str(), obj);
    }
    if (ctx.collect_stats) {
        value_t::stats_t::mark_used(result);
        value_t::stats_t::mark_used(obj);
        value_t::stats_t::mark_used(key);
        if (key_int) {
            obj->stats.ops.insert("array_access");
        } else if (key_str) {
            obj->stats.ops.insert("object_access");
        }
    }
    return result;
}

value call_expression::execute_impl(context & ctx) {
    // Arguments are evaluated left to right and before the callee, so an error in an argument is
    // reported ahead of a callee that is not a function. Keyword arguments arrive in the same list
    // as value_kwarg_t entries.
    func_args fa(ctx);
    for (const auto & a : args) {
        value v = a->execute(ctx);
        JINJA_TRACE(930, "  Argument type: %s", v->type().c_str());
        fa.push_back(v);
    }
    value f = callee->execute(ctx);
    if (!is_val<value_func_t>(f)) {
        throw std::runtime_error("Callee is not a function: got " + f->type());
    }
    JINJA_TRACE(939, "Calling function '%s' with %zu arguments", static_cast<value_func_t &>(*f).name.c_str(),
                fa.count());
    return f->invoke(fa);
}

// Evaluates the value and pairs it with its name. The key is not looked up as a variable; its
// identifier is the name itself.
value keyword_argument_expression::execute_impl(context & ctx) {
    auto * id = dynamic_cast<identifier *>(key.get());
    if (!id) {
        throw std::runtime_error("Keyword argument key must be identifiers");
    }
    JINJA_TRACE(949, "Keyword argument expression key: %s, value: %s", id->val.c_str(), val->type().c_str());
    value v = val->execute(ctx);
    JINJA_TRACE(952, "Keyword argument value executed, type: %s", v->type().c_str());
    return mk_val<value_kwarg_t>(id->val, v);
}

// Maps the short spellings to the names in the builtin tables. apply_filter is the sole user, so
// methods and tests do not know these aliases.
static std::string filter_alias(const std::string & name) {
    if (name == "d") return "default";
    if (name == "e") return "escape";
    if (name == "count") return "length";
    if (name == "trim") return "strip";
    return name;
}

// Shared by filter expressions and filter blocks; evaluates nothing of the tree but the call arguments.
static value apply_filter(context & ctx, statement * filter, value input) {
    JINJA_TRACE(317, "Applying filter to %s", input->type().c_str());
    if (auto * id = dynamic_cast<identifier *>(filter)) {
        const std::string name = filter_alias(id->val);
        // These filters work on text, so other input is converted first and the lookup then uses
        // the string table: the integer 12 piped to `upper` is handled as "12". Undefined is left
        // as it is, so that it does not silently turn into text.
        if (!input->is_undefined() && !is_exact_val<value_string_t>(input) &&
            (name == "capitalize" || name == "lower" || name == "replace" || name == "strip" || name == "title" ||
             name == "upper" || name == "wordcount")) {
            JINJA_TRACE(346, "Coercing %s to String for '%s' filter", input->type().c_str(), name.c_str());
            input = mk_val<value_string_t>(input->as_string());
        }
        JINJA_TRACE(335, "Applying filter '%s' to %s", name.c_str(), input->type().c_str());
        value f = try_builtin_func(ctx, name, input, false);
        func_args fa(ctx);
        return f->invoke(fa);
    }
    if (auto * call = dynamic_cast<call_expression *>(filter)) {
        auto * id = dynamic_cast<identifier *>(call->callee.get());
        if (!id) {
            throw std::runtime_error("Filter callee must be an identifier");
        }
        const std::string name = filter_alias(id->val);
        JINJA_TRACE(359, "Applying filter '%s' with arguments to %s", name.c_str(), input->type().c_str());
        func_args fa(ctx);
        // The call node is not executed itself, since its callee names a filter and not a
        // variable. Its arguments are evaluated before the filter is looked up.
        for (const auto & a : call->args) {
            fa.push_back(a->execute(ctx));
        }
        value f = try_builtin_func(ctx, name, input, false);
        return f->invoke(fa);
    }
    throw std::runtime_error("Invalid filter expression");
}

value filter_expression::execute_impl(context & ctx) {
    // With no operand in the tree, the value stored in val is the input.
    value input = operand ? operand->execute(ctx) : val;
    return apply_filter(ctx, filter.get(), input);
}

// `x is name(a)` becomes a call of the global builtin "test_is_name" with x as the first argument
// and a after it. An undefined operand is passed on and not rejected, because a test may ask about
// exactly that.
value test_expression::execute_impl(context & ctx) {
    value v = operand->execute(ctx);
    func_args fa(ctx);
    fa.push_back(v);
    std::string name;
    if (auto * id = dynamic_cast<identifier *>(test.get())) {
        name = id->val;
    } else if (auto * call = dynamic_cast<call_expression *>(test.get())) {
        auto * cid = dynamic_cast<identifier *>(call->callee.get());
        if (!cid) {
            throw std::runtime_error("Test callee must be an identifier");
        }
        name = cid->val;
        JINJA_TRACE(406, "Applying test '%s' with arguments to %s", name.c_str(), v->type().c_str());
        for (const auto & a : call->args) {
            fa.push_back(a->execute(ctx));
        }
    } else {
        throw std::runtime_error("Invalid test expression");
    }
    JINJA_TRACE(416, "Test expression %s '%s' %s (using function 'test_is_%s')", operand->type().c_str(), name.c_str(),
                negate ? "(negate)" : "", name.c_str());
    const builtin_table & globals = global_builtins();
    auto it = globals.find("test_is_" + name);
    if (it == globals.end()) {
        throw std::runtime_error("Unknown test '" + name + "'");
    }
    value res = it->second(fa);
    // Negation gives a real boolean; without it the result of the test is returned as it is.
    if (negate) {
        return mk_bool(!res->as_bool());
    }
    return res;
}

// ---- statements -----------------------------------------------------------------------------------

value if_statement::execute_impl(context & ctx) {
    // The chosen branch runs in ctx itself and not in a copy, so a variable set inside an if
    // remains set after it.
    auto   res = std::make_shared<value_string_t>();
    size_t len = 0;
    const bool cond = test->execute(ctx)->as_bool();
    const statement_list & branch = cond ? body : alternate;
    for (const auto & s : branch) {
        if (cond) {
            JINJA_TRACE(455, "IF --> Executing THEN body, current block: %s", s->type().c_str());
        } else {
            JINJA_TRACE(460, "IF --> Executing ELSE body, current block: %s", s->type().c_str());
        }
        gather_into(s->execute(ctx), res->val_str, len);
    }
    return res;
}

value for_statement::execute_impl(context & ctx) {
    // One copy serves the whole loop: assignments in the body do not leave the loop, but they
    // carry over from one iteration to the next.
    context loop_ctx(ctx);
    statement * iter_expr = iterable.get();
    statement * filter    = nullptr;
    // The filter of `for x in xs if cond` is split off from the iterable because it has to run
    // once per item, with the loop variable bound.
    if (auto * sel = dynamic_cast<select_expression *>(iterable.get())) {
        iter_expr = sel->lhs.get();
        filter    = sel->test.get();
    }
    JINJA_TRACE(485, "Executing for statement, iterable type: %s", iter_expr->type().c_str());
    value it = iter_expr->execute(loop_ctx);
    if (ctx.collect_stats) {
        value_t::stats_t::mark_used(it);
        it->stats.ops.insert("array_access");
    }
    // An undefined iterable behaves like an empty list, so the else block runs.
    if (it->is_undefined()) {
        JINJA_TRACE(496, "For loop iterable is undefined, skipping loop");
        it = std::make_shared<value_array_t>();
    }
    const bool is_obj = is_val<value_object_t>(it);
    if (!is_obj && !is_val<value_array_t>(it)) {
        throw std::runtime_error("Expected iterable or object type in for loop: got " + it->type());
    }
    std::vector<value> items;
    if (is_obj) {
        JINJA_TRACE(506, "For loop over object keys");
        if (ctx.collect_stats) {
            value_t::stats_t::mark_used(it);
            it->stats.ops.insert("object_access");
        }
        for (const auto & [k, v] : it->val_obj) {
            // Objects are turned into (key, value) tuples, so that `for k, v in d` unpacks them
            // like any other sequence item.
            items.push_back(mk_val<value_tuple_t>(std::vector<value>{k, v}));
        }
    } else {
        JINJA_TRACE(517, "For loop over array items");
        if (ctx.collect_stats) {
            value_t::stats_t::mark_used(it);
            it->stats.ops.insert("array_access");
        }
        // A copy of the list, so a body that appends to or removes from the array does not disturb
        // the iteration.
        items = it->val_arr;
    }

    // Returns a function that binds one item in whichever context it is given, because the item is
    // bound once for the filter and again for the body. The function keeps the item alive through
    // its own handle, while tl points into the tree, which must outlive it.
    auto make_binder = [&](const value & item) -> std::function<void(context &)> {
        if (auto * id = dynamic_cast<identifier *>(loopvar.get())) {
            // With a single loop variable an object yields its keys: for {"a": 1} the variable is
            // "a", not the pair.
            value bound = is_obj ? item->val_arr[0] : item;
            std::string name = id->val;
            return [name, bound](context & c) { c.set_val(name, bound); };
        }
        if (auto * tl = dynamic_cast<tuple_literal *>(loopvar.get())) {
            if (!is_val<value_array_t>(item)) {
                throw std::runtime_error("Cannot unpack non-iterable type: " + item->type());
            }
            // The lengths must match exactly, so that no name stays unbound and no item is
            // dropped.
            const size_t n = item->val_arr.size(), m = tl->val.size();
            if (n != m) {
                throw std::runtime_error(std::string("Too ") + (n < m ? "few" : "many") + " items to unpack");
            }
            return [tl, item](context & c) {
                for (size_t i = 0; i < tl->val.size(); ++i) {
                    auto * tid = dynamic_cast<identifier *>(tl->val[i].get());
                    if (!tid) {
                        throw std::runtime_error("Cannot unpack non-identifier type: " + tl->val[i]->type());
                    }
                    c.set_val(tid->val, item->val_arr[i]);
                }
            };
        }
        throw std::runtime_error("Invalid loop variable(s): " + loopvar->type());
    };

    std::vector<std::pair<value, std::function<void(context &)>>> kept;
    for (size_t i = 0; i < items.size(); ++i) {
        // Charged per item even without a filter, and once more per iteration below, so a long
        // list costs operations even when the body is empty. Ten kept items cost 20 charges plus
        // those of the nodes executed.
        charge_operation(ctx);
        auto binder = make_binder(items[i]);
        if (filter) {
            // A new copy for each item keeps the filter's bindings out of the loop's context.
            // Filtering ends before the first body runs, because loop.length, revindex and
            // nextitem depend on the final list.
            context fctx(loop_ctx);
            binder(fctx);
            if (!filter->execute(fctx)->as_bool()) {
                continue;
            }
        }
        JINJA_TRACE(585, "For loop: adding item type %s at index %zu", items[i]->type().c_str(), i);
        kept.emplace_back(items[i], std::move(binder));
    }
    JINJA_TRACE(589, "For loop: %zu items after filtering", kept.size());

    auto   res      = std::make_shared<value_string_t>();
    size_t len      = 0;
    bool   else_run = true;
    const size_t n  = kept.size();
    // the keys of the loop object, made and hashed once per loop
    static const char * const k_loop_keys[] = {"index", "index0", "revindex", "revindex0", "first",
                                               "last", "length", "previtem", "nextitem"};
    // Each key is kept with its hash, as the lookup index of the loop object is filled by hash
    // below.
    std::vector<std::pair<value, uint64_t>> keys;
    for (const char * k : k_loop_keys) {
        value kv = mk_val<value_string_t>(std::string(k));
        keys.emplace_back(kv, kv->unique_hash().digest());
    }
    const value length_v = mk_val<value_int_t>((int64_t) n);
    const value true_v = mk_bool(true), false_v = mk_bool(false);
    for (size_t i = 0; i < n; ++i) {
        charge_operation(ctx);
        JINJA_TRACE(595, "For loop iteration %zu/%zu", i + 1, n);
        // A new object for each iteration, so a `loop` value that the body stored elsewhere keeps
        // its own numbers.
        auto loop          = std::make_shared<value_object_t>();
        loop->has_builtins = false;
        // The order must match k_loop_keys. For the first of 3 items, index is 1, index0 is 0,
        // revindex is 3 and revindex0 is 2.
        const value vals[] = {
            mk_val<value_int_t>((int64_t) i + 1),
            mk_val<value_int_t>((int64_t) i),
            mk_val<value_int_t>((int64_t) (n - i)),
            mk_val<value_int_t>((int64_t) (n - i - 1)),
            i == 0 ? true_v : false_v,
            i == n - 1 ? true_v : false_v,
            length_v,
            i > 0 ? kept[i - 1].first : mk_undef("previtem"),
            i + 1 < n ? kept[i + 1].first : mk_undef("nextitem"),
        };
        loop->val_obj.reserve(9);
        // Fills the object's two tables directly, which avoids hashing the keys on each iteration.
        // The number stored in lookup must equal the position in val_obj, and the 9 must follow
        // the lengths of both k_loop_keys and vals.
        for (size_t k = 0; k < 9; ++k) {
            loop->lookup.emplace(keys[k].second, k);
            loop->val_obj.emplace_back(keys[k].first, vals[k]);
        }
        loop_ctx.set_val("loop", loop);
        // Bound after `loop`, so a loop variable that is itself named "loop" takes precedence.
        kept[i].second(loop_ctx);
        try {
            for (const auto & s : body) {
                // Gathered statement by statement, so the output of statements that finished
                // before a break or continue in this body is kept.
                gather_into(s->execute(loop_ctx), res->val_str, len);
            }
            else_run = false;
        } catch (const continue_statement::signal &) {
            continue;
        } catch (const break_statement::signal &) {
            break;
        }
    }
    JINJA_TRACE(622, "For loop complete, total iterations: %zu", n);
    if (else_run) {
        // Runs in the outer ctx: the loop variables are not visible here, and assignments persist
        // after the loop.
        for (const auto & s : default_block) {
            gather_into(s->execute(ctx), res->val_str, len);
        }
    }
    return res;
}

// `set obj.attr = obj.attr ~ a ~ b ...` on a stored string: the operands are appended to the stored text
// in place when nothing else holds it, so accumulating a prompt in a namespace stays linear. The result,
// the order of evaluation and the errors are those of the plain path.
static bool try_append_in_place(const set_statement & s, context & ctx) {
    // Each return of false comes before anything is evaluated or changed, so the caller can fall
    // back to the plain path without running a side effect twice. With statistics on the shortcut
    // is skipped, because the plain path records the accesses.
    auto * me = dynamic_cast<member_expression *>(s.assignee.get());
    if (!me || me->computed || !s.val || ctx.collect_stats) {
        return false;
    }
    auto * oid = dynamic_cast<identifier *>(me->object.get());
    auto * pid = dynamic_cast<identifier *>(me->property.get());
    if (!oid || !pid) {
        return false;
    }
    // For `o.s ~ a ~ b` this collects the link that adds b, then the link that adds a, and ends at
    // the leaf `o.s`. Walking the list backwards therefore gives the operands in source order.
    std::vector<binary_expression *> links; // outermost first
    statement * node = s.val.get();
    while (auto * b = dynamic_cast<binary_expression *>(node)) {
        if (b->op.str != "~" && b->op.str != "+") {
            break;
        }
        links.push_back(b);
        node = b->left.get();
    }
    auto * leaf = dynamic_cast<member_expression *>(node);
    if (links.empty() || !leaf || leaf->computed) {
        return false;
    }
    auto * loid = dynamic_cast<identifier *>(leaf->object.get());
    auto * lpid = dynamic_cast<identifier *>(leaf->property.get());
    // The chain must start from the same object name and property that it assigns to; otherwise
    // the stored text is not the one to extend.
    if (!loid || !lpid || loid->val != oid->val || lpid->val != pid->val) {
        return false;
    }
    value target = ctx.get_val(oid->val);
    // A property named like a builtin is left to the plain path, where dot access can return the
    // method and not the stored text.
    if (!is_val<value_object_t>(target) || target->get_builtins().count(pid->val)) {
        return false;
    }
    auto & obj = static_cast<value_object_t &>(*target);
    const value key = mk_val<value_string_t>(pid->val);
    const long idx = obj.find(key);
    if (idx < 0 || !is_exact_val<value_string_t>(obj.val_obj[(size_t) idx].second)) {
        return false;
    }
    value cur = obj.val_obj[(size_t) idx].second;
    target.reset();
    // The links are not run through execute(), so they are charged once here; the operands and the
    // assignee's object still charge for themselves.
    charge_operation(ctx);
    std::vector<value> operands;
    for (auto it = links.rbegin(); it != links.rend(); ++it) {
        // All operands are evaluated before anything is appended, so one that reads the attribute
        // itself still sees the old text.
        operands.push_back((*it)->right->execute(ctx));
    }
    // An operand may have rebound the name or replaced the entry, for example by calling a method.
    // The address comparison must come first: obj may be gone unless the variable still holds it,
    // and the && chain avoids touching it in that case.
    value target_now = ctx.get_val(oid->val);
    const bool in_slot = is_val<value_object_t>(target_now) && target_now.get() == &obj &&
                         obj.find(key) == idx && obj.val_obj[(size_t) idx].second == cur;
    target_now.reset();
    // Expected owners are cur and the slot in the object, or cur alone if the slot has been
    // replaced. One more owner, such as a variable set from the attribute or an operand that is
    // the attribute itself, would see its text change, so a copy is extended instead.
    const bool exclusive = cur.use_count() == 1 || (cur.use_count() == 2 && in_slot);
    value acc = exclusive ? cur : mk_val<value_string_t>(cur->val_str);
    size_t acc_len = acc->val_str.length();
    for (size_t i = 0; i < operands.size(); ++i) {
        const value & r = operands[i];
        // A missing operand adds nothing, as in string_workaround of the plain path.
        if (r->is_undefined() || r->is_none()) {
            continue;
        }
        try {
            append_text(acc->val_str, r->as_string(), acc_len);
        } catch (const std::exception & e) {
            // Blames the link that the plain path would have failed in. links runs from the
            // outermost inwards, so with two links operand 0 belongs to links[1] and operand 1 to
            // links[0].
            throw rethrown_exception(error_at(ctx, *links[links.size() - 1 - i], e.what()));
        }
    }
    // The object is evaluated anew after the operands, as in the plain path, so the text lands in
    // whatever the name refers to by then.
    value dest = me->object->execute(ctx);
    if (!is_val<value_object_t>(dest)) {
        throw std::runtime_error("Cannot assign to member of non-object");
    }
    static_cast<value_object_t &>(*dest).insert(pid->val, acc);
    return true;
}

value set_statement::execute_impl(context & ctx) {
    if (try_append_in_place(*this, ctx)) {
        return mk_val<value_undefined_t>();
    }
    // The value is computed before any target is written, so `set a, b = b, a` swaps the two.
    // Without an expression the value is the text of the block body.
    value v = val ? val->execute(ctx) : value(exec_statements(body, ctx));
    if (auto * id = dynamic_cast<identifier *>(assignee.get())) {
        JINJA_TRACE(642, "Setting global variable '%s' with value type %s", id->val.c_str(), v->type().c_str());
        ctx.set_val(id->val, v);
    } else if (auto * tl = dynamic_cast<tuple_literal *>(assignee.get())) {
        if (!is_val<value_array_t>(v)) {
            throw std::runtime_error("Cannot unpack non-iterable type in set: " + v->type());
        }
        const size_t n = v->val_arr.size(), m = tl->val.size();
        // Tested before the first assignment, so a wrong number of items changes no variable.
        if (n != m) {
            throw std::runtime_error(std::string("Too ") + (n < m ? "few" : "many") + " items to unpack in set");
        }
        for (size_t i = 0; i < m; ++i) {
            auto * tid = dynamic_cast<identifier *>(tl->val[i].get());
            if (!tid) {
                throw std::runtime_error("Cannot unpack to non-identifier in set: " + tl->val[i]->type());
            }
            ctx.set_val(tid->val, v->val_arr[i]);
        }
    } else if (auto * me = dynamic_cast<member_expression *>(assignee.get())) {
        if (me->computed) {
            throw std::runtime_error("Cannot assign to computed member");
        }
        auto * pid = dynamic_cast<identifier *>(me->property.get());
        if (!pid) {
            throw std::runtime_error("Cannot assign to member with non-identifier property");
        }
        value target = me->object->execute(ctx);
        if (!is_val<value_object_t>(target)) {
            throw std::runtime_error("Cannot assign to member of non-object");
        }
        JINJA_TRACE(680, "Setting object property '%s' with value type %s", pid->val.c_str(), v->type().c_str());
        // Refuses assignments such as `set ns.me = ns`. Values hold each other through shared
        // pointers, so a ring would never be freed, and following the nesting would not end.
        if (value_reaches(v, target.get())) {
            throw std::runtime_error("Cannot put a value inside itself");
        }
        static_cast<value_object_t &>(*target).insert(pid->val, v);
    } else {
        throw std::runtime_error("Invalid LHS inside assignment expression: " + assignee->type());
    }
    return mk_undef();
}

void bind_parameters(const std::string & func_name, const statement_list & params, const func_args & args,
                     context & into) {
    // Shared by macros and call blocks. The loop runs over the declared parameters, so surplus
    // arguments are not looked at, and a parameter with neither an argument nor a default is an
    // error.
    const size_t count = args.count();
    JINJA_TRACE(693, "Invoking '%s' with %zu input arguments (expected %zu)", func_name.c_str(), count, params.size());
    for (size_t p = 0; p < params.size(); ++p) {
        statement * param = params[p].get();
        auto * id = dynamic_cast<identifier *>(param);
        auto * kw = dynamic_cast<keyword_argument_expression *>(param);
        std::string name;
        if (id) {
            name = id->val;
        } else if (kw) {
            auto * kid = dynamic_cast<identifier *>(kw->key.get());
            if (!kid) {
                throw std::runtime_error("Keyword argument key must be an identifier in '" + func_name + "'");
            }
            name = kid->val;
        } else {
            throw std::runtime_error("Invalid parameter type in '" + func_name + "'");
        }
        value v;
        if (p < count) {
            v = args.get_kwarg_or_pos(name, p);
            JINJA_TRACE(id ? 700 : 710, "  Binding parameter '%s' to argument of type %s", name.c_str(),
                        v->type().c_str());
        } else if (kw) {
            JINJA_TRACE(723, "  Binding parameter '%s' to default argument of type %s", name.c_str(),
                        kw->val->type().c_str());
            // Defaults are evaluated anew at each call, and in the context of the call, not in the
            // one being filled: a default that names an earlier parameter does not see its new
            // value.
            v = kw->val->execute(args.ctx);
        } else {
            throw std::runtime_error("Not enough arguments provided to '" + func_name + "'");
        }
        into.set_val(name, v);
    }
}

value macro_statement::execute_impl(context & ctx) {
    auto * id = dynamic_cast<identifier *>(name.get());
    if (!id) {
        throw std::runtime_error("Macro name must be an identifier");
    }
    JINJA_TRACE(753, "Defining macro '%s' with %zu parameters", id->val.c_str(), args.size());
    // The function stored in the context keeps a bare pointer to this node, so the program tree
    // must outlive each context or value that can still call the macro.
    const macro_statement * self = this;
    const std::string macro_name = id->val;
    func_handler fn = [self, macro_name](const func_args & a) -> value {
        // Starts from the variables at the place of the call, not of the definition. This is also
        // how a macro finds itself for recursion. Its assignments end with the copy.
        context mctx(a.ctx);
        bind_parameters(macro_name, self->args, a, mctx);
        JINJA_TRACE(747, "Executing macro '%s' body with %zu statements", macro_name.c_str(), self->body.size());
        auto res = exec_statements(self->body, mctx);
        JINJA_TRACE(749, "Macro '%s' execution complete, result: %s", macro_name.c_str(), res->val_str.str().c_str());
        return res;
    };
    ctx.set_val(macro_name, mk_val<value_func_t>(macro_name, fn));
    return mk_undef();
}

value call_statement::execute_impl(context & ctx) {
    if (!call) {
        throw std::runtime_error("Call statement requires a valid call expression");
    }
    // The callee is evaluated before the arguments here, the reverse of call_expression.
    value callee = call->callee->execute(ctx);
    if (!is_val<value_func_t>(callee)) {
        throw std::runtime_error("Callee is not a function: got " + callee->type());
    }
    const call_statement * self = this;
    // Freezes the variables of the call site, so the block sees these and not the macro's own. The
    // closure shares ownership because it can outlive this function. The copy is made before the
    // new `caller` is set, so inside the block that name still has its outer meaning.
    auto held = std::make_shared<context>(ctx);
    func_handler caller_fn = [self, held](const func_args & a) -> value {
        // A new copy per invocation, so what the block sets during one caller() call is not seen
        // in the next.
        context cctx(*held);
        bind_parameters("caller", self->caller_args, a, cctx);
        JINJA_TRACE(777, "Executing call body with %zu statements", self->body.size());
        auto res = exec_statements(self->body, cctx);
        JINJA_TRACE(779, "Call body execution complete, result: %s", res->val_str.str().c_str());
        return res;
    };
    // `caller` is put in a separate copy, which the macro inherits through the context of its
    // arguments. After the call statement the name is unchanged in ctx.
    context call_ctx(ctx);
    call_ctx.set_val("caller", mk_val<value_func_t>("caller", caller_fn));
    func_args fa(call_ctx);
    for (const auto & a : call->args) {
        // Evaluated in ctx and not in call_ctx, so the arguments do not see the new `caller`.
        value v = a->execute(ctx);
        JINJA_TRACE(790, "  Argument type: %s", v->type().c_str());
        fa.push_back(v);
    }
    JINJA_TRACE(794, "Calling macro '%s' with %zu arguments", static_cast<value_func_t &>(*callee).name.c_str(),
                fa.count());
    return callee->invoke(fa);
}

value filter_statement::execute_impl(context & ctx) {
    // The whole body is rendered first, and the filter is then applied once to the joined text.
    // The parts are copied with their flags.
    auto body_out = exec_statements(body, ctx);
    auto input    = mk_val<value_string_t>(body_out->val_str);
    JINJA_TRACE(378, "FilterStatement: applying filter to body string of length %zu", input->val_str.length());
    return apply_filter(ctx, filter.get(), input);
}

} // namespace jinja
