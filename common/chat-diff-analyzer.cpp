// Probe rendering and text differences, probe parsers with tag maps, the probe fixtures, and the analysis
// driver with its turn-marker detection.

#include "chat-auto-parser.h"
#include "chat-diff-fixtures.h"
#include "log.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace autoparser {

// Compared by whole-string equality, so a rendering that merely contains this text still counts as
// a success.
const std::string ERR_TMPL = "#**ERROR**#";

// ---------------------------------------------------------------------------------------------------------------
// probe fixtures

namespace probe {

// The paired names, messages and arguments differ in both their first and last character, so a
// split of two renderings cannot take part of a probe into the common prefix or suffix. None holds
// "<" or "[", so segmentize_markers never opens a marker inside one.
const std::string FUN_FIRST     = "FFF_FIRST_FUN_F";
const std::string FUN_SECOND    = "SSS_SECOND_FUN_S";
const std::string ARG_FIRST     = "AA_ARG_FST_AA";
const std::string ARG_SECOND    = "BB_ARG_SND_BB";
const std::string USER_MSG      = "U_USER_MSG Hello END_U";
const std::string USER_MSG_2    = "V_USER_MSG Hello END_V";
const std::string ASSISTANT_MSG = "A_ASST_MSG I can help END_A";
const std::string REASONING_MSG = "REASON_PART I am thinking END_R";
// Unlike the other probes, the ids share leading characters: comparing call00001 with call99999
// byte by byte leaves "call" in the common prefix and only the digits in the difference.
const std::string ID_001        = "call00001";
const std::string ID_002        = "call00002";
const std::string ID_999        = "call99999";

// Nothing is required, so the probe calls with no argument or with one still fit this schema. It
// uses ARG_FIRST and ARG_SECOND during static initialization and must stay below them.
const json PARAMS_SCHEMA = {
    { "type", "object" },
    { "properties",
      {
          { ARG_FIRST, { { "type", "string" }, { "description", "First argument" } } },
          { ARG_SECOND, { { "type", "string" }, { "description", "Second argument" } } },
      } },
    { "required", json::array() },
};

const json TOOLS = json::array({
    { { "type", "function" },
      { "function", { { "name", FUN_FIRST }, { "description", "Test function foo" }, { "parameters", PARAMS_SCHEMA } } } },
    { { "type", "function" },
      { "function", { { "name", FUN_SECOND }, { "description", "Test function bar" }, { "parameters", PARAMS_SCHEMA } } } },
});

const json USER_MESSAGE = { { "role", "user" }, { "content", USER_MSG } };

// The calls are built to be compared in pairs that differ in one thing: X against Y in the value,
// ONE_ARG_Y against OTHER_ARG_Y in the argument name, TWO_ARGS against ID_999 in the id.
// TWO_ARGS_FUN_SECOND differs from TWO_ARGS in both name and id.
const json CALL_NO_ARGS     = build_tool_call(FUN_FIRST, json::object(), ID_001);
const json CALL_ONE_ARG_X   = build_tool_call(FUN_FIRST, { { ARG_FIRST, "XXXX" } }, ID_001);
const json CALL_ONE_ARG_Y   = build_tool_call(FUN_FIRST, { { ARG_FIRST, "YYYY" } }, ID_001);
const json CALL_OTHER_ARG_Y = build_tool_call(FUN_FIRST, { { ARG_SECOND, "YYYY" } }, ID_001);
const json CALL_TWO_ARGS    = build_tool_call(FUN_FIRST, { { ARG_FIRST, "XXXX" }, { ARG_SECOND, "YYYY" } }, ID_001);
const json CALL_TWO_ARGS_FUN_SECOND =
    build_tool_call(FUN_SECOND, { { ARG_FIRST, "XXXX" }, { ARG_SECOND, "YYYY" } }, ID_002);
const json CALL_TWO_ARGS_ID_999 = build_tool_call(FUN_FIRST, { { ARG_FIRST, "XXXX" }, { ARG_SECOND, "YYYY" } }, ID_999);

json assistant_text(const std::string & content) {
    return { { "role", "assistant" }, { "content", content } };
}

// With content_none the content is JSON null, otherwise an empty string; a template may branch
// differently on the two, so a probe can choose the form that renders.
json assistant_calls(const json & calls, bool content_none) {
    return { { "role", "assistant" }, { "content", content_none ? json() : json("") }, { "tool_calls", calls } };
}

} // namespace probe

