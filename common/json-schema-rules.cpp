// The converter's fixed vocabulary (whitespace, primitive and string-format rules, reserved names) and its
// two text builders: repetitions and digit-by-digit integer ranges.

#include "json-schema-converter.h"

#include <climits>
#include <mutex>
#include <stdexcept>

// Supplies the grammar text the converter assembles: constant rule bodies looked up by name, and
// builders that derive a body from counts or numeric limits. A table entry pairs a body with names
// of other rules it uses, so that a caller can add those as well. The tables are built on first
// use and then read through const references, and the reserved-name set is filled from them. The
// integer builder splits a range by sign and digit count until uniform_range can compare two digit
// strings of equal length, and appends its text to the caller's stream.
const std::string & common_schema_space_rule() {
    // The leading bar makes the empty string the first alternative, so whitespace is optional
    // wherever the rule is used. The counts keep it finite: one space, or one or two newlines
    // followed by at most twenty blanks.
    static const std::string rule = "| \" \" | \"\\n\"{1,2} [ \\t]{0,20}";
    return rule;
}

// Dependencies can be circular: value lists object and array, which list value again, so code
// following them must remember what it has already added. The bodies of object and array also use
// space, which is neither listed as a dependency nor defined in this table.
const std::unordered_map<std::string, common_schema_builtin_rule> & common_schema_primitive_rules() {
    static const std::unordered_map<std::string, common_schema_builtin_rule> rules = {
        { "boolean", { "(\"true\" | \"false\")", {} } },
        { "decimal-part", { "[0-9]{1,16}", {} } },
        { "integral-part", { "[0] | [1-9] [0-9]{0,15}", {} } },
        { "number",
          { "(\"-\"? integral-part) (\".\" decimal-part)? ([eE] [-+]? integral-part)?",
            { "integral-part", "decimal-part" } } },
        { "integer", { "(\"-\"? integral-part)", { "integral-part" } } },
        { "value",
          { "object | array | string | number | boolean | null",
            { "object", "array", "string", "number", "boolean", "null" } } },
        { "object",
          { "\"{\" space ( string \":\" space value (\",\" space string \":\" space value)* )? space \"}\"",
            { "string", "value" } } },
        { "array", { "\"[\" space ( value (\",\" space value)* )? space \"]\"", { "value" } } },
        { "uuid",
          { "\"\\\"\" [0-9a-fA-F]{8} \"-\" [0-9a-fA-F]{4} \"-\" [0-9a-fA-F]{4} \"-\" [0-9a-fA-F]{4} \"-\" "
            "[0-9a-fA-F]{12} \"\\\"\"",
            {} } },
        { "char", { "[^\"\\\\\\x7F\\x00-\\x1F] | [\\\\] ([\"\\\\bfnrt] | \"u\" [0-9a-fA-F]{4})", {} } },
        { "string", { "\"\\\"\" char* \"\\\"\"", { "char" } } },
        { "null", { "\"null\"", {} } },
    };
    return rules;
}

// The plain date, time and date-time bodies match bare text; the variants ending in -string wrap
// them in the double quotes a JSON string needs. Keeping them apart lets date-time join date and
// time without quotes in the middle.
const std::unordered_map<std::string, common_schema_builtin_rule> & common_schema_string_format_rules() {
    static const std::unordered_map<std::string, common_schema_builtin_rule> rules = {
        { "date",
          { "[0-9]{4} \"-\" ( \"0\" [1-9] | \"1\" [0-2] ) \"-\" ( \"0\" [1-9] | [1-2] [0-9] | \"3\" [0-1] )", {} } },
        { "time",
          { "([01] [0-9] | \"2\" [0-3]) \":\" [0-5] [0-9] \":\" [0-5] [0-9] ( \".\" [0-9]{3} )? ( \"Z\" | ( \"+\" | "
            "\"-\" ) ( [01] [0-9] | \"2\" [0-3] ) \":\" [0-5] [0-9] )",
            {} } },
        { "date-time", { "date \"T\" time", { "date", "time" } } },
        { "date-string", { "\"\\\"\" date \"\\\"\"", { "date" } } },
        { "time-string", { "\"\\\"\" time \"\\\"\"", { "time" } } },
        { "date-time-string", { "\"\\\"\" date-time \"\\\"\"", { "date-time" } } },
    };
    return rules;
}

bool common_schema_is_reserved_name(const std::string & name) {
    static std::unordered_set<std::string> reserved;
    static std::once_flag                  once;
    // Filled once even when several threads arrive together; afterwards the set is only read, so
    // lookups need no lock. The name root is added by hand because neither table contains it.
    std::call_once(once, [] {
        reserved.insert("root");
        for (const auto & [n, r] : common_schema_primitive_rules()) {
            reserved.insert(n);
        }
        for (const auto & [n, r] : common_schema_string_format_rules()) {
            reserved.insert(n);
        }
    });
    return reserved.count(name) != 0;
}

