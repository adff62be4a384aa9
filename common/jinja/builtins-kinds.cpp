// The per-kind builtin tables: string, number, boolean, none, undefined, array and object methods.

#include "jinja/builtins.h"

#include "jinja/runtime.h"

#include <math.h>

#include <charconv>
#include <stdexcept>
#include <system_error>

namespace jinja {

// Builds the name-to-handler tables that template code uses for method and filter calls on
// strings, numbers, booleans, none, undefined, arrays and objects. Each get_builtins() keeps its
// table in a function-local static, so it is built on the first call and returned by reference
// afterwards. Handlers receive a func_args whose args[0] is the receiver and whose later entries
// are the call's arguments, and they return a value. Text handlers that rebuild a string carry the
// receiver's input marking over to the result, and array handlers that keep a sequence go through
// same_kind so tuples stay tuples. Slicing and sorting are shared between kinds through slice_args
// and safe_sort.
static value mk_kind_bool(bool b) { return mk_val<value_bool_t>(b); }
static value mk_int(int64_t v) { return mk_val<value_int_t>(v); }
static value mk_str(string s) { return mk_val<value_string_t>(std::move(s)); }
static value mk_kind_undef() { return mk_val<value_undefined_t>(); }

// Turns the literal list of a get_builtins() into the lookup table. The static tables call it once
// each, so its cost is not paid on later lookups.
static builtin_table build(const std::vector<std::pair<std::string, func_handler>> & list) {
    builtin_table t;
    for (const auto & [name, fn] : list) {
        t.emplace(name, fn); // the first registration of a name wins
    }
    return t;
}

// Positions a slice selects from a sequence of length n, clamped as Python does.
static std::vector<int64_t> slice_positions(int64_t n, int64_t start, int64_t stop, int64_t step) {
    std::vector<int64_t> pos;
    // Going forward, negative bounds count from the end and both bounds are clamped to the
    // sequence. With n = 5, start = -3, stop = 9 and step = 2, first is 2 and end is 5, which
    // selects 2 and 4.
    if (step > 0) {
        const int64_t first = start < 0 ? std::max<int64_t>(start + n, 0) : std::min(start, n);
        const int64_t end   = stop < 0 ? std::max<int64_t>(stop + n, 0) : std::min(stop, n);
        for (int64_t i = first; i < end; i += step) {
            pos.push_back(i);
            // A step larger than n can select one position at most. Leaving here also keeps i +=
            // step from overflowing when the step is close to the int64 limit.
            if (step > n) {
                break;
            }
        }
    } else {
        const int64_t first = start < 0 ? std::max<int64_t>(start + n, 0) : std::min(start, n - 1);
        // Going backward, end is exclusive and may be -1, the place just before index 0. A stop of
        // -1 is therefore taken literally, while -2 and below count from the end. With n = 5,
        // start = 4, stop = -1 and step = -1, the walk yields 4, 3, 2, 1, 0.
        const int64_t end   = stop >= -1 ? std::min(stop, n - 1) : std::max<int64_t>(stop + n, -1);
        for (int64_t i = first; i > end; i += step) {
            // The clamping alone does not keep i inside an empty sequence: with n = 0, start = -1
            // and stop = -1, first becomes 0 and end is -1, so the loop body runs once. This test
            // stops that position from being returned.
            if (i >= 0 && i < n) {
                pos.push_back(i);
            }
            if (-step > n) {
                break;
            }
        }
    }
    return pos;
}

// Reads the slice arguments that follow the receiver. One argument is the stop, two are start and
// stop, and a third is the step, as with Python's range. The string and array slice handlers both
// call this with their own length and then index with the positions it returns.
static std::vector<int64_t> slice_args(const func_args & a, int64_t n) {
    a.ensure_count(2, 4);
    a.ensure_val<value_int_t>(a.args[1]);
    int64_t start = 0, stop = n, step = 1;
    if (a.count() == 2) {
        stop = a.args[1]->as_int();
    } else {
        start = a.args[1]->as_int();
        stop  = a.args[2]->as_int();
        if (a.count() == 4) {
            step = a.args[3]->as_int();
        }
    }
    // slice_positions sends a zero step into its backward branch, where i would never change and
    // the loop could run forever, so zero has to be refused first.
    if (step == 0) {
        throw raised_exception("slice step cannot be zero");
    }
    return slice_positions(n, start, stop, step);
}

// ---- strings --------------------------------------------------------------------------------------

static string recv_str(const func_args & a) {
    return a.args[0]->val_str;
}

// Wraps freshly built plain text as a string and derives its input marking from recv. Handlers
// that go through std::string lose the per-part marks, so they need this before returning.
static string marked_from(std::string text, const string & recv) {
    string s(std::move(text));
    s.mark_input_based_on(recv);
    return s;
}

// Shared by strip, lstrip and rstrip, which differ in the two flags. Without a "chars" argument
// the default stripping of string::strip applies.
static value str_strip(const func_args & a, bool left, bool right) {
    value chars = a.get_kwarg_or_pos("chars", 1);
    string s = recv_str(a);
    if (chars->is_undefined()) {
        return mk_str(s.strip(left, right));
    }
    // The set is held in a named string because strip receives a view of it, which must stay valid
    // during the call.
    const std::string set = chars->as_string().str();
    return mk_str(s.strip(left, right, std::string_view(set)));
}

// Splits from the left or the right with an optional maximum number of cuts. For "a b c" with a
// limit of 1, split gives "a" and "b c", while rsplit gives "a b" and "c".
static value str_split(const func_args & a, bool from_right) {
    a.ensure_count(1, 3);
    const string recv = recv_str(a);
    // The default separator is one literal space, not a run of whitespace, so "a  b" with two
    // spaces splits into "a", an empty string and "b".
    std::string sep = " ";
    if (a.count() > 1) {
        sep = a.args[1]->as_string().str();
        // An empty separator would match at each position without moving start forward, so it is
        // rejected before the search loops.
        if (sep.empty()) {
            throw raised_exception("empty separator");
        }
    }
    // A negative limit means no limit. A limit of 0 makes no cut and returns the text as a single
    // piece.
    int64_t limit = -1;
    if (a.count() > 2) {
        limit = a.args[2]->as_int();
    }
    std::string text = recv.str();
    std::vector<std::string> pieces;
    int64_t done = 0;
    if (!from_right) {
        size_t start = 0;
        while (limit < 0 || done < limit) {
            const size_t hit = text.find(sep, start);
            if (hit == std::string::npos) {
                break;
            }
            check_container_items(pieces.size() + 2, false); // this piece and the last one
            pieces.push_back(text.substr(start, hit - start));
            start = hit + sep.size();
            ++done;
        }
        pieces.push_back(text.substr(start));
    } else {
        size_t end = text.size();
        while (limit < 0 || done < limit) {
            // Both sizes are unsigned, so end - sep.size() below would wrap around once less text
            // is left than one separator.
            if (end < sep.size()) {
                break;
            }
            // rfind takes the highest position at which a match may start. Starting no later than
            // end - sep.size() makes the match end at or before end, so it cannot overlap a
            // separator that was already consumed.
            const size_t hit = text.rfind(sep, end - sep.size());
            if (hit == std::string::npos) {
                break;
            }
            check_container_items(pieces.size() + 2, false);
            pieces.push_back(text.substr(hit + sep.size(), end - hit - sep.size()));
            end = hit;
            ++done;
        }
        pieces.push_back(text.substr(0, end));
        // Pieces were gathered from right to left, with the uncut front part last. Reversing
        // restores text order and puts that front part at index 0.
        std::reverse(pieces.begin(), pieces.end());
    }
    auto arr = std::make_shared<value_array_t>();
    // The index of the piece left over after the last cut: the last one for split, the first one
    // for rsplit. It is the piece that takes its input marking from the receiver in the loop
    // below.
    const size_t remainder = from_right ? 0 : pieces.size() - 1;
    for (size_t i = 0; i < pieces.size(); ++i) {
        string s(pieces[i]);
        if (i == remainder) {
            s.mark_input_based_on(recv);
        }
        arr->val_arr.push_back(mk_str(std::move(s)));
    }
    return arr;
}

// Replaces each non-overlapping occurrence, reading from left to right. A fourth argument is
// tolerated when it is zero or negative and then has no effect; a positive count is not supported
// and throws.
static value str_replace(const func_args & a) {
    a.ensure_count(3, 999);
    a.ensure_val<value_string_t>(a.args[1]);
    a.ensure_val<value_string_t>(a.args[2]);
    if (a.count() > 3 && a.args[3]->as_int() > 0) {
        throw not_implemented_exception("String replace with count argument not implemented");
    }
    const string      recv = recv_str(a);
    const std::string text = recv.str();
    const std::string from = a.args[1]->val_str.str();
    const std::string to   = a.args[2]->val_str.str();
    std::string out;
    // An empty search text matches before each character and at the end, so "ab" with "-" becomes
    // "-a-b-".
    if (from.empty()) {
        // The result holds (n + 1) copies of the replacement plus n characters, which is less than
        // (n + 1) * (to + 1). Dividing the limit instead of multiplying the sizes keeps the test
        // itself from overflowing, and it runs before anything is allocated.
        if ((text.size() + 1) > k_max_string_bytes / std::max<size_t>(1, to.size() + 1)) {
            throw std::runtime_error("String too long");
        }
        for (char c : text) {
            out += to;
            out += c;
        }
        out += to;
    } else {
        size_t pos = 0;
        while (true) {
            const size_t hit = text.find(from, pos);
            if (hit == std::string::npos) {
                out.append(text, pos, std::string::npos);
                break;
            }
            out.append(text, pos, hit - pos);
            out += to;
            // The replacement may be longer than the match, so growth is checked after each hit
            // and not once at the end.
            if (out.size() > k_max_string_bytes) {
                throw std::runtime_error("String too long");
            }
            // The search resumes behind the matched source text and never looks at the inserted
            // text. Replacing "a" with "aa" in "aa" thus ends with "aaaa".
            pos = hit + from.size();
        }
    }
    return mk_str(marked_from(std::move(out), recv));
}

// Fills simple "{}" placeholders in order. Literal text is gathered in run and pushed as its own
// part, while arguments bring in their own parts, so the origin of each stretch of text survives
// in the result. A "{" not directly followed by "}" throws, and a lone "}" is copied as text.
static value str_format(const func_args & a) {
    const string      recv     = recv_str(a);
    const std::string text     = recv.str();
    // The template text is one flat string by now, so its literal runs share a single flag: they
    // count as input just when the whole receiver was input.
    const bool        input    = recv.all_parts_are_input();
    string            out;
    std::string       run;
    // Position 0 is the receiver, so the first placeholder takes argument 1.
    size_t            next_arg = 1;
    auto flush = [&]() {
        if (!run.empty()) {
            out.parts.push_back({input, run});
            run.clear();
        }
    };
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '{') {
            if (i + 1 < text.size() && text[i + 1] == '}') {
                // Pending literal text has to go out before the argument's parts, or the pieces
                // would end up in the wrong order.
                flush();
                out.append_parts(a.get_pos(next_arg++)->as_string());
                ++i;
                continue;
            }
            throw not_implemented_exception("format() only supports simple '{}' placeholders");
        }
        run += text[i];
    }
    flush();
    return mk_str(std::move(out));
}