// ---------------------------------------------------------------------------------------------------------------
// debug lines

void debug_line(const char * colour, const std::string & text) {
    if (common_log_get_verbosity_thold() >= LOG_LEVEL_DEBUG) {
        // The text goes in as an argument, never as the format, so a percent sign in it prints as
        // it is.
        LOG_DBG("\x1b[1m\x1b[38;5;%sm%s\n\x1b[0m", colour, text.c_str());
    }
}

// ---------------------------------------------------------------------------------------------------------------
// probing

json build_tool_call(const std::string & name, const json & arguments, const std::string & id) {
    // The json alias is ordered_json, which keeps insertion order: a template that dumps the whole
    // call prints id, type and function in the order they are set here.
    json call       = json::object();
    call["id"]      = id;
    call["type"]    = "function";
    call["function"] = { { "name", name }, { "arguments", arguments } };
    return call;
}

// A request's calls reach a template that reads no object arguments as JSON text: the probes do the same.
static json arguments_as_text(json messages) {
    // The messages are taken by value, so the rewriting below leaves the caller's probe as it was
    // and the same params can be rendered again.
    for (auto & m : messages) {
        if (!m.is_object() || !m.contains("tool_calls") || !m.at("tool_calls").is_array()) {
            continue;
        }
        for (auto & call : m["tool_calls"]) {
            // Arguments that are already a string are left alone, since dump() on a string would
            // add a second layer of quotes and escapes. An object such as {"AA_ARG_FST_AA":
            // "XXXX"} becomes that same JSON as one string.
            if (call.is_object() && call.contains("function") && call.at("function").is_object() &&
                call.at("function").contains("arguments") && !call.at("function").at("arguments").is_string()) {
                call["function"]["arguments"] = call.at("function").at("arguments").dump();
            }
        }
    }
    return messages;
}

std::string apply_template(const common_chat_template & tmpl, const template_params & params) {
    generation_params gp;
    // The capability flag decides the form of the arguments, so a probe shows the template the
    // same kind of value a real request would.
    gp.messages = tmpl.caps.supports_object_arguments ? params.messages : arguments_as_text(params.messages);
    gp.tools                 = params.tools;
    gp.add_generation_prompt = params.add_generation_prompt;
    gp.enable_thinking       = params.enable_thinking;
    gp.extra_context         = params.extra_context ? *params.extra_context : json::object();
    // A string key on an array or scalar makes nlohmann's operator[] throw, and the assignment
    // below stands outside the try, so such an exception would escape instead of becoming
    // ERR_TMPL. Any context that is not an object is therefore replaced.
    if (!gp.extra_context.is_object()) {
        gp.extra_context = json::object();
    }
    // Set after the extra context is copied, so the probe's own flag wins over an enable_thinking
    // entry the context already carried.
    gp.extra_context["enable_thinking"] = params.enable_thinking;
    try {
        return common_chat_template_direct_apply(tmpl, gp);
    } catch (const std::exception & e) {
        LOG_DBG("Template application failed: %s\n", e.what());
        return ERR_TMPL;
    }
}

std::optional<compare_variants_result> compare_variants(const common_chat_template & tmpl, const template_params & base,
                                                        const std::function<void(template_params &)> & modifier) {
    // The variant starts as a full copy, so the modifier only has to touch the one thing under
    // test. With an empty modifier both renderings come from the same input.
    template_params variant = base;
    if (modifier) {
        modifier(variant);
    }
    const std::string a = apply_template(tmpl, base);
    const std::string b = apply_template(tmpl, variant);
    if (a == ERR_TMPL || b == ERR_TMPL) {
        return std::nullopt;
    }
    // In the split, left belongs to the base (output_A) and right to the variant (output_B);
    // callers that add a message look for it in right.
    return compare_variants_result{ calculate_diff_split(a, b), a, b };
}

// ---------------------------------------------------------------------------------------------------------------
// segments and splits