// Operators are appended as plain text, so an item made of several elements must arrive already in
// parentheses, or the operator would bind to its last element alone. A maximum of zero yields an
// empty string, whatever the minimum.
std::string common_schema_build_repetition(const std::string & item, int32_t min_count, int32_t max_count,
                                           const std::string & separator) {
    const bool has_max = max_count != INT32_MAX;
    if (max_count == 0) {
        return "";
    }
    if (min_count == 0 && max_count == 1) {
        return item + "?";
    }
    if (separator.empty()) {
        if (min_count == 1 && !has_max) {
            return item + "+";
        }
        if (min_count == 0 && !has_max) {
            return item + "*";
        }
        // An unbounded maximum leaves the second number out: a minimum of 3 gives {3,}.
        return item + "{" + std::to_string(min_count) + "," + (has_max ? std::to_string(max_count) : "") + "}";
    }
    // one fewer after the first item; guarded so nonsense negative counts cannot overflow
    const int32_t rest_min = min_count <= 0 ? 0 : min_count - 1;
    const int32_t rest_max = !has_max ? INT32_MAX : (max_count > INT32_MIN ? max_count - 1 : max_count);
    // The separator is grouped with the item after it, so it can't lead or trail. Item x with a
    // comma, 2 to 4 times, becomes x ("," x){1,3}. With a minimum of 0 the whole text is made
    // optional, since the first x would otherwise be mandatory: 0 to 3 gives (x ("," x){0,2})?.
    const std::string result =
        item + " " + common_schema_build_repetition("(" + separator + " " + item + ")", rest_min, rest_max, "");
    return min_count == 0 ? "(" + result + ")?" : result;
}

namespace {

void digit_range(std::ostream & out, char from, char to) {
    out << "[" << from;
    if (from != to) {
        out << "-" << to;
    }
    out << "]";
}

// Writes the shortest form of the count: [0-9] for exactly one digit, {3} for equal limits, {2,5}
// for a span, and {2,} when the maximum is INT_MAX.
void more_digits(std::ostream & out, int min_digits, int max_digits) {
    out << "[0-9]";
    if (min_digits == max_digits && min_digits == 1) {
        return;
    }
    out << "{" << min_digits;
    if (max_digits != min_digits) {
        out << ",";
        if (max_digits != INT_MAX) {
            out << max_digits;
        }
    }
    out << "}";
}

// Digit strings of equal length, from not above to.
void uniform_range(std::ostream & out, const std::string & from, const std::string & to) {
    size_t i = 0;
    // The shared prefix becomes a literal, so 120 to 129 gives "12" [0-9]. Equal strings are
    // consumed entirely and end as that literal alone.
    while (i < from.size() && i < to.size() && from[i] == to[i]) {
        i++;
    }
    if (i > 0) {
        out << "\"" << from.substr(0, i) << "\"";
    }
    if (i >= from.size()) {
        return;
    }
    if (i > 0) {
        out << " ";
    }
    const char   f = from[i];
    const char   t = to[i];
    const size_t r = from.size() - i - 1;
    if (r == 0) {
        out << "[" << f << "-" << t << "]";
        return;
    }
    const std::string from_rest = from.substr(i + 1);
    const std::string to_rest   = to.substr(i + 1);
    const std::string zeros(r, '0');
    const std::string nines(r, '9');
    bool              upper_covered = false;
    out << "(";
    // From here f is below t, and r digits follow. 123 to 456 splits into [1] followed by 23 to
    // 99, [2-3] followed by two free digits, and [4] followed by 00 to 56. When the lower rest is
    // all zeros, the first two parts merge, because f already allows any digits after it.
    if (from_rest == zeros) {
        digit_range(out, f, static_cast<char>(t - 1));
        out << " ";
        more_digits(out, static_cast<int>(r), static_cast<int>(r));
    } else {
        out << "[" << f << "] (";
        uniform_range(out, from_rest, nines);
        out << ")";
        // With neighbouring leading digits, as in 15 to 23, nothing lies between them and [2-1]
        // would be an invalid range.
        if (f < t - 1) {
            out << " | ";
            if (to_rest == nines) {
                // An upper rest of all nines puts no limit on the digits after t, so t joins the
                // middle range and the separate upper branch is dropped: 15 to 39 gives [1]
                // ([5-9]) | [2-3] [0-9].
                digit_range(out, static_cast<char>(f + 1), t);
                upper_covered = true;
            } else {
                digit_range(out, static_cast<char>(f + 1), static_cast<char>(t - 1));
            }
            out << " ";
            more_digits(out, static_cast<int>(r), static_cast<int>(r));
        }
    }
    if (!upper_covered) {
        out << " | ";
        digit_range(out, t, t);
        out << " ";
        uniform_range(out, zeros, to_rest);
    }
    out << ")";
}

}  // namespace