// Letters in either case stand for 10 to 35, which covers bases up to 36. The digit is stored in d
// even when it is too large for the base, so d counts only when the result is true.
static bool is_digit_of(char c, int base, int & d) {
    if (c >= '0' && c <= '9') {
        d = c - '0';
    } else if (c >= 'a' && c <= 'z') {
        d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'Z') {
        d = c - 'A' + 10;
    } else {
        return false;
    }
    return d < base;
}

// Parses the leading integer of the text and ignores what follows it, so "12abc" gives 12. Text
// without a digit, or a number outside the 32-bit signed range, gives the default, or 0 if none
// was passed.
static value str_int(const func_args & a) {
    value dflt   = a.get_kwarg_or_pos("default", 1);
    value base_v = a.get_kwarg_or_pos("base", 2);
    int64_t base = base_v->is_undefined() ? 10 : base_v->as_int();
    if (base != 0 && (base < 2 || base > 36)) {
        throw raised_exception("int() base must be 0 or between 2 and 36");
    }
    // Kept as a lambda so the default is converted to an integer only when parsing has failed.
    auto fallback = [&]() { return mk_int(dflt->is_undefined() ? 0 : dflt->as_int()); };
    const std::string t = a.args[0]->val_str.str();
    size_t i = 0;
    while (i < t.size() && is_ascii_space((unsigned char) t[i])) {
        ++i;
    }
    bool neg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
        neg = t[i] == '-';
        ++i;
    }
    bool have_digit = false;
    const bool hex_prefix = i + 1 < t.size() && t[i] == '0' && (t[i + 1] == 'x' || t[i + 1] == 'X');
    if (base == 0) {
        // Base 0 infers the base from the text: "0x1F" is read as 16, "077" as 8, which yields 63,
        // and "77" as 10.
        base = hex_prefix ? 16 : (i < t.size() && t[i] == '0') ? 8 : 10;
    }
    int d;
    // The prefix is skipped only when a hex digit follows it. For "0x" alone the leading 0 is
    // parsed as the number and the x ends it, giving 0 and not the default.
    if (base == 16 && hex_prefix && i + 2 < t.size() && is_digit_of(t[i + 2], 16, d)) {
        i += 2;
    }
    __int128 v = 0;
    while (i < t.size() && is_digit_of(t[i], (int) base, d)) {
        have_digit = true;
        v = v * base + d;
        // Leaves early once the value is far beyond the accepted range, so a very long row of
        // digits cannot overflow v. Smaller excesses such as 3000000000 pass here and are caught
        // by the range test after the loop.
        if (v > ((__int128) 1 << 40)) {
            return fallback();
        }
        ++i;
    }
    if (neg) {
        v = -v;
    }
    // The range is tested after the sign is applied, because -2147483648 is accepted while
    // 2147483648 is not.
    if (!have_digit || v < INT32_MIN || v > INT32_MAX) {
        return fallback();
    }
    return mk_int((int64_t) v);
}