static bool is_ws(char c) {
    // A fixed ASCII set: the result does not depend on the locale, and bytes of a multi-byte UTF-8
    // character never match.
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string trim_leading_whitespace(const std::string & text) {
    size_t b = 0;
    while (b < text.size() && is_ws(text[b])) b++;
    return text.substr(b);
}

std::string trim_trailing_whitespace(const std::string & text) {
    size_t e = text.size();
    while (e > 0 && is_ws(text[e - 1])) e--;
    return text.substr(0, e);
}

// Removes only "\n": "x \n\n" becomes "x ", keeping the space, and "x\r\n" becomes "x\r".
std::string trim_trailing_newlines(const std::string & text) {
    size_t e = text.size();
    while (e > 0 && text[e - 1] == '\n') e--;
    return text.substr(0, e);
}

// One pass that splits without losing a byte: joining the values in order gives the text back.
// "a<b>c" gives TEXT "a", MARKER "<b>", TEXT "c", and an empty text gives an empty list.
std::vector<segment> segmentize_markers(const std::string & text) {
    std::vector<segment> out;
    size_t               start     = 0;
    bool                 in_marker = false;
    char                 close     = 0;
    for (size_t i = 0; i < text.size(); i++) {
        const char c = text[i];
        if (!in_marker) {
            if (c == '<' || c == '[') {
                // Adjacent markers have nothing between them, and no empty TEXT segment is made
                // for that gap.
                if (i > start) {
                    out.push_back({ segment_type::TEXT, text.substr(start, i - start) });
                }
                // Only the bracket that matches the opener ends the marker. Other openers inside
                // are plain characters, so "<a[0]>" is a single marker.
                close     = c == '<' ? '>' : ']';
                in_marker = true;
                start     = i;
            }
        } else if (c == close) {
            out.push_back({ segment_type::MARKER, text.substr(start, i + 1 - start) });
            in_marker = false;
            start     = i + 1;
        }
    }
    // Catches both trailing text and an opener that was never closed: "x <y" ends as TEXT "x "
    // followed by TEXT "<y", so two TEXT segments can stand side by side.
    if (start < text.size()) {
        out.push_back({ segment_type::TEXT, text.substr(start) });
    }
    return out;
}

// After this the values no longer join back into the original text, so the result suits looking at
// structure, not rebuilding a rendering.
std::vector<segment> prune_whitespace_segments(const std::vector<segment> & segments) {
    std::vector<segment> out;
    for (const auto & s : segments) {
        if (!common_chat_trim_whitespace(s.value).empty()) {
            out.push_back(s);
        }
    }
    return out;
}

// Counts bytes, not characters, so the common part can end inside a multi-byte UTF-8 character.
static size_t common_prefix_len(const std::string & a, const std::string & b) {
    size_t n = 0;
    while (n < a.size() && n < b.size() && a[n] == b[n]) n++;
    return n;
}

static size_t common_suffix_len(const std::string & a, const std::string & b) {
    size_t n = 0;
    while (n < a.size() && n < b.size() && a[a.size() - 1 - n] == b[b.size() - 1 - n]) n++;
    return n;
}

// Works in two stages: whole equal segments are taken from both ends first, then the remaining
// middle is trimmed byte by byte where it borders on text. For "<a>X</a>" and "<a>Y</a>" the first
// stage yields prefix "<a>" and suffix "</a>", leaving left "X" and right "Y".
diff_split calculate_diff_split(const std::string & left, const std::string & right) {
    diff_split                 out;
    const std::vector<segment> L = segmentize_markers(left);
    const std::vector<segment> R = segmentize_markers(right);
    // An empty side must leave early: size() - 1 on an empty list would wrap around to a huge
    // index.
    if (L.empty()) {
        out.right = right;
        return out;
    }
    if (R.empty()) {
        out.left = left;
        return out;
    }
    size_t ls = 0, le = L.size() - 1, rs = 0, re = R.size() - 1;
    bool   left_consumed = false, right_consumed = false;

    // Each pass tries the front and then the back. ls, le, rs and re are inclusive bounds, so the
    // loop stops once a side is down to one segment, and neither range becomes empty.
    while (ls != le && rs != re) {
        bool matched = false;
        if (L[ls] == R[rs]) {
            out.prefix += L[ls].value;
            ls++;
            rs++;
            matched = true;
        }
        if (L[le] == R[re]) {
            out.suffix = L[le].value + out.suffix;
            // The front match just above may have brought ls up to le. Then le stays put and the
            // flag marks its segment as used, because stepping back would put le below ls or wrap
            // it at zero. The same holds for re.
            if (ls != le) le--; else left_consumed = true;
            if (rs != re) re--; else right_consumed = true;
            matched = true;
        }
        if (!matched) {
            break;
        }
    }
    if (ls == le && rs != re) {
        if (L[ls] == R[re]) {
            out.suffix = L[ls].value + out.suffix;
            re--;
            left_consumed = true;
        } else if (L[ls] == R[rs]) {
            out.prefix += L[ls].value;
            rs++;
            left_consumed = true;
        }
    } else if (rs == re && ls != le) {
        if (L[le] == R[rs]) {
            out.suffix = L[le].value + out.suffix;
            le--;
            right_consumed = true;
        } else if (L[ls] == R[rs]) {
            out.prefix += L[ls].value;
            ls++;
            right_consumed = true;
        }
    }
    if (ls == le && rs == re && L[ls] == R[rs] && L[ls].type == segment_type::MARKER) {
        out.prefix += L[ls].value;
        left_consumed  = true;
        right_consumed = true;
    }
    // Bytes are trimmed only where both sides border on TEXT. With markers there, "<tool_a>" and
    // "<tool_b>" stay whole in left and right instead of losing "<tool_" to the prefix.
    const bool text_suffix = L[le].type == segment_type::TEXT && R[re].type == segment_type::TEXT;
    const bool text_prefix = L[ls].type == segment_type::TEXT && R[rs].type == segment_type::TEXT;

    std::string RL, RR;
    for (size_t i = ls; i <= le; i++) {
        // A used segment still lies inside the inclusive range although its text is already in
        // prefix or suffix, so it is skipped here.
        if (!(left_consumed && i == le)) RL += L[i].value;
    }
    for (size_t i = rs; i <= re; i++) {
        if (!(right_consumed && i == re)) RR += R[i].value;
    }
    const size_t n_s = text_suffix ? common_suffix_len(RL, RR) : 0;
    // The suffix is measured first and cut off before the prefix is measured, so the two cannot
    // overlap. For "aa" and "aaa" the suffix takes 2 bytes and the prefix gets 0; measured on the
    // full strings, both would be 2 and the size_t length RL.size() - n_s - n_p would wrap.
    const size_t n_p = text_prefix ? common_prefix_len(RL.substr(0, RL.size() - n_s), RR.substr(0, RR.size() - n_s)) : 0;

    out.prefix += RL.substr(0, n_p);
    out.suffix = RL.substr(RL.size() - n_s) + out.suffix;
    out.left   = RL.substr(n_p, RL.size() - n_s - n_p);
    out.right  = RR.substr(n_p, RR.size() - n_s - n_p);

    // Equal plain texts end up wholly in the suffix, since that is measured first; this moves them
    // to the prefix, so two equal inputs always give prefix = the text and an empty suffix.
    if (out.left.empty() && out.right.empty()) {
        out.prefix = left;
        out.suffix.clear();
    } else if (out.left.empty() && right.compare(0, left.size(), left) == 0 && right.size() >= left.size()) {
        out.prefix = left;
        out.suffix.clear();
        out.right = right.substr(left.size());
    }
    return out;
}

// Searches for the first occurrence of the shared prefix. With full "fn(AA=1", a "AA=1" and b
// "AA=2" the shared part is "AA=" and the result is "fn(". An empty result can also mean that full
// begins with the shared part.
std::string until_common_prefix(const std::string & full, const std::string & a, const std::string & b) {
    const size_t n = common_prefix_len(a, b);
    if (n == 0) {
        return "";
    }
    const size_t pos = full.find(a.substr(0, n));
    return pos == std::string::npos ? "" : full.substr(0, pos);
}

// The mirror image, using the last occurrence: with full "fn(1)</f>", a "1)" and b "2)" the shared
// tail is ")" and the result is "</f>".
std::string after_common_suffix(const std::string & full, const std::string & a, const std::string & b) {
    const size_t n = common_suffix_len(a, b);
    if (n == 0) {
        return "";
    }
    const std::string tail = a.substr(a.size() - n);
    const size_t      pos  = full.rfind(tail);
    return pos == std::string::npos ? "" : full.substr(pos + tail.size());
}

size_t count_occurrences(const std::string & text, const std::string & needle) {
    // Without this the search would never advance, because find() matches an empty needle at every
    // position.
    if (needle.empty()) {
        return 0;
    }
    size_t n   = 0;
    size_t pos = text.find(needle);
    while (pos != std::string::npos) {
        n++;
        // Continues behind the whole match, so "aa" counts once in "aaa".
        pos = text.find(needle, pos + needle.size());
    }
    return n;
}

// Succeeds only at a marker after which no further marker begins before the end of the input. It
// is used as a lookahead, so it consumes nothing itself.
common_peg_parser last_marker_ahead(common_peg_parser_builder & p) {
    return p.marker() + p.zero_or_more(p.negative_lookahead(p.marker()) + p.any()) + p.end();
}

std::string last_marker(const std::string & text) {
    const auto parser = build_tagged_peg_parser([](common_peg_parser_builder & p) {
        // Steps over bytes until last_marker_ahead holds, then tags the marker standing there.
        // With <a> and <b> as markers, "<a>x<b>y" gives "<b>". Each step scans ahead again, so the
        // cost grows faster than the text length.
        return p.zero_or_more(p.negative_lookahead(last_marker_ahead(p)) + p.any()) + p.tag("m", p.marker());
    });
    const auto r = parser.parse_anywhere_and_extract(text);
    // parse_anywhere_and_extract also returns a failed last attempt, so the tag counts only after
    // a success; a text with no marker gives "".
    return r.result.success() ? r.tag("m") : "";
}

std::string first_marker(const std::string & text) {
    const auto parser = build_tagged_peg_parser([](common_peg_parser_builder & p) { return p.tag("m", p.marker()); });
    const auto r      = parser.parse_anywhere_and_extract(text);
    return r.result.success() ? r.tag("m") : "";
}

// ---------------------------------------------------------------------------------------------------------------
// tagged parsers

void tag_based_peg_mapper::from_ast(const common_peg_ast_arena & arena, const common_peg_parse_result & result) {
    arena.visit(result, [this](const common_peg_ast_node & node) {
        if (!node.tag.empty()) {
            // The text is copied into the map, which therefore stays usable after the parse
            // context and its tree are gone.
            tags[node.tag] = std::string(node.text);
        }
    });
}

static void extract_tags(const common_peg_ast_arena & ast, const common_peg_parse_result & result,
                         std::map<std::string, std::string> & tags) {
    tag_based_peg_mapper mapper;
    // The caller's entries are moved in and back out, so tags gathered earlier remain unless a
    // node with the same tag replaces them.
    mapper.tags = std::move(tags);
    mapper.from_ast(ast, result);
    tags = std::move(mapper.tags);
}

tagged_parse_result tagged_peg_parser::parse_and_extract(const std::string & input, common_peg_parse_flags extra) const {
    // The tree belongs to this local context and ends with the call, so the tags have to be read
    // out before returning.
    common_peg_parse_context ctx(input, flags | extra);
    tagged_parse_result      out;
    out.result = arena.parse(ctx, 0);
    extract_tags(ctx.ast, out.result, out.tags);
    return out;
}

tagged_parse_result tagged_peg_parser::parse_anywhere_and_extract(const std::string & input) const {
    // For an empty input the loop below would not run once, and the result would be a default
    // value instead of a real parse.
    if (input.empty()) {
        return parse_and_extract(input, 0);
    }
    tagged_parse_result out;
    for (size_t start = 0; start < input.size(); start++) {
        // A fresh context per start position keeps nodes of earlier failed attempts out of the
        // tags.
        common_peg_parse_context ctx(input, flags);
        out.result = arena.parse(ctx, start);
        if (out.result.success() || start + 1 == input.size()) {
            extract_tags(ctx.ast, out.result, out.tags);
            break;
        }
    }
    return out;
}

tagged_peg_parser build_tagged_peg_parser(const std::function<common_peg_parser(common_peg_parser_builder &)> & fn) {
    tagged_peg_parser out;
    out.arena = common_build_peg_parser(fn);
    return out;
}

// ---------------------------------------------------------------------------------------------------------------
// names

const char * reasoning_mode_name(reasoning_mode mode) {
    // There is no default label, so a compiler that checks switches over enums can warn when a new
    // enumerator gets no name. The same form is used in the three functions below.
    switch (mode) {
        case reasoning_mode::NONE:       return "NONE";
        case reasoning_mode::TAG_BASED:  return "TAG_BASED";
        case reasoning_mode::TOOLS_ONLY: return "TOOLS_ONLY";
    }
    return "UNKNOWN";
}

const char * content_mode_name(content_mode mode) {
    switch (mode) {
        case content_mode::PLAIN:                  return "PLAIN";
        case content_mode::ALWAYS_WRAPPED:         return "ALWAYS_WRAPPED";
        case content_mode::WRAPPED_WITH_REASONING: return "WRAPPED_WITH_REASONING";
    }
    return "UNKNOWN";
}

const char * tool_format_name(tool_format mode) {
    switch (mode) {
        case tool_format::NONE:            return "NONE";
        case tool_format::JSON_NATIVE:     return "JSON_NATIVE";
        case tool_format::TAG_WITH_JSON:   return "TAG_WITH_JSON";
        case tool_format::TAG_WITH_TAGGED: return "TAG_WITH_TAGGED";
    }
    return "UNKNOWN";
}

const char * call_id_position_name(call_id_position pos) {
    switch (pos) {
        case call_id_position::NONE:                  return "NONE";
        case call_id_position::PRE_FUNC_NAME:         return "PRE_FUNC_NAME";
        case call_id_position::BETWEEN_FUNC_AND_ARGS: return "BETWEEN_FUNC_AND_ARGS";
        case call_id_position::POST_ARGS:             return "POST_ARGS";
    }
    return "UNKNOWN";
}

// ---------------------------------------------------------------------------------------------------------------
// the driver

static void dump_findings(const autoparser & a) {
    if (common_log_get_verbosity_thold() < LOG_LEVEL_DEBUG) {
        return;
    }
    const auto & f  = a.tools.format;
    const auto & fn = a.tools.function;
    const auto & ar = a.tools.arguments;
    const auto & id = a.tools.call_id;
    std::string  order;
    for (const auto & k : f.parameter_order) {
        order += (order.empty() ? "" : ", ") + k;
    }
    // Every format takes at most one string; the headings take none and pass an empty one. The
    // finished line is then logged through "%s", so percent signs from a template's own text are
    // not read as conversions.
    const std::pair<const char *, std::string> lines[] = {
        { "\n--- Reasoning & Content Structure ---", "" },
        { "user_msg_start: %s", a.user_msg_start },
        { "assistant_msg_start: %s", a.assistant_msg_start },
        { "reasoning_mode: %s", reasoning_mode_name(a.reasoning.mode) },
        { "reasoning_start: '%s'", a.reasoning.start },
        { "reasoning_end: '%s'", a.reasoning.end },
        { "content_mode: %s", content_mode_name(a.content.mode) },
        { "content_start: '%s'", a.content.start },
        { "content_end: '%s'", a.content.end },
        { "\n--- Tool Call Structure ---", "" },
        { "tool_mode: %s", tool_format_name(f.mode) },
        { "supports_tools: %s", a.caps.supports_tools ? "true" : "false" },
        { "supports_parallel_calls: %s", a.caps.supports_parallel_tool_calls ? "true" : "false" },
        { "tool_section_start: '%s'", f.section_start },
        { "tool_section_end: '%s'", f.section_end },
        { "per_call_start: '%s'", f.per_call_start },
        { "per_call_end: '%s'", f.per_call_end },
        { "func_name_prefix: '%s'", fn.name_prefix },
        { "func_name_suffix: '%s'", fn.name_suffix },
        { "func_args_separator: '%s'", fn.args_separator },
        { "func_close: '%s'", fn.close },
        { "call_id_prefix: '%s'", id.prefix },
        { "call_id_suffix: '%s'", id.suffix },
        { "call_id_pos: '%s'", call_id_position_name(id.pos) },
        { "args_start: '%s'", ar.start },
        { "args_end: '%s'", ar.end },
        { "arg_name_prefix: '%s'", ar.name_prefix },
        { "arg_name_suffix: '%s'", ar.name_suffix },
        { "arg_value_prefix: '%s'", ar.value_prefix },
        { "arg_value_suffix: '%s'", ar.value_suffix },
        { "name_field: '%s'", f.name_field },
        { "args_field: '%s'", f.args_field },
        { "id_field: '%s'", f.id_field },
        { "gen_id_field: '%s'", f.gen_id_field },
        { "parameter_order: '%s'", order },
    };
    for (const auto & [fmt, value] : lines) {
        if (common_log_get_verbosity_thold() >= LOG_LEVEL_DEBUG) {
            LOG_DBG("%s\n", common_string_format(fmt, value.c_str()).c_str());
        }
    }
    debug_line("126", "=== Differential analysis complete ===");
}

void autoparser::analyze_template(const common_chat_template & tmpl) {
    caps      = tmpl.caps;
    // The order matters: content and tools are analyzed with the reasoning result, and the
    // assistant marker detection cuts at the reasoning markers found here.
    reasoning = analyze_reasoning(tmpl, caps.supports_tool_calls);
    content   = analyze_content(tmpl, reasoning);
    // Without tool call support no tool probe is rendered, and the defaults leave the format at
    // NONE.
    tools     = caps.supports_tool_calls ? analyze_tools(tmpl, caps, reasoning) : analyze_tools();
    assistant_msg_start = detect_assistant_start_marker(tmpl);
    user_msg_start      = detect_user_start_marker(tmpl);
    collect_preserved_tokens();
    // Patches run last so that they can override what the probes found. Nothing in this function
    // collects preserved tokens again afterwards, so a patch that changes a marker must take care
    // of preserved_tokens too.
    for (const auto & patch : template_patches()) {
        patch(tmpl, *this);
    }
    dump_findings(*this);
    // Set at the very end: if a step throws on a new object, the flag stays false and build_parser
    // refuses to work from a partial analysis.
    analysis_complete = true;
}

void autoparser::collect_preserved_tokens() {
    const auto &        f  = tools.format;
    const auto &        fn = tools.function;
    const auto &        ar = tools.arguments;
    const std::string * texts[] = {
        &reasoning.start, &reasoning.end,    &content.start,     &content.end,     &f.section_start,   &f.section_end,
        &f.per_call_start, &f.per_call_end,  &fn.name_prefix,    &fn.name_suffix,  &fn.args_separator, &fn.close,
        &ar.start,         &ar.end,          &ar.name_prefix,    &ar.name_suffix,  &ar.separator,      &ar.value_prefix,
        &ar.value_suffix,  &tools.call_id.prefix, &tools.call_id.suffix,
    };
    // a marker found next to probe text may still hold some of it: that is no text of the template's own
    const std::string * probes[] = { &probe::FUN_FIRST, &probe::FUN_SECOND, &probe::ARG_FIRST, &probe::ARG_SECOND,
                                     &probe::USER_MSG,  &probe::USER_MSG_2, &probe::ASSISTANT_MSG, &probe::REASONING_MSG,
                                     &probe::ID_001,    &probe::ID_002,     &probe::ID_999 };
    const auto holds_probe = [&probes](const std::string & v) {
        // The argument values used in the fixture calls have no named constants, so they are
        // checked here by their text.
        if (v.find("XXXX") != std::string::npos || v.find("YYYY") != std::string::npos) {
            return true;
        }
        for (const std::string * p : probes) {
            if (v.find(*p) != std::string::npos) {
                return true;
            }
        }
        return false;
    };
    for (const std::string * t : texts) {
        // Markers are stored as rendered, but a token is kept without the whitespace around it:
        // "<think>\n" becomes "<think>". Values that are empty after trimming or already listed
        // are skipped, so the list keeps the order of first appearance.
        const std::string v = common_chat_trim_whitespace(*t);
        if (!v.empty() && !holds_probe(v) &&
            std::find(preserved_tokens.begin(), preserved_tokens.end(), v) == preserved_tokens.end()) {
            preserved_tokens.push_back(v);
        }
    }
}

// Everything but the messages keeps its default: no tools, no generation prompt, thinking enabled.
static template_params plain_probe(const json & messages) {
    template_params p;
    p.messages = messages;
    return p;
}

static std::function<void(template_params &)> set_messages(json messages) {
    // The lambda holds its own copy of the messages, since the parameter is gone by the time
    // compare_variants calls it.
    return [messages](template_params & p) { p.messages = messages; };
}

// Renders a user turn alone and then with an assistant reply; the difference is the reply's turn,
// and what precedes its text is the start marker. An empty result means nothing was found.
std::string autoparser::detect_assistant_start_marker(const common_chat_template & tmpl) const {
    const auto cmp = compare_variants(tmpl, plain_probe(json::array({ probe::USER_MESSAGE })),
                                      set_messages(json::array({ probe::USER_MESSAGE, probe::assistant_text(probe::ASSISTANT_MSG) })));
    if (!cmp) {
        debug_line("214", "detect_assistant_start_marker: Template application failed, skipping assistant start detection");
        return "";
    }
    const std::string & b   = cmp->diff.right;
    const size_t        pos = b.find(probe::ASSISTANT_MSG);
    if (pos == std::string::npos) {
        debug_line("214", "detect_assistant_start_marker: Did not find assistant message in assistant message block, "
                          "skipping detection");
        return "";
    }
    std::string c = b.substr(0, pos);
    // A template may place a reasoning block before the content, and that is no part of the turn
    // marker. "<asst>\n<think>\n</think>\n" is cut at "<think>" and trimmed to "<asst>". The end
    // marker is tried too, for templates that render only that one.
    for (const std::string * marker : { &reasoning.start, &reasoning.end }) {
        if (marker->empty()) {
            continue;
        }
        const std::string t  = common_chat_trim_whitespace(*marker);
        const size_t      at = c.find(t);
        if (at != std::string::npos) {
            c = c.substr(0, at);
        }
    }
    return common_chat_trim_whitespace(c);
}

static std::string ascii_lower(std::string s) {
    for (char & c : s) {
        if (c >= 'A' && c <= 'Z') c = (char) (c - 'A' + 'a');
    }
    return s;
}

std::string autoparser::detect_user_start_marker(const common_chat_template & tmpl) const {
    auto cmp = compare_variants(tmpl, plain_probe(json::array()), set_messages(json::array({ probe::USER_MESSAGE })));
    if (!cmp) {
        debug_line("214", "detect_user_start_marker: Template application failed, unsupported empty messages? trying "
                          "complex variant");
        const json u2 = { { "role", "user" }, { "content", probe::USER_MSG_2 } };
        const json a  = probe::assistant_text(probe::ASSISTANT_MSG);
        // The user message is now added after a finished exchange, so neither rendering starts
        // from an empty conversation. The first user turn uses USER_MSG_2, so a search for
        // USER_MSG can only hit the added one.
        cmp = compare_variants(tmpl, plain_probe(json::array({ u2, a })), set_messages(json::array({ u2, a, probe::USER_MESSAGE })));
        if (!cmp) {
            debug_line("214", "detect_user_start_marker: Template application failed for reserve variant, aborting");
            return "";
        }
    }
    std::string b = cmp->diff.right;
    if (b.find(probe::USER_MSG) == std::string::npos) {
        debug_line("214", "detect_user_start_marker: Did not find user message in user message block, aborting detection");
        return "";
    }
    // A template may render an assistant turn differently once it is no longer the last, and then
    // the difference starts inside that turn. Everything through the assistant's text is dropped;
    // its closing marker may remain and is handled by the loop below.
    const size_t a = b.find(probe::ASSISTANT_MSG);
    if (a != std::string::npos) {
        b = b.substr(a + probe::ASSISTANT_MSG.size());
    }
    b = b.substr(0, b.find(probe::USER_MSG));

    std::string rebuilt;
    bool        marker_kept = false;
    // Drops blank text and closing markers until the first other marker, then keeps all that
    // follows as it is. "<|im_end|>\n<|im_start|>user\n" loses the first marker and the newline,
    // and after the final trim gives "<|im_start|>user".
    for (const auto & s : segmentize_markers(b)) {
        if (!marker_kept) {
            if (s.type == segment_type::TEXT && common_chat_trim_whitespace(s.value).empty()) {
                continue;
            }
            if (s.type == segment_type::MARKER) {
                // Lowercased so that spellings such as "<|END_OF_TURN_TOKEN|>" are recognized as
                // closing markers too.
                const std::string low = ascii_lower(s.value);
                if (low.find("end") != std::string::npos || low.find("close") != std::string::npos) {
                    continue;
                }
                marker_kept = true;
            }
        }
        rebuilt += s.value;
    }
    return common_chat_trim_whitespace(rebuilt);
}

} // namespace autoparser