// The output may contain alternatives at its outer level, so it needs parentheses before being
// joined to other text, as the recursive calls after a minus sign do. decimals_left caps the
// digits of open-ended ranges and has no effect when both bounds are set. top_level is false when
// a minus sign or earlier digits have already been written.
void common_schema_build_min_max_int(int64_t min_value, int64_t max_value, std::ostream & out, int decimals_left,
                                     bool top_level) {
    const bool has_min       = min_value != INT64_MIN;
    const bool has_max       = max_value != INT64_MAX;
    const int  less_decimals = std::max(decimals_left - 1, 1);

    if (has_min && has_max) {
        // Negating swaps the bounds: -20 to -5 becomes a minus sign followed by 5 to 20. Negation
        // can't overflow here, since INT64_MIN counts as no bound.
        if (min_value < 0 && max_value < 0) {
            out << "\"-\" (";
            common_schema_build_min_max_int(-max_value, -min_value, out, decimals_left, true);
            out << ")";
            return;
        }
        if (min_value < 0) {
            out << "\"-\" (";
            common_schema_build_min_max_int(0, -min_value, out, decimals_left, true);
            out << ") | ";
            min_value = 0;
        }
        std::string       s     = std::to_string(min_value);
        const std::string max_s = std::to_string(max_value);
        // uniform_range needs equal lengths, so the range is cut at each power of ten: 5 to 120
        // becomes 5 to 9, 10 to 99 and 100 to 120.
        for (size_t n_digits = s.size(); n_digits < max_s.size(); n_digits++) {
            uniform_range(out, s, std::string(n_digits, '9'));
            out << " | ";
            s = "1" + std::string(n_digits, '0');
        }
        uniform_range(out, s, max_s);
        return;
    }
    if (has_min) {
        if (min_value < 0) {
            out << "\"-\" (";
            // Passing false matters: the minus sign is already written, and a top-level call with
            // only a maximum would add a second negative branch.
            common_schema_build_min_max_int(INT64_MIN, -min_value, out, decimals_left, false);
            out << ") | [0] | [1-9] ";
            more_digits(out, 0, decimals_left - 1);
        } else if (min_value == 0) {
            // A number starting here must not have a leading zero unless it is 0 itself. After
            // earlier digits a zero is an ordinary digit, so any run of at least one is accepted.
            if (top_level) {
                out << "[0] | [1-9] ";
                more_digits(out, 0, less_decimals);
            } else {
                more_digits(out, 1, decimals_left);
            }
        } else if (min_value <= 9) {
            const char c          = static_cast<char>('0' + min_value);
            const char range_start = top_level ? '1' : '0';
            // A leading digit below the minimum needs at least one more digit to reach it. A
            // top-level minimum of 5 gives [1-4] [0-9]{1,15} | [5-9] [0-9]{0,15}.
            if (c > range_start) {
                digit_range(out, range_start, static_cast<char>(c - 1));
                out << " ";
                more_digits(out, 1, less_decimals);
                out << " | ";
            }
            digit_range(out, c, '9');
            out << " ";
            more_digits(out, 0, less_decimals);
        } else {
            // Compares by leading digit. For a top-level minimum of 25, a leading 1 needs two or
            // more further digits, a leading 2 passes the remaining 5 to the recursive call, and 3
            // to 9 need at least one further digit.
            const std::string s = std::to_string(min_value);
            const int         k = static_cast<int>(s.size());
            const char        c = s[0];
            if (c > '1') {
                digit_range(out, top_level ? '1' : '0', static_cast<char>(c - 1));
                out << " ";
                more_digits(out, k, less_decimals);
                out << " | ";
            }
            digit_range(out, c, c);
            out << " (";
            common_schema_build_min_max_int(std::stoll(s.substr(1)), INT64_MAX, out, less_decimals, false);
            out << ")";
            if (c < '9') {
                out << " | ";
                digit_range(out, static_cast<char>(c + 1), '9');
                out << " ";
                more_digits(out, k - 1, less_decimals);
            }
        }
        return;
    }
    if (has_max) {
        if (max_value >= 0) {
            // Without a lower bound every negative number qualifies, up to the digit cap; zero is
            // left to the 0 to max_value part. A nested call skips this because its minus sign is
            // already out.
            if (top_level) {
                out << "\"-\" [1-9] ";
                more_digits(out, 0, less_decimals);
                out << " | ";
            }
            common_schema_build_min_max_int(0, max_value, out, decimals_left, true);
        } else {
            out << "\"-\" (";
            common_schema_build_min_max_int(-max_value, INT64_MAX, out, decimals_left, false);
            out << ")";
        }
        return;
    }
    throw std::runtime_error("At least one of min_value or max_value must be set");
}