// Parses the leading number of the text and ignores the rest, so "1.5abc" gives 1.5. Text without
// a number, or a number a double cannot hold such as "1e999", gives the default, or 0.0 if none
// was passed.
static value str_float(const func_args & a) {
    a.ensure_count(1, 999);
    value dflt = a.get_kwarg_or_pos("default", 1);
    auto fallback = [&]() { return mk_val<value_float_t>(dflt->is_undefined() ? 0.0 : dflt->as_float()); };
    const std::string t = a.args[0]->val_str.str();
    size_t i = 0;
    // std::from_chars accepts neither leading whitespace nor a plus sign, so both are consumed by
    // hand, and the sign is put back on the result at the end.
    while (i < t.size() && is_ascii_space((unsigned char) t[i])) {
        ++i;
    }
    bool neg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
        neg = t[i] == '-';
        ++i;
    }
    double v = 0;
    const char * b = t.data() + i;
    const char * e = t.data() + t.size();
    std::from_chars_result r;
    if (e - b >= 2 && b[0] == '0' && (b[1] == 'x' || b[1] == 'X')) {
        // The hex format of from_chars expects the digits without "0x", hence the start at b + 2.
        r = std::from_chars(b + 2, e, v, std::chars_format::hex);
        if (r.ec == std::errc::invalid_argument) { // "0x" alone reads as 0
            r = std::from_chars(b, b + 1, v);
        }
    } else {
        r = std::from_chars(b, e, v);
    }
    if (r.ec != std::errc()) {
        return fallback();
    }
    return mk_val<value_float_t>(neg ? -v : v);
}

