// Shared JSON and Python value rules, quoted strings, markers and members, complete and streamed.

#include "peg-parser.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

namespace {

using rule_fn = common_peg_parser (common_peg_parser_builder::*)();

// One row names a builder method, the text to parse with the rule it returns, and the outcome. The
// method is a pointer to a member without arguments, so rules that need arguments, such as
// json_member, have their own test below.
struct value_case {
    rule_fn                      rule;
    std::string                  text;
    bool                         partial;
    common_peg_parse_result_type type;
    // Byte offset just after the match, or k_whole for the full length of the text. The zeros in
    // rows that fail or need more input are fillers that no check reads.
    size_t                       end; // checked for successes
    const char *                 why;
};

using B                 = common_peg_parser_builder;
constexpr auto SUCCESS  = COMMON_PEG_PARSE_RESULT_SUCCESS;
constexpr auto FAIL     = COMMON_PEG_PARSE_RESULT_FAIL;
constexpr auto NEED     = COMMON_PEG_PARSE_RESULT_NEED_MORE_INPUT;
// Stands for text.size(), so that rows need no hand-counted lengths. No real end offset can reach
// this value.
const size_t   k_whole  = SIZE_MAX;

// Rows with the same text and a different partial flag or rule show where the rules part. A lone
// "-" fails on complete input but asks for more when streamed, since digits may still come. "[1
// ,2]" is a JSON array but not a Python one. In "{\"a\":1} " the object ends at 7 although the
// text has 8 bytes, while the Python containers also take the blank after them.
const value_case k_value_cases[] = {
    { &B::json, "{\"a\": [1, 2.5e-3, true, null]}", false, SUCCESS, k_whole, "nested value to its end" },
    { &B::json_object, "{}", false, SUCCESS, k_whole, "empty object" },
    { &B::json_object, "{ }", false, SUCCESS, k_whole, "blank inside an empty object" },
    { &B::json_object, "{\"a\" :1 ,\"b\":\"x\"}", false, SUCCESS, k_whole, "blanks around colons and commas" },
    { &B::json_object, "{\"a\":1} ", false, SUCCESS, 7, "no trailing white space taken" },
    { &B::json_object, "{'a':1}", false, FAIL, 0, "keys are double-quoted" },
    { &B::json_array, "[1 ,2]", false, SUCCESS, k_whole, "blank before a comma" },
    { &B::python_array, "[1 ,2]", false, FAIL, 0, "python arrays need the comma right after a value" },
    { &B::python_array, "[1, 'a', None] ", false, SUCCESS, k_whole, "python array takes trailing white space" },
    { &B::python_dict, "{'a': True, \"b\": [1]} ", false, SUCCESS, k_whole, "python dict with both quotes" },
    { &B::json_number, "01", false, FAIL, 0, "leading zero" },
    { &B::json_number, "00", false, FAIL, 0, "two zeros" },
    { &B::json_number, "1.5.2", false, FAIL, 0, "a second dot" },
    { &B::json_number, "1.", false, FAIL, 0, "dot without digits on complete input" },
    { &B::json_number, "-0", false, SUCCESS, k_whole, "negative zero" },
    { &B::json_number, "0.5", false, SUCCESS, k_whole, "fraction" },
    { &B::json_number, "1E+10", false, SUCCESS, k_whole, "exponent" },
    { &B::json_number, "-", false, FAIL, 0, "lone minus, complete" },
    { &B::json_number, "-", true, NEED, 0, "lone minus, streaming" },
    { &B::json_number, "12", true, NEED, 0, "a streamed number always asks for more" },
    { &B::json, "tru", true, NEED, 0, "cut literal through the bool option" },
    { &B::json_string, "\"a\\'b\"", false, FAIL, 0, "escaped single quote in a double-quoted string" },
    { &B::single_quoted_string, "'a\\\"b'", false, FAIL, 0, "escaped double quote in a single-quoted string" },
    { &B::single_quoted_string, "'a\\'b'", false, SUCCESS, k_whole, "escaped own quote" },
    { &B::json_string, "\"tab\there\"", false, SUCCESS, k_whole, "raw control characters are accepted" },
    { &B::quoted_string, "'x'", false, SUCCESS, k_whole, "either quote" },
    { &B::python_value, "None", false, SUCCESS, k_whole, "python none" },
    { &B::python_bool, "true", false, FAIL, 0, "python bools are capitalised" },
    { &B::marker, "<|tool_call|>", false, SUCCESS, k_whole, "angle marker" },
    { &B::marker, "[TOOL_CALLS]", false, SUCCESS, k_whole, "square marker" },
    { &B::marker, "<abc", true, NEED, 0, "unclosed marker, streaming" },
    { &B::marker, "<abc", false, FAIL, 0, "unclosed marker, complete" },
};

TEST(peg_values, rules_on_complete_and_streamed_input) {
    for (const value_case & c : k_value_cases) {
        SCOPED_TRACE(std::string(c.why) + ": " + c.text);
        // The arena is built anew for each row, with the row's rule as its root, so no rule or
        // parser carries over from another row.
        const common_peg_arena   arena = common_build_peg_parser([&](B & p) { return (p.*c.rule)(); });
        // The flag decides what running out of text means: with it the parser may ask for more
        // input, without it the same text has to match or fail as it stands.
        common_peg_parse_context ctx(c.text, c.partial ? COMMON_PEG_PARSE_FLAG_PARTIAL : 0);
        const auto               r = arena.parse(ctx);
        // The types are compared by name so that a failing row prints readable words instead of
        // enum numbers.
        EXPECT_STREQ(common_peg_parse_result_type_name(r.type), common_peg_parse_result_type_name(c.type));
        if (c.type == SUCCESS) {
            EXPECT_EQ(r.end, c.end == k_whole ? c.text.size() : c.end);
        }
    }
}

TEST(peg_values, tree_of_a_json_value) {
    const common_peg_arena   arena = common_build_peg_parser([](B & p) { return p.json(); });
    const std::string        text  = "{\"a\": [1, 2.5e-3, true, null]}";
    common_peg_parse_context ctx(text);
    const auto               r = arena.parse(ctx);
    ASSERT_TRUE(r.success());
    ASSERT_EQ(r.nodes.size(), 1u);
    EXPECT_EQ(ctx.ast.get(r.nodes[0]).rule, "json-value");
    // A multiset, because the test counts how often each rule name occurs in the tree, and a plain
    // set would fold repeats into one.
    std::multiset<std::string> rules;
    ctx.ast.visit(r, [&](const common_peg_ast_node & n) { rules.insert(n.rule); });
    EXPECT_EQ(rules.count("json-object"), 1u);
    EXPECT_EQ(rules.count("json-array"), 1u);
    EXPECT_EQ(rules.count("json-string"), 1u) << "the key";
    // The four elements are 1, 2.5e-3, true and null. The key adds nothing here, as it is a
    // json-string with no json-value around it.
    EXPECT_EQ(rules.count("json-value"), 6u) << "the whole, the member value and four elements";
}

TEST(peg_values, streamed_object_after_a_comma) {
    const common_peg_arena   arena = common_build_peg_parser([](B & p) { return p.json(); });
    common_peg_parse_context ctx("{\"a\": 1, ", COMMON_PEG_PARSE_FLAG_PARTIAL);
    const auto               r = arena.parse(ctx);
    // Asking for more input is no failure: the result still carries the nodes built so far, and
    // the checks below walk that unfinished tree.
    ASSERT_TRUE(r.need_more_input());
    const auto & root = ctx.ast.get(r.nodes[0]);
    EXPECT_EQ(root.rule, "json-value");
    EXPECT_TRUE(root.is_partial);
    const auto   obj_id = ctx.ast.find_by_rule(root, "json-object", 1);
    // An assertion rather than an expectation, so the test stops here instead of using the invalid
    // id to fetch a node.
    ASSERT_NE(obj_id, COMMON_PEG_INVALID_AST_ID);
    const auto & obj = ctx.ast.get(obj_id);
    EXPECT_TRUE(obj.is_partial);
    // the complete member's key and value, then the member not yet begun: an empty partial key
    ASSERT_EQ(obj.children.size(), 3u);
    // Keys and values lie side by side in the children, not in a node per member, and the text of
    // a key node includes its quotes.
    EXPECT_EQ(ctx.ast.get(obj.children[0]).text, "\"a\"");
    // The number is complete even in streamed input because the comma after it shows that no digit
    // can follow. A bare "12" at the end of a stream would still ask for more.
    EXPECT_FALSE(ctx.ast.get(obj.children[1]).is_partial);
    EXPECT_EQ(ctx.ast.get(obj.children[2]).rule, "json-string");
    EXPECT_TRUE(ctx.ast.get(obj.children[2]).text.empty());
    EXPECT_TRUE(ctx.ast.get(obj.children[2]).is_partial);
}

TEST(peg_values, shared_rules_are_built_once) {
    common_peg_parser_builder b;
    const common_peg_parser   first  = b.json();
    // Taken after the first call, which creates the shared rules, so the second call can be
    // charged only with what it adds itself.
    const size_t              n      = b.arena.parsers.size();
    const common_peg_parser   second = b.json();
    EXPECT_NE(first.id, second.id);
    EXPECT_EQ(b.arena.parsers.size(), n + 1) << "only a new ref";
    // The json-number rule is already among these, since building json() brought it in, so asking
    // for a Python number must leave the count alone.
    const size_t n_rules = b.arena.rules.size();
    b.python_number();
    EXPECT_EQ(b.arena.rules.size(), n_rules) << "python numbers are the json-number rule";

    const common_peg_arena member = common_build_peg_parser([](B & p) { return p.json_member("name", p.json_string()); });
    // The same member parser has to take the colon with and without blanks around it, and has to
    // reach the end of the text both times.
    for (const std::string text : { "\"name\":\"x\"", "\"name\" : \"x\"" }) {
        common_peg_parse_context ctx(text);
        const auto               r = member.parse(ctx);
        EXPECT_TRUE(r.success()) << text;
        EXPECT_EQ(r.end, text.size());
    }
}

// Input nested far too deeply must end in an exception, not in a failed or partial result, and in
// both modes. The limit lies somewhere above the 100 levels parsed at the end and below the 100000
// that throw.
TEST(peg_values, deep_nesting_is_an_error) {
    const common_peg_arena arena = common_build_peg_parser([](B & p) { return p.json(); });
    for (const bool partial : { true, false }) {
        common_peg_parse_context ctx(std::string(100000, '['), partial ? COMMON_PEG_PARSE_FLAG_PARTIAL : 0);
        EXPECT_THROW(arena.parse(ctx), std::runtime_error);
    }
    const std::string        ok = std::string(100, '[') + std::string(100, ']');
    common_peg_parse_context ctx(ok);
    EXPECT_EQ(arena.parse(ctx).end, ok.size()) << "ordinary nesting still parses";
}

}  // namespace
