/*
 * Checks and fetches the arguments of builtin calls and provides the one table of global functions
 * and tests. A call arrives as a func_args record; a handler typically checks the argument count
 * and kinds first, then reads values by position or keyword, and reports bad input by throwing.
 * Tests share the table with the functions under the key prefix "test_is_", and selectattr_impl
 * finds them there and calls them with a fresh record per item. When the context collects stats,
 * tojson_builtin also marks its input as used, which the capability probes rely on.
 */
#include "jinja/builtins.h"

#include "jinja/runtime.h"

#include "common.h"

#include <stdio.h>
#include <time.h>

#include <mutex>
#include <stdexcept>

namespace jinja {

// ---- argument record ------------------------------------------------------------------------------

template <> const char * kind_name_of<value_int_t>() { return "Integer"; }
// Every kind passed to ensure_val needs a specialisation like these: the primary template is
// declared without a body, so a missing one shows up only at link time.
template <> const char * kind_name_of<value_float_t>() { return "Float"; }
template <> const char * kind_name_of<value_string_t>() { return "String"; }
template <> const char * kind_name_of<value_bool_t>() { return "Boolean"; }
template <> const char * kind_name_of<value_array_t>() { return "Array"; }
template <> const char * kind_name_of<value_tuple_t>() { return "Tuple"; }
template <> const char * kind_name_of<value_object_t>() { return "Object"; }
template <> const char * kind_name_of<value_none_t>() { return "None"; }
template <> const char * kind_name_of<value_undefined_t>() { return "Undefined"; }
template <> const char * kind_name_of<value_func_t>() { return "Function"; }
template <> const char * kind_name_of<value_kwarg_t>() { return "KwArg"; }

// Keyword arguments sit in the same vector and count as positions here. The message counts from
// one: index 1 of a one-argument call reports "expected at least 2 arguments, got 1".
value func_args::get_pos(size_t i) const {
    if (i >= args.size()) {
        throw raised_exception("Function '" + func_name + "' expected at least " + std::to_string(i + 1) +
                               " arguments, got " + std::to_string(args.size()));
    }
    return args[i];
}

value func_args::get_pos(size_t i, const value & default_val) const {
    return i < args.size() ? args[i] : default_val;
}

// Scans in call order and returns the first match, so a repeated keyword keeps its first value. A
// null default_val lets get_kwarg_or_pos tell a missing keyword from a given one.
value func_args::get_kwarg(const std::string & name, const value & default_val) const {
    for (const auto & a : args) {
        if (auto * kw = dynamic_cast<const value_kwarg_t *>(a.get())) {
            if (kw->key == name) {
                return kw->val;
            }
        }
    }
    return default_val;
}

// The keyword wins over the position, and a keyword whose value is undefined counts as not given.
// The result for a missing argument is an undefined value instead of null, so callers can use
// as_bool() on it directly.
value func_args::get_kwarg_or_pos(const std::string & name, size_t i) const {
    value kw = get_kwarg(name, nullptr);
    if (kw && !kw->is_undefined()) {
        return kw;
    }
    // A keyword argument may occupy the slot of another option. In tojson(x, indent=2) slot 1
    // belongs to ensure_ascii but holds the indent keyword, so ensure_ascii must come out as
    // undefined.
    if (i < args.size() && !is_val<value_kwarg_t>(args[i])) {
        return args[i];
    }
    return mk_val<value_undefined_t>();
}

// Both bounds are inclusive and include the receiver and any keywords: tojson(x, indent=2) counts
// as 2.
void func_args::ensure_count(size_t min, size_t max) const {
    if (args.size() < min || args.size() > max) {
        throw std::runtime_error("Function '" + func_name + "' expected between " + std::to_string(min) + " and " +
                                 std::to_string(max) + " arguments, got " + std::to_string(args.size()));
    }
}

// A null v is reported as "nothing", so the error path itself does not dereference it.
void func_args::throw_kind_error(const std::string & expected, const value & v) const {
    throw std::runtime_error("Function '" + func_name + "' expected value of type " + expected + ", got " +
                             (v ? v->type() : std::string("nothing")));
}

// ---- shared builtins ------------------------------------------------------------------------------

static std::string json_to_ascii(const std::string & text) {
    std::string out;
    bool in_string = false, after_backslash = false;
    char buf[16];
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = (unsigned char) text[i];
        if (!in_string) {
            out += (char) c;
            in_string = c == '"';
            ++i;
        } else if (after_backslash) {
            // The byte after a backslash is copied without being interpreted, so an escaped quote
            // does not end the string and an escaped backslash does not start another escape.
            out += (char) c;
            after_backslash = false;
            ++i;
        } else if (c == '"') {
            out += (char) c;
            in_string = false;
            ++i;
        } else if (c == '\\') {
            out += (char) c;
            after_backslash = true;
            ++i;
        } else if (c < 0x80) {
            out += (char) c;
            ++i;
        } else {
            const utf8_parse_result r = common_parse_utf8_codepoint(text, i);
            if (r.status != UTF8_PARSE_SUCCESS) {
                // An undecodable byte becomes the replacement character. Only one byte is skipped,
                // so decoding resumes right after it and a valid character that follows is kept.
                out += "\\ufffd";
                ++i;
            } else if (r.codepoint <= 0xFFFF) {
                snprintf(buf, sizeof(buf), "\\u%04x", r.codepoint);
                out += buf;
                i += (size_t) r.bytes_consumed;
            } else {
                const uint32_t v = r.codepoint - 0x10000;
                snprintf(buf, sizeof(buf), "\\u%04x\\u%04x", 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
                out += buf;
                i += (size_t) r.bytes_consumed;
            }
        }
    }
    return out;
}

value tojson_builtin(const func_args & args) {
    // One value plus up to four options, each of which may be given by name or in the order read
    // below.
    args.ensure_count(1, 5);
    value ensure_ascii = args.get_kwarg_or_pos("ensure_ascii", 1);
    value indent_v     = args.get_kwarg_or_pos("indent", 2);
    value separators   = args.get_kwarg_or_pos("separators", 3);
    value sort_keys    = args.get_kwarg_or_pos("sort_keys", 4);
    // A template that only serialises a value never reads its members itself, so the value is
    // marked here to let stats show that it was consumed.
    if (args.ctx.collect_stats) {
        value_t::stats_t::mark_used(args.args[0], true);
    }
    // Clamped before the cast, so a huge int64 cannot wrap when narrowed to int: 5000 becomes 1000
    // and -7 becomes -1. An indent that is not an integer also gives -1.
    const int indent = is_exact_val<value_int_t>(indent_v) ? (int) std::max<int64_t>(-1, std::min<int64_t>(indent_v->val_int, 1000)) : -1;
    if (sort_keys->as_bool()) {
        throw not_implemented_exception("tojson sort_keys=true not implemented");
    }
    std::string item_sep = indent >= 0 ? "," : ", ";
    std::string key_sep  = ": ";
    // A one-element array replaces only the item separator; the key separator needs a second
    // element. Further elements are ignored, as is a value that is not an array.
    if (is_val<value_array_t>(separators)) {
        const auto & s = separators->val_arr;
        if (s.size() >= 1) {
            item_sep = s[0]->as_string().str();
        }
        if (s.size() >= 2) {
            key_sep = s[1]->as_string().str();
        }
    }
    std::string text = value_to_json(args.args[0], indent, item_sep, key_sep);
    if (ensure_ascii->as_bool()) {
        text = json_to_ascii(text);
    }
    return mk_val<value_string_t>(text);
}

// Without the boolean option only an undefined or none receiver is replaced, so false is kept.
// With it, any receiver that as_bool() finds false gives way to the default.
value default_value(const func_args & args) {
    args.ensure_count(2, 3);
    value dflt    = args.get_pos(1);
    const bool bo = args.get_kwarg_or_pos("boolean", 2)->as_bool();
    const value & recv = args.args[0];
    if (bo) {
        return recv->as_bool() ? recv : dflt;
    }
    return (recv->is_undefined() || recv->is_none()) ? dflt : recv;
}

// The argument count, receiver included, selects the form. Two means an attribute judged by its
// truth value; three means a test and its argument applied to the item itself; four means
// attribute, test and argument. With (items, "role", "equalto", "user"), test_is_equalto is called
// on each item's role and "user". The result holds the items themselves, in their order, and not
// the attribute values.
value selectattr_impl(const func_args & args, bool keep) {
    // get_pos does the bounds check, so a call without a receiver throws here before args[0] is
    // read directly.
    args.ensure_val<value_array_t>(args.get_pos(0));
    args.ensure_count(2, 4);
    args.ensure_val<value_string_t>(args.get_pos(1));
    const size_t n = args.count();
    const value recv = args.args[0];
    func_handler test;
    value        attr;
    value        test_arg;
    if (n == 2) {
        attr = args.args[1];
    } else {
        const std::string tname = args.args[n == 3 ? 1 : 2]->as_string().str();
        const builtin_table & globals = global_builtins();
        // The lookup happens once, before the loop, so an unknown test name is an error even for
        // an empty list.
        auto it = globals.find("test_is_" + tname);
        if (it == globals.end()) {
            throw raised_exception("selectattr: unknown test '" + tname + "'");
        }
        test     = it->second;
        test_arg = args.args[n == 3 ? 2 : 3];
        if (n == 4) {
            attr = args.args[1];
        }
    }
    auto res = std::make_shared<value_array_t>();
    // A copy of the list, so the loop's iterators stay valid whatever a test does to the receiver.
    const std::vector<value> items = recv->val_arr;
    for (const auto & item : items) {
        value subject = item;
        if (attr) {
            if (!is_val<value_object_t>(item)) {
                throw raised_exception("selectattr: item is not an object");
            }
            // An item without the attribute is not an error: the test, or the truth check, gets an
            // undefined value.
            subject = item->at(attr, mk_val<value_undefined_t>());
        }
        bool decision;
        if (test) {
            func_args ta(args.ctx);
            // The subject goes first and the test's argument second, the order test_in and the
            // comparisons expect. Both are passed even to tests that look at one value, so those
            // must accept extra arguments.
            ta.push_back(subject);
            ta.push_back(test_arg);
            decision = test(ta)->as_bool();
        } else {
            decision = subject->as_bool();
        }
        // One comparison serves both directions: keep=true collects the items that pass,
        // keep=false those that fail.
        if (decision == keep) {
            res->val_arr.push_back(item);
        }
    }
    return res;
}

// ---- global functions and tests -------------------------------------------------------------------

static value mk_builtin_bool(bool b) {
    return mk_val<value_bool_t>(b);
}

static value fn_range(const func_args & args) {
    args.ensure_count(1, 3);
    args.ensure_val<value_int_t>(args.get_pos(0));
    // 128-bit arithmetic keeps the differences and the stepping below from overflowing for any
    // int64 bounds.
    __int128 start = 0, stop, step = 1;
    if (args.count() == 1) {
        stop = args.args[0]->as_int();
    } else {
        start = args.args[0]->as_int();
        stop  = args.args[1]->as_int();
        if (args.count() == 3) {
            step = args.args[2]->as_int();
        }
    }
    if (step == 0) {
        throw raised_exception("range() step argument must not be zero");
    }
    __int128 count = 0;
    if (step > 0 && start < stop) {
        // Rounds up, so a partial last step still yields an item: range(0, 10, 3) gives (10 - 0 +
        // 3 - 1) / 3 = 4 items, namely 0, 3, 6 and 9. The branch below mirrors this for negative
        // steps, and a range that points the wrong way stays at 0 items.
        count = (stop - start + step - 1) / step;
    } else if (step < 0 && start > stop) {
        count = (start - stop + (-step) - 1) / (-step);
    }
    // Checked before the reserve, so an oversized range fails without allocating memory.
    if (count > (__int128) k_max_range_items) {
        throw raised_exception("range() would produce more than " + std::to_string(k_max_range_items) + " items");
    }
    auto arr = std::make_shared<value_array_t>();
    arr->val_arr.reserve((size_t) count);
    // The loop runs on the count and not on the value. After the last item v may lie beyond int64,
    // but it is then no longer cast.
    for (__int128 i = 0, v = start; i < count; ++i, v += step) {
        arr->val_arr.push_back(mk_val<value_int_t>((int64_t) v));
    }
    return arr;
}

// There is no count check: a call without arguments gives an empty object, and the first
// positional argument throws.
static value fn_namespace(const func_args & args) {
    auto obj = std::make_shared<value_object_t>();
    for (const auto & a : args.args) {
        auto * kw = dynamic_cast<const value_kwarg_t *>(a.get());
        if (!kw) {
            throw raised_exception("namespace() arguments must be kwargs");
        }
        if (is_debug_enabled()) {
            printf("%s:%-3d : namespace: adding key '%s'\n", "jinja-value", 365, kw->key.c_str());
        }
        obj->insert(kw->key, kw->val);
    }
    return obj;
}

static value fn_strftime_now(const func_args & args) {
    args.ensure_count(1, 999);
    args.ensure_val<value_string_t>(args.get_pos(0));
    const std::string fmt = args.args[0]->as_string().str();
    // The time comes from the context and not from the clock, and localtime_r turns it into the
    // local time zone of the process.
    const time_t t = (time_t) args.ctx.current_time;
    struct tm tmv{};
    localtime_r(&t, &tmv);
    char buf[100];
    // strftime returns 0 when the result and its terminator do not fit, so output is limited to 99
    // bytes and anything longer throws.
    const size_t n = fmt.empty() ? 0 : strftime(buf, sizeof(buf), fmt.c_str(), &tmv);
    if (n == 0) {
        throw raised_exception("strftime_now: failed to format time");
    }
    return mk_val<value_string_t>(std::string(buf, n));
}

// args[0] is the value looked for and args[1] the container. Lists compare elements by value,
// strings look for a substring, and objects look for a key. An undefined container holds nothing
// and gives false, while other kinds throw.
static value test_in(const func_args & args) {
    args.ensure_count(2, 999);
    const value & v = args.args[0];
    const value & c = args.args[1];
    if (c->is_undefined()) {
        return mk_builtin_bool(false);
    }
    if (is_val<value_array_t>(c)) {
        for (const auto & e : c->val_arr) {
            if (*v == *e) {
                return mk_builtin_bool(true);
            }
        }
        return mk_builtin_bool(false);
    }
    if (is_exact_val<value_string_t>(c)) {
        if (!is_exact_val<value_string_t>(v)) {
            throw raised_exception("'in' test expects args[1] as string when args[0] is string, got args[1] as " +
                                   v->type());
        }
        return mk_builtin_bool(c->val_str.str().find(v->val_str.str()) != std::string::npos);
    }
    if (is_val<value_object_t>(c)) {
        return mk_builtin_bool(c->has_key(v));
    }
    throw raised_exception("'in' test expects iterable as first argument, got " + c->type());
}

// Wraps a one-value predicate as a handler. The high upper limit is needed because selectattr_impl
// hands over a second argument as well.
template <typename F> static func_handler kind_test(F pred) {
    return [pred](const func_args & a) -> value {
        a.ensure_count(1, 999);
        return mk_builtin_bool(pred(a.args[0]));
    };
}

// The left operand is the tested value: "x is lt(5)" evaluates x < 5.
static func_handler compare_test(value_compare_op op) {
    return [op](const func_args & a) -> value {
        a.ensure_count(2, 2);
        return mk_builtin_bool(value_compare(a.args[0], a.args[1], op));
    };
}

// The exception is thrown when the test is called, not when the table is built. Such a name still
// counts as known in selectattr_impl and test_is_test.
static func_handler not_implemented_test(const char * text) {
    std::string t = text;
    return [t](const func_args &) -> value { throw not_implemented_exception(t); };
}

static builtin_table build_table(const std::vector<std::pair<std::string, func_handler>> & list) {
    builtin_table t;
    for (const auto & [name, fn] : list) {
        t.emplace(name, fn); // the first registration of a name wins
    }
    return t;
}

const builtin_table & global_builtins() {
    static const builtin_table table = build_table({
        {"raise_exception",
         [](const func_args & a) -> value {
             a.ensure_count(1, 999);
             a.ensure_val<value_string_t>(a.get_pos(0));
             throw raised_exception("Jinja Exception: " + a.args[0]->as_string().str());
         }},
        {"namespace", fn_namespace},
        {"strftime_now", fn_strftime_now},
        {"range", fn_range},
        {"tojson", tojson_builtin},
        {"test_is_boolean", kind_test([](const value & v) { return is_exact_val<value_bool_t>(v); })},
        {"test_is_callable", kind_test([](const value & v) { return is_val<value_func_t>(v); })},
        {"test_is_odd",
         [](const func_args & a) -> value {
             // Looking at the lowest bit also works for negative numbers, where a remainder would
             // be -1: -3 & 1 is 1.
             a.ensure_count(1, 999);
             a.ensure_val<value_int_t>(a.args[0]);
             return mk_builtin_bool((a.args[0]->val_int & 1) != 0);
         }},
        {"test_is_even",
         [](const func_args & a) -> value {
             a.ensure_count(1, 999);
             a.ensure_val<value_int_t>(a.args[0]);
             return mk_builtin_bool((a.args[0]->val_int & 1) == 0);
         }},
        {"test_is_false", kind_test([](const value & v) { return is_exact_val<value_bool_t>(v) && !v->val_int; })},
        {"test_is_true", kind_test([](const value & v) { return is_exact_val<value_bool_t>(v) && v->val_int; })},
        {"test_is_divisibleby",
         [](const func_args & a) -> value {
             a.ensure_count(2, 999);
             a.ensure_val<value_int_t>(a.args[0]);
             a.ensure_val<value_int_t>(a.args[1]);
             // The wide type avoids the overflow of the smallest int64 divided by -1. A zero
             // divisor never reaches the % operator; with it, only 0 counts as divisible.
             const __int128 x = static_cast<const value_int_t &>(*a.args[0]).wide();
             const __int128 d = static_cast<const value_int_t &>(*a.args[1]).wide();
             return mk_builtin_bool(d == 0 ? x == 0 : x % d == 0);
         }},
        {"test_is_string", kind_test([](const value & v) { return is_exact_val<value_string_t>(v); })},
        {"test_is_integer", kind_test([](const value & v) { return is_exact_val<value_int_t>(v); })},
        {"test_is_float", kind_test([](const value & v) { return is_exact_val<value_float_t>(v); })},
        {"test_is_number",
         kind_test([](const value & v) { return is_exact_val<value_int_t>(v) || is_exact_val<value_float_t>(v); })},
        {"test_is_iterable", kind_test([](const value & v) {
             // An undefined value passes too, as it does for test_is_sequence below.
             return is_val<value_array_t>(v) || is_exact_val<value_string_t>(v) || v->is_undefined();
         })},
        {"test_is_sequence", kind_test([](const value & v) {
             return is_val<value_array_t>(v) || is_exact_val<value_string_t>(v) || v->is_undefined();
         })},
        {"test_is_mapping", kind_test([](const value & v) { return is_val<value_object_t>(v); })},
        {"test_is_lower",
         [](const func_args & a) -> value {
             a.ensure_count(1, 999);
             a.ensure_val<value_string_t>(a.args[0]);
             return mk_builtin_bool(a.args[0]->val_str.is_lowercase());
         }},
        {"test_is_upper",
         [](const func_args & a) -> value {
             a.ensure_count(1, 999);
             a.ensure_val<value_string_t>(a.args[0]);
             return mk_builtin_bool(a.args[0]->val_str.is_uppercase());
         }},
        {"test_is_none", kind_test([](const value & v) { return v->is_none(); })},
        {"test_is_defined",
         [](const func_args & a) -> value {
             a.ensure_count(1, 999);
             const bool r = !a.args[0]->is_undefined();
             if (is_debug_enabled()) {
                 printf("%s:%-3d : test_is_defined: result=%d\n", "jinja-value", 469, r ? 1 : 0);
             }
             return mk_builtin_bool(r);
         }},
        {"test_is_undefined", kind_test([](const value & v) { return v->is_undefined(); })},
        {"test_is_eq", compare_test(op_eq)},
        {"test_is_equalto", compare_test(op_eq)},
        {"test_is_ge", compare_test(op_ge)},
        {"test_is_gt", compare_test(op_gt)},
        {"test_is_greaterthan", compare_test(op_gt)},
        {"test_is_lt", compare_test(op_lt)},
        {"test_is_lessthan", compare_test(op_lt)},
        {"test_is_ne", compare_test(op_ne)},
        {"test_is_in", test_in},
        {"test_is_test",
         [](const func_args & a) -> value {
             a.ensure_count(1, 999);
             a.ensure_val<value_string_t>(a.args[0]);
             // Calling global_builtins() here does not re-enter its initialisation, because
             // building the table only stores this lambda. The argument is the bare name: "odd" is
             // looked up as "test_is_odd".
             return mk_builtin_bool(global_builtins().count("test_is_" + a.args[0]->as_string().str()) > 0);
         }},
        {"test_is_sameas", not_implemented_test("sameas test not implemented")},
        {"test_is_escaped", not_implemented_test("escaped test not implemented")},
        {"test_is_filter", not_implemented_test("filter test not implemented")},
    });
    return table;
}

} // namespace jinja