// Prefixes lines with an indent. By default the first line and empty lines are left alone, so
// "a\nb" with width 2 becomes "a\n  b"; "first" and "blank" switch those on.
static value str_indent(const func_args & a) {
    a.ensure_count(1, 4);
    value width = a.get_kwarg_or_pos("width", 1);
    const bool first = a.get_kwarg_or_pos("first", 2)->as_bool();
    const bool blank = a.get_kwarg_or_pos("blank", 3)->as_bool();
    std::string ind = "    ";
    // An integer width means that many spaces, from 0 to 4096, and a string is used as the indent
    // itself. Other kinds, including an omitted width, keep the four spaces set above.
    if (is_exact_val<value_int_t>(width)) {
        if (width->val_int < 0) {
            throw raised_exception("indent() width must not be negative");
        }
        if ((uint64_t) width->val_int > 4096) {
            throw raised_exception("indent() width too large");
        }
        ind = std::string((size_t) width->val_int, ' ');
    } else if (is_exact_val<value_string_t>(width)) {
        ind = width->val_str.str();
    }
    const string      recv = recv_str(a);
    const std::string text = recv.str();
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    std::string out;
    for (const auto & line : lines) {
        if (!out.empty()) {
            out += '\n';
        }
        if (out.empty()) {
            if (first) {
                out += ind;
            }
        } else if (blank || !line.empty()) {
            out += ind;
        }
        out += line;
        if (out.size() > k_max_string_bytes) {
            throw std::runtime_error("String too long");
        }
    }
    // The splitting loop makes no line for the empty text after a final newline, so that newline
    // is added back here. With blank set, the empty line it opens is indented too.
    if (!text.empty() && text.back() == '\n') {
        out += '\n';
        if (blank) {
            out += ind;
        }
    }
    return mk_str(marked_from(std::move(out), recv));
}

const builtin_table & value_string_t::get_builtins() const {
    // Most handlers accept up to 999 arguments and simply do not read the surplus ones.
    static const builtin_table table = build({
        {"default", default_value},
        {"upper", [](const func_args & a) -> value { a.ensure_count(1, 999); return mk_str(recv_str(a).uppercase()); }},
        {"lower", [](const func_args & a) -> value { a.ensure_count(1, 999); return mk_str(recv_str(a).lowercase()); }},
        {"strip", [](const func_args & a) -> value { return str_strip(a, true, true); }},
        {"rstrip", [](const func_args & a) -> value { return str_strip(a, false, true); }},
        {"lstrip", [](const func_args & a) -> value { return str_strip(a, true, false); }},
        {"title", [](const func_args & a) -> value { a.ensure_count(1, 999); return mk_str(recv_str(a).titlecase()); }},
        {"capitalize",
         [](const func_args & a) -> value { a.ensure_count(1, 999); return mk_str(recv_str(a).capitalize()); }},
        {"length",
         [](const func_args & a) -> value { a.ensure_count(1, 999); return mk_int((int64_t) a.args[0]->val_str.length()); }},
        {"startswith",
         [](const func_args & a) -> value {
             a.ensure_count(2, 999);
             a.ensure_val<value_string_t>(a.args[1]);
             const std::string t = a.args[0]->val_str.str(), p = a.args[1]->val_str.str();
             // compare() shortens its range to the text that exists, so a prefix longer than the
             // text compares unequal and does not throw.
             return mk_kind_bool(t.compare(0, p.size(), p) == 0 && t.size() >= p.size());
         }},
        {"endswith",
         [](const func_args & a) -> value {
             a.ensure_count(2, 999);
             a.ensure_val<value_string_t>(a.args[1]);
             const std::string t = a.args[0]->val_str.str(), p = a.args[1]->val_str.str();
             // The size test must come first: with a suffix longer than the text the unsigned
             // subtraction would wrap, and compare() would throw for a start beyond the end.
             return mk_kind_bool(t.size() >= p.size() && t.compare(t.size() - p.size(), p.size(), p) == 0);
         }},
        {"split", [](const func_args & a) -> value { return str_split(a, false); }},
        {"rsplit", [](const func_args & a) -> value { return str_split(a, true); }},
        {"replace", str_replace},
        {"format", str_format},
        {"int", str_int},
        {"float", str_float},
        {"string", [](const func_args & a) -> value { a.ensure_count(1, 999); return mk_str(recv_str(a)); }},
        {"slice",
         [](const func_args & a) -> value {
             const string      recv = recv_str(a);
             const std::string text = recv.str();
             std::string out;
             // Positions are byte offsets into the text, since slice_args is given text.size().
             for (int64_t p : slice_args(a, (int64_t) text.size())) {
                 out += text[(size_t) p];
             }
             return mk_str(marked_from(std::move(out), recv));
         }},
        {"safe", [](const func_args & a) -> value { a.ensure_count(1, 999); return a.args[0]; }},
        {"tojson", tojson_builtin},
        {"indent", str_indent},
        {"join", [](const func_args &) -> value { throw not_implemented_exception("String join builtin not implemented"); }},
    });
    return table;
}

// ---- numbers, booleans, none, undefined ------------------------------------------------------------

static int64_t saturate(double d) {
    if (std::isnan(d)) return 0;
    // The constant is 2^63, the first double above the int64 range. INT64_MAX itself has no exact
    // double, so the comparison is made with >= against the next power of two. The lower bound
    // -2^63 is exact and valid, hence the plain < there.
    if (d >= 9223372036854775808.0) return INT64_MAX;
    if (d < -9223372036854775808.0) return INT64_MIN;
    return (int64_t) d;
}

const builtin_table & value_int_t::get_builtins() const {
    static const builtin_table table = build({
        {"default", default_value},
        {"abs",
         [](const func_args & a) -> value {
             a.ensure_count(1, 999);
             auto & i = static_cast<const value_int_t &>(*a.args[0]);
             // For an unsigned value val_int holds the raw bits and may look negative, so the flag
             // has to be asked before the sign.
             if (i.is_unsigned || i.val_int >= 0) {
                 return a.args[0];
             }
             // Negating in unsigned arithmetic avoids the signed overflow that -val_int would have
             // for INT64_MIN. For -5 the subtraction wraps around to 5.
             return mk_int((int64_t) (0 - (uint64_t) i.val_int));
         }},
        {"int",
         [](const func_args & a) -> value {
             a.ensure_count(1, 999);
             auto & i = static_cast<const value_int_t &>(*a.args[0]);
             // The unsigned flag has to be carried over, or a value above INT64_MAX would turn
             // negative.
             return i.is_unsigned ? value_int_t::make_unsigned((uint64_t) i.val_int) : mk_int(i.val_int);
         }},
        {"float",
         [](const func_args & a) -> value {
             a.ensure_count(1, 999);
             return mk_val<value_float_t>((double) static_cast<const value_int_t &>(*a.args[0]).wide());
         }},
        {"safe", tojson_builtin},
        {"string", tojson_builtin},
        {"tojson", tojson_builtin},
    });
    return table;
}

const builtin_table & value_float_t::get_builtins() const {
    static const builtin_table table = build({
        {"default", default_value},
        {"abs", [](const func_args & a) -> value { a.ensure_count(1, 999); return mk_val<value_float_t>(fabs(a.args[0]->val_flt)); }},
        {"int", [](const func_args & a) -> value { a.ensure_count(1, 999); return mk_int(saturate(a.args[0]->val_flt)); }},
        {"float", [](const func_args & a) -> value { a.ensure_count(1, 999); return mk_val<value_float_t>(a.args[0]->val_flt); }},
        {"safe", tojson_builtin},
        {"string", tojson_builtin},
        {"tojson", tojson_builtin},
    });
    return table;
}

const builtin_table & value_bool_t::get_builtins() const {
    // Booleans keep their state in val_int. Their plain text form is Python's "True" or "False"
    // and is shared by string and safe, while tojson has its own handler.
    static const func_handler as_text = [](const func_args & a) -> value {
        a.ensure_count(1, 999);
        return mk_str(string(a.args[0]->val_int ? "True" : "False"));
    };
    static const builtin_table table = build({
        {"default", default_value},
        {"int", [](const func_args & a) -> value { a.ensure_count(1, 999); return mk_int(a.args[0]->val_int); }},
        {"float", [](const func_args & a) -> value { a.ensure_count(1, 999); return mk_val<value_float_t>((double) a.args[0]->val_int); }},
        {"safe", as_text},
        {"string", as_text},
        {"tojson", tojson_builtin},
    });
    return table;
}

// Creates a new array on each call, so appending to one result cannot show up in another.
static value empty_array(const func_args &) { return std::make_shared<value_array_t>(); }
static value empty_string(const func_args &) { return mk_val<value_string_t>(); }
static value empty_undefined(const func_args &) { return mk_kind_undef(); }
static value empty_int(const func_args &) { return mk_int(0); }

// None answers the sequence filters with an empty array, so a filter chain over it yields nothing
// instead of failing on an unknown method.
const builtin_table & value_none_t::get_builtins() const {
    static const func_handler as_text = [](const func_args &) -> value { return mk_str(string("None")); };
    static const builtin_table table = build({
        {"default", default_value}, {"tojson", tojson_builtin}, {"string", as_text}, {"safe", as_text},
        {"items", empty_array}, {"map", empty_array}, {"reject", empty_array}, {"rejectattr", empty_array},
        {"select", empty_array}, {"selectattr", empty_array}, {"unique", empty_array},
    });
    return table;
}

// Undefined answers with a neutral value of the kind the method would normally give: an empty
// string for text, an empty array for sequences, 0 for counts and sums, and undefined where a
// single element is picked. These handlers ignore their arguments.
const builtin_table & value_undefined_t::get_builtins() const {
    static const builtin_table table = build({
        {"default", default_value},  {"capitalize", empty_string}, {"first", empty_undefined},
        {"items", empty_array},      {"join", empty_string},       {"last", empty_undefined},
        {"length", empty_int},       {"list", empty_array},        {"lower", empty_string},
        {"map", empty_array},        {"max", empty_undefined},     {"min", empty_undefined},
        {"reject", empty_array},     {"rejectattr", empty_array},  {"replace", empty_string},
        {"reverse", empty_array},    {"safe", empty_string},       {"select", empty_array},
        {"selectattr", empty_array}, {"sort", empty_array},        {"string", empty_string},
        {"strip", empty_string},     {"sum", empty_int},           {"title", empty_string},
        {"truncate", empty_string},  {"unique", empty_array},      {"upper", empty_string},
        {"wordcount", empty_int},
    });
    return table;
}

// ---- arrays ---------------------------------------------------------------------------------------

// A new sequence of the receiver's kind: a tuple stays a tuple.
static value same_kind(const value & recv, std::vector<value> items) {
    if (is_exact_val<value_tuple_t>(recv)) {
        return mk_val<value_tuple_t>(std::move(items));
    }
    return mk_val<value_array_t>(std::move(items));
}

// Merge sort that never reads outside its ranges whatever the comparator answers (the value comparison
// is not a strict weak order across kinds, which unguarded sorts turn into out-of-bounds reads).
template <typename T, typename Less> static void safe_sort(std::vector<T> & v, Less less) {
    std::vector<T> tmp(v.size());
    for (size_t width = 1; width < v.size(); width *= 2) {
        for (size_t lo = 0; lo < v.size(); lo += 2 * width) {
            // Both bounds are clamped, so a last run without a partner has mid equal to hi. It is
            // still copied into tmp, because the swap replaces the whole vector.
            const size_t mid = std::min(lo + width, v.size());
            const size_t hi  = std::min(lo + 2 * width, v.size());
            size_t i = lo, j = mid, k = lo;
            while (i < mid && j < hi) {
                // The right element is taken only if it is strictly less, so equal elements keep
                // their original order.
                if (less(v[j], v[i])) {
                    tmp[k++] = v[j++];
                } else {
                    tmp[k++] = v[i++];
                }
            }
            while (i < mid) tmp[k++] = v[i++];
            while (j < hi) tmp[k++] = v[j++];
        }
        v.swap(tmp);
    }
}

// Gives the value by which e is compared: e itself, its entry at an integer index, or its entry
// under a key. The other operand is passed in so that both sides are checked for the right kind
// before any lookup, and so the error can name both types.
static value sort_key(const value & e, const value & attr, const value & other) {
    if (attr->is_undefined()) {
        return e;
    }
    if (is_exact_val<value_int_t>(attr)) {
        if (!is_val<value_array_t>(e) || !is_val<value_array_t>(other)) {
            throw raised_exception("sort: unsupported object attribute comparison between " + e->type() + " and " +
                                   other->type());
        }
        return e->at(attr->val_int);
    }
    if (!is_val<value_object_t>(e) || !is_val<value_object_t>(other)) {
        throw raised_exception("sort: unsupported object attribute comparison between " + e->type() + " and " +
                               other->type());
    }
    return e->at(attr);
}

// Sorts a copy and leaves the receiver as it was. "reverse" is read at position 1 and "attribute"
// at position 3; position 2 is accepted but not read.
static value arr_sort(const func_args & a) {
    a.ensure_count(1, 4);
    const bool reverse = a.get_kwarg_or_pos("reverse", 1)->as_bool();
    value      attr    = a.get_kwarg_or_pos("attribute", 3);
    std::vector<value> items = a.args[0]->val_arr;
    // Descending order comes from swapping the operator and not from reversing the sorted result,
    // so equal elements keep their original order in both directions.
    const value_compare_op op = reverse ? op_gt : op_lt;
    safe_sort(items, [&](const value & x, const value & y) {
        return value_compare(sort_key(x, attr, y), sort_key(y, attr, x), op);
    });
    return same_kind(a.args[0], std::move(items));
}

// Scans once with a strict comparison, so the earliest of several equal extremes is returned. An
// empty array gives undefined and no error.
static value arr_minmax(const func_args & a, bool is_min) {
    a.ensure_count(1, 4);
    if (!a.get_kwarg_or_pos("attribute", 2)->is_undefined()) {
        throw not_implemented_exception(is_min ? "min: attribute not implemented" : "max: attribute not implemented");
    }
    const auto & items = a.args[0]->val_arr;
    if (items.empty()) {
        return mk_kind_undef();
    }
    value best = items[0];
    for (size_t i = 1; i < items.size(); ++i) {
        if (value_compare(items[i], best, is_min ? op_lt : op_gt)) {
            best = items[i];
        }
    }
    return best;
}

static value arr_join(const func_args & a) {
    a.ensure_count(1, 3);
    value sep_v = a.get_kwarg_or_pos("d", 1);
    value attr  = a.get_kwarg_or_pos("attribute", 2);
    const std::string sep = sep_v->is_undefined() ? std::string() : sep_v->as_string().str();
    if (!attr->is_undefined() && !is_exact_val<value_string_t>(attr) && !is_exact_val<value_int_t>(attr)) {
        throw raised_exception("join() attribute must be string or integer");
    }
    std::string out;
    const auto & items = a.args[0]->val_arr;
    for (size_t i = 0; i < items.size(); ++i) {
        value e = items[i];
        // The attribute is applied only where it fits the element: an integer on arrays, a string
        // on objects. Other elements are joined as they are, so one attribute can be used on a
        // mixed list.
        if (is_exact_val<value_int_t>(attr) && is_val<value_array_t>(e)) {
            e = e->at(attr->val_int);
        } else if (is_exact_val<value_string_t>(attr) && is_val<value_object_t>(e)) {
            e = e->at(attr);
        }
        // The kind is checked after the attribute lookup, so what counts is the looked-up value
        // and not the element that held it.
        if (!is_exact_val<value_string_t>(e) && !is_exact_val<value_int_t>(e) && !is_exact_val<value_float_t>(e)) {
            throw raised_exception("join() can only join arrays of strings or numerics");
        }
        if (i > 0) {
            out += sep;
        }
        out += e->as_string().str();
        if (out.size() > k_max_string_bytes) {
            throw std::runtime_error("String too long");
        }
    }
    return mk_str(string(std::move(out)));
}

// Supports the keyword form map(attribute=...), which is why the first argument must be a keyword
// argument; mapping through a named filter throws. The output has one entry per input element.
static value arr_map(const func_args & a) {
    a.ensure_count(2, 999);
    if (!is_val<value_kwarg_t>(a.args[1])) {
        throw not_implemented_exception("map: filter-mapping not implemented");
    }
    value attr = a.get_kwarg_or_pos("attribute", 1);
    if (!is_exact_val<value_int_t>(attr) && !is_exact_val<value_string_t>(attr)) {
        throw raised_exception("map: attribute must be string or integer");
    }
    value dflt = a.get_kwarg("default", mk_kind_undef());
    std::vector<value> out;
    for (const auto & e : a.args[0]->val_arr) {
        if (is_exact_val<value_int_t>(attr)) {
            // An element of the wrong kind gets the default just as a failed lookup does, so one
            // odd element does not stop the whole map. Without a "default" argument that is
            // undefined.
            out.push_back(is_val<value_array_t>(e) ? e->at(attr->val_int, dflt) : dflt);
        } else {
            out.push_back(is_val<value_object_t>(e) ? e->at(attr, dflt) : dflt);
        }
    }
    return same_kind(a.args[0], std::move(out));
}

// Text form for arrays and objects. When statistics are being collected the receiver is marked as
// used first, since turning it into text reads it.
static value container_string(const func_args & a) {
    a.ensure_count(1, 999);
    if (a.ctx.collect_stats) {
        value_t::stats_t::mark_used(a.args[0], true);
    }
    return mk_str(a.args[0]->as_string());
}

const builtin_table & value_array_t::get_builtins() const {
    // select and selectattr share one implementation, as do reject and rejectattr; the flag says
    // whether matching elements are kept or dropped.
    static const builtin_table table = build({
        {"default", default_value},
        {"list", [](const func_args & a) -> value { a.ensure_count(1, 999); return mk_val<value_array_t>(a.args[0]->val_arr); }},
        {"first",
         [](const func_args & a) -> value {
             a.ensure_count(1, 999);
             // front() and back() are undefined on an empty vector, so empty arrays answer with
             // undefined here and in last.
             return a.args[0]->val_arr.empty() ? mk_kind_undef() : a.args[0]->val_arr.front();
         }},
        {"last",
         [](const func_args & a) -> value {
             a.ensure_count(1, 999);
             return a.args[0]->val_arr.empty() ? mk_kind_undef() : a.args[0]->val_arr.back();
         }},
        {"length", [](const func_args & a) -> value { a.ensure_count(1, 999); return mk_int((int64_t) a.args[0]->val_arr.size()); }},
        {"slice",
         [](const func_args & a) -> value {
             const auto & items = a.args[0]->val_arr;
             std::vector<value> out;
             for (int64_t p : slice_args(a, (int64_t) items.size())) {
                 out.push_back(items[(size_t) p]);
             }
             return same_kind(a.args[0], std::move(out));
         }},
        {"selectattr", [](const func_args & a) -> value { return selectattr_impl(a, true); }},
        {"select", [](const func_args & a) -> value { return selectattr_impl(a, true); }},
        {"rejectattr", [](const func_args & a) -> value { return selectattr_impl(a, false); }},
        {"reject", [](const func_args & a) -> value { return selectattr_impl(a, false); }},
        {"join", arr_join},
        {"string", container_string},
        {"tojson", tojson_builtin},
        {"map", arr_map},
        {"append",
         [](const func_args & a) -> value {
             a.ensure_count(2, 999);
             // Values are shared pointers, so an array that contains itself, directly or through a
             // nested value, would never be freed and a recursive walk over it would never end.
             // The check must run before the push. It is skipped for an immutable receiver.
             if (!a.args[0]->is_immutable() && value_reaches(a.args[1], a.args[0].get())) {
                 throw std::runtime_error("Cannot put a value inside itself");
             }
             static_cast<value_array_t &>(*a.args[0]).push_back(a.args[1]);
             // Returns the receiver itself and not a copy, so further calls in a chain act on the
             // same array.
             return a.args[0];
         }},
        {"pop",
         [](const func_args & a) -> value {
             a.ensure_count(1, 2);
             // Without an index the last element is removed.
             int64_t idx = a.count() > 1 ? a.args[1]->as_int() : -1;
             // val_arr is changed directly below, so immutability has to be checked here.
             if (a.args[0]->is_immutable()) {
                 throw std::runtime_error("Attempting to modify immutable type");
             }
             auto & items = a.args[0]->val_arr;
             const int64_t n = (int64_t) items.size();
             // Negative indexes count from the end: with n = 3, -1 becomes 2. An index of -4
             // becomes -1 and is rejected, and the message shows that adjusted number. An empty
             // array always ends in the same error.
             if (idx < 0) {
                 idx += n;
             }
             if (idx < 0 || idx >= n) {
                 throw std::runtime_error("Index " + std::to_string(idx) + " out of bounds for array of size " +
                                          std::to_string(n));
             }
             // The element is taken out before erase(), which destroys its slot in the vector.
             value v = items[(size_t) idx];
             items.erase(items.begin() + idx);
             return v;
         }},
        {"sort", arr_sort},
        {"reverse",
         [](const func_args & a) -> value {
             a.ensure_count(1, 999);
             std::vector<value> items(a.args[0]->val_arr.rbegin(), a.args[0]->val_arr.rend());
             return same_kind(a.args[0], std::move(items));
         }},
        {"min", [](const func_args & a) -> value { return arr_minmax(a, true); }},
        {"max", [](const func_args & a) -> value { return arr_minmax(a, false); }},
        {"unique", [](const func_args &) -> value { throw not_implemented_exception("Array unique builtin not implemented"); }},
    });
    return table;
}

// ---- objects --------------------------------------------------------------------------------------

const builtin_table & value_object_t::get_builtins() const {
    static const builtin_table empty;
    static const builtin_table table = build({
        {"get",
         [](const func_args & a) -> value {
             a.ensure_count(2, 3);
             if (!is_exact_val<value_string_t>(a.args[1])) {
                 throw raised_exception("get: second argument must be a string (key)");
             }
             // A missing key gives none, not undefined, unless a third argument supplies another
             // default.
             value dflt = a.get_pos(2, mk_val<value_none_t>());
             return a.args[0]->at(a.args[1], dflt);
         }},
        {"keys",
         [](const func_args & a) -> value {
             a.ensure_count(1, 999);
             auto arr = std::make_shared<value_array_t>();
             // Walks the stored pairs in order, as values and items do, so the three results line
             // up index by index.
             for (const auto & [k, v] : a.args[0]->val_obj) {
                 arr->val_arr.push_back(k);
             }
             return arr;
         }},
        {"values",
         [](const func_args & a) -> value {
             a.ensure_count(1, 999);
             auto arr = std::make_shared<value_array_t>();
             for (const auto & [k, v] : a.args[0]->val_obj) {
                 arr->val_arr.push_back(v);
             }
             return arr;
         }},
        {"items",
         [](const func_args & a) -> value {
             a.ensure_count(1, 999);
             auto arr = std::make_shared<value_array_t>();
             for (const auto & [k, v] : a.args[0]->val_obj) {
                 arr->val_arr.push_back(mk_val<value_tuple_t>(std::vector<value>{k, v}));
             }
             return arr;
         }},
        {"tojson", tojson_builtin},
        {"string", container_string},
        {"length", [](const func_args & a) -> value { a.ensure_count(1, 999); return mk_int((int64_t) a.args[0]->val_obj.size()); }},
        {"dictsort",
         [](const func_args & a) -> value {
             // Only the exact string "value" selects sorting by value; anything else sorts by key.
             value by = a.get_kwarg_or_pos("by", 2);
             const bool by_value = is_exact_val<value_string_t>(by) && by->val_str.str() == "value";
             const bool reverse  = a.get_kwarg_or_pos("reverse", 3)->as_bool();
             // Works on a copy of the pairs, so the receiver keeps its own order.
             auto pairs = a.args[0]->val_obj;
             const value_compare_op op = reverse ? op_gt : op_lt;
             safe_sort(pairs, [&](const std::pair<value, value> & x, const std::pair<value, value> & y) {
                 return by_value ? value_compare(x.second, y.second, op) : value_compare(x.first, y.first, op);
             });
             auto obj = std::make_shared<value_object_t>();
             obj->val_obj = std::move(pairs);
             // The pairs were assigned directly into val_obj, so the lookup structure of the new
             // object has to be rebuilt to match them.
             obj->rebuild_lookup();
             return obj;
         }},
        {"join", [](const func_args &) -> value { throw not_implemented_exception("object join not implemented"); }},
    });
    // An object can opt out of these methods through has_builtins; it then gets an empty table, so
    // names such as "items" or "get" are not found as builtins on it.
    return has_builtins ? table : empty;
}

} // namespace jinja
