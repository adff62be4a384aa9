// PEG builder and parse execution: flattening, class texts, rules and refs, per-kind results on complete
// and streamed input, parse-tree nodes and searches, and the nesting and step budgets.

#include "peg-parser.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using builder_fn = std::function<common_peg_parser(common_peg_parser_builder &)>;

// The context, and with it the parse tree, is gone when this returns, so callers may use the
// result's type, start and end but must not look up its node ids.
common_peg_parse_result run(const common_peg_arena & arena, const std::string & text, bool partial) {
    common_peg_parse_context ctx(text, partial ? COMMON_PEG_PARSE_FLAG_PARTIAL : 0);
    return arena.parse(ctx);
}

// One grammar applied to one text, either as complete input or as a prefix of which more may
// follow.
struct exec_case {
    const char *                 why;
    builder_fn                   build;
    std::string                  text;
    bool                         partial;
    common_peg_parse_result_type type;
    // Byte offset at which the parse stopped, checked for failures too: a literal that does not
    // match reports 0, while "a" followed by an end parser on "ab" fails at 1, after the part that
    // matched.
    size_t                       end;
};

const exec_case k_exec_cases[] = {
    { "literal cut short, streaming", [](auto & p) { return p.literal("</think>"); }, "</th", true,
      COMMON_PEG_PARSE_RESULT_NEED_MORE_INPUT, 4 },
    { "literal cut short, complete", [](auto & p) { return p.literal("</think>"); }, "</th", false,
      COMMON_PEG_PARSE_RESULT_FAIL, 0 },
    { "literal mismatch", [](auto & p) { return p.literal("abc"); }, "abx", true, COMMON_PEG_PARSE_RESULT_FAIL, 0 },
    { "empty literal", [](auto & p) { return p.literal(""); }, "", false, COMMON_PEG_PARSE_RESULT_SUCCESS, 0 },
    { "until before a delimiter prefix, streaming", [](auto & p) { return p.until("</think>"); }, "abc</th", true,
      COMMON_PEG_PARSE_RESULT_SUCCESS, 3 },
    { "until before a delimiter prefix, complete", [](auto & p) { return p.until("</think>"); }, "abc</th", false,
      COMMON_PEG_PARSE_RESULT_SUCCESS, 3 },
    { "until at the end, streaming", [](auto & p) { return p.until("</think>"); }, "abc", true,
      COMMON_PEG_PARSE_RESULT_NEED_MORE_INPUT, 3 },
    { "until at the end, complete", [](auto & p) { return p.until("</think>"); }, "abc", false,
      COMMON_PEG_PARSE_RESULT_SUCCESS, 3 },
    { "one_or_more on nothing, streaming", [](auto & p) { return p.one_or_more(p.literal("a")); }, "", true,
      COMMON_PEG_PARSE_RESULT_NEED_MORE_INPUT, 0 },
    { "one_or_more on nothing, complete", [](auto & p) { return p.one_or_more(p.literal("a")); }, "", false,
      COMMON_PEG_PARSE_RESULT_FAIL, 0 },
    { "one_or_more stops at the end without a further try", [](auto & p) { return p.one_or_more(p.literal("a")); },
      "aa", true, COMMON_PEG_PARSE_RESULT_SUCCESS, 2 },
    { "choice: the first option's need-more-input wins", [](auto & p) { return p.literal("abc") | "a"; }, "ab",
      true, COMMON_PEG_PARSE_RESULT_NEED_MORE_INPUT, 2 },
    { "choice: complete input takes the second option", [](auto & p) { return p.literal("abc") | "a"; }, "ab",
      false, COMMON_PEG_PARSE_RESULT_SUCCESS, 1 },
    { "string body ends in a backslash", [](auto & p) { return p.string_content('"'); }, "ab\\", true,
      COMMON_PEG_PARSE_RESULT_NEED_MORE_INPUT, 3 },
    { "string body cut inside \\u escape", [](auto & p) { return p.string_content('"'); }, "a\\u00", true,
      COMMON_PEG_PARSE_RESULT_NEED_MORE_INPUT, 5 },
    { "string body with a bad escape", [](auto & p) { return p.string_content('"'); }, "a\\q\"", true,
      COMMON_PEG_PARSE_RESULT_FAIL, 0 },
    { "string body stops before the quote", [](auto & p) { return p.string_content('"'); }, "a\\n\\u00e9b\"x",
      false, COMMON_PEG_PARSE_RESULT_SUCCESS, 10 },
    { "space does not take a no-break space", [](auto & p) { return p.space(); }, "\xC2\xA0", false,
      COMMON_PEG_PARSE_RESULT_SUCCESS, 0 },
    { "space takes C white space", [](auto & p) { return p.space(); }, " \t\n\v\f\rx", false,
      COMMON_PEG_PARSE_RESULT_SUCCESS, 6 },
    { "zero_or_more of an optional stops after an empty match",
      [](auto & p) { return p.zero_or_more(p.optional(p.literal("x"))); }, "abc", false,
      COMMON_PEG_PARSE_RESULT_SUCCESS, 0 },
    { "end parser at the end of a streamed prefix", [](auto & p) { return p.literal("ab") + p.end(); }, "ab", true,
      COMMON_PEG_PARSE_RESULT_SUCCESS, 2 },
    { "end parser before the end", [](auto & p) { return p.literal("a") + p.end(); }, "ab", true,
      COMMON_PEG_PARSE_RESULT_FAIL, 1 },
    { "start parser", [](auto & p) { return p.start() + "a"; }, "a", false, COMMON_PEG_PARSE_RESULT_SUCCESS, 1 },
    { "any on a cut multi-byte letter, streaming", [](auto & p) { return p.any(); }, "\xC3", true,
      COMMON_PEG_PARSE_RESULT_NEED_MORE_INPUT, 0 },
    { "any on an invalid byte", [](auto & p) { return p.any(); }, "\xFF", true, COMMON_PEG_PARSE_RESULT_FAIL, 0 },
    { "chars with a count", [](auto & p) { return p.chars("[0-9]", 2, 3); }, "12345", false,
      COMMON_PEG_PARSE_RESULT_SUCCESS, 3 },
    { "chars short of the minimum at the end, streaming", [](auto & p) { return p.chars("[0-9]", 2, 3); }, "1", true,
      COMMON_PEG_PARSE_RESULT_NEED_MORE_INPUT, 1 },
    { "chars short of the minimum before another letter", [](auto & p) { return p.chars("[0-9]", 2, 3); }, "1a",
      true, COMMON_PEG_PARSE_RESULT_FAIL, 1 },
    { "negated chars on a code point above 127", [](auto & p) { return p.chars("[^a]", 1, -1); }, "\xC3\xA9" "ba",
      false, COMMON_PEG_PARSE_RESULT_SUCCESS, 3 },
    { "not turns success into failure", [](auto & p) { return p.negative_lookahead(p.literal("a")) + "b"; }, "b",
      false, COMMON_PEG_PARSE_RESULT_SUCCESS, 1 },
    { "and consumes nothing", [](auto & p) { return p.lookahead(p.literal("a")); }, "a", false,
      COMMON_PEG_PARSE_RESULT_SUCCESS, 0 },
    { "not keeps need-more-input", [](auto & p) { return p.negative_lookahead(p.literal("ab")); }, "a", true,
      COMMON_PEG_PARSE_RESULT_NEED_MORE_INPUT, 0 },
};

TEST(peg_exec, kinds_on_complete_and_streamed_input) {
    for (const exec_case & c : k_exec_cases) {
        SCOPED_TRACE(c.why);
        const common_peg_arena        arena = common_build_peg_parser(c.build);
        const common_peg_parse_result r     = run(arena, c.text, c.partial);
        // Names are compared instead of enum values so that a failure prints words, not numbers.
        EXPECT_STREQ(common_peg_parse_result_type_name(r.type), common_peg_parse_result_type_name(c.type));
        EXPECT_EQ(r.end, c.end);
        EXPECT_EQ(r.start, 0u);
    }
}

TEST(peg_exec, result_type_names) {
    EXPECT_STREQ(common_peg_parse_result_type_name(COMMON_PEG_PARSE_RESULT_FAIL), "fail");
    EXPECT_STREQ(common_peg_parse_result_type_name(COMMON_PEG_PARSE_RESULT_SUCCESS), "success");
    EXPECT_STREQ(common_peg_parse_result_type_name(COMMON_PEG_PARSE_RESULT_NEED_MORE_INPUT), "need_more_input");
    // A value outside the enum must still give a string, since callers such as tree_of put the
    // name straight into text.
    EXPECT_STREQ(common_peg_parse_result_type_name(static_cast<common_peg_parse_result_type>(7)), "unknown");
}

TEST(peg_builder, flattening_and_operators) {
    common_peg_parser_builder b;
    common_peg_parser         a  = b.literal("a");
    common_peg_parser         bc = b.sequence({ b.literal("b"), b.literal("c") });
    common_peg_parser         s  = b.sequence({ a, bc });
    // The reference points into the builder's parser list, which later builder calls extend, so it
    // is read at once and not kept.
    const auto &              seq = std::get<common_peg_sequence_parser>(b.arena.parsers[s.id]);
    // The inner sequence is dissolved into the outer one: a, b and c become three direct children
    // instead of a and a nested pair.
    EXPECT_EQ(seq.children.size(), 3u);

    // The rule wraps the same sequence that was flattened above, but what comes back is a ref to
    // it. Flattening must not look through the ref, or the rule would lose its own node and its
    // name.
    common_peg_parser r    = b.rule("r", bc);
    common_peg_parser kept = b.sequence({ a, r });
    EXPECT_EQ(std::get<common_peg_sequence_parser>(b.arena.parsers[kept.id]).children.size(), 2u)
        << "a rule's ref is one child";

    // The count taken here is also the id of the next parser made, which is how the space parser
    // is found below.
    const size_t      before = b.arena.parsers.size();
    common_peg_parser sp     = a << bc;
    EXPECT_EQ(b.arena.parsers.size(), before + 2) << "a space parser, then the sequence";
    EXPECT_TRUE(std::holds_alternative<common_peg_space_parser>(b.arena.parsers[before]));
    EXPECT_EQ(std::get<common_peg_sequence_parser>(b.arena.parsers[sp.id]).children.size(), 4u)
        << "a, space and the flattened b c";

    common_peg_parser acc = a;
    acc += b.literal("x");
    // The compound operators make a new parser and point the handle at it. The handle a, from
    // which acc was copied, keeps its old id and meaning.
    EXPECT_NE(acc.id, a.id);
    acc |= b.literal("y");
    EXPECT_TRUE(std::holds_alternative<common_peg_choice_parser>(b.arena.parsers[acc.id]));

    // The explicit length 5 keeps the NUL and the bytes after it in the std::string, so the cut to
    // "ab" happens in the operator and not when the argument is made.
    common_peg_parser left = std::string("ab\0cd", 5) + a;
    const auto & lit = std::get<common_peg_literal_parser>(
        b.arena.parsers[std::get<common_peg_sequence_parser>(b.arena.parsers[left.id]).children[0]]);
    EXPECT_EQ(lit.literal, "ab") << "a text on the left is used up to its first NUL";

    // Child ids are looked up while the sequence is being built, so a bad id fails here and not
    // later during a parse.
    EXPECT_THROW(b.sequence(std::vector<common_peg_parser_id>{ 99999 }), std::out_of_range);
    EXPECT_THROW(b.ac(a, std::vector<std::string>{}), std::runtime_error);
    try {
        b.ac(a, std::vector<std::string>{});
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "ac parser requires at least one delimiter");
    }
}

// A class text and the ranges it must be read into, in the order they are written. A single value
// is a range whose start and end are equal.
struct class_case {
    std::string                        text;
    bool                               negated;
    std::vector<common_peg_char_range> ranges;
    const char *                       why;
};

// The texts are C strings, so "[\\q]" is the class [\q]. An escaped é gives the one value 0xE9,
// while é typed directly gives its two bytes as two separate ranges, so the two spellings are not
// interchangeable. \x needs two hex digits: in \x4g the second is g, so x, 4 and g all become
// plain members. An escaped bracket does not close the class.
const class_case k_class_cases[] = {
    { "[a-zA-Z_]", false, { { 'a', 'z' }, { 'A', 'Z' }, { '_', '_' } }, "ranges and a single value" },
    { "[^\"\\\\]", true, { { '"', '"' }, { '\\', '\\' } }, "negated, escaped backslash" },
    { "[]", false, {}, "empty class" },
    { "[^]", true, {}, "empty negated class" },
    { "[\\u00e9]", false, { { 0xE9, 0xE9 } }, "\\u escape" },
    { "[\xC3\xA9]", false, { { 0xC3, 0xC3 }, { 0xA9, 0xA9 } }, "UTF-8 written directly gives its bytes" },
    { "[a-]", false, { { 'a', 'a' }, { '-', '-' } }, "a trailing dash is a member" },
    { "[\\q]", false, { { 'q', 'q' } }, "escape without meaning" },
    { "[\\x4g]", false, { { 'x', 'x' }, { '4', '4' }, { 'g', 'g' } }, "\\x with a non-hex digit is the letter x" },
    { "[\\n\\]\\U0001F600]", false, { { 10, 10 }, { ']', ']' }, { 0x1F600, 0x1F600 } }, "line feed, bracket, \\U" },
};

TEST(peg_builder, class_texts) {
    for (const class_case & c : k_class_cases) {
        SCOPED_TRACE(c.why);
        common_peg_parser_builder b;
        const auto & p = std::get<common_peg_chars_parser>(b.arena.parsers[b.chars(c.text).id]);
        EXPECT_EQ(p.pattern, c.text);
        EXPECT_EQ(p.negated, c.negated);
        // Asserted because the loop below indexes both lists by the expected size.
        ASSERT_EQ(p.ranges.size(), c.ranges.size());
        for (size_t i = 0; i < c.ranges.size(); i++) {
            EXPECT_EQ(p.ranges[i].start, c.ranges[i].start);
            EXPECT_EQ(p.ranges[i].end, c.ranges[i].end);
        }
    }
}

TEST(peg_builder, rules_and_refs) {
    {
        common_peg_parser_builder b;
        b.rule("my rule", b.literal("x"));
        EXPECT_EQ(b.arena.rules.count("my-rule"), 1u);
        b.rule("a  b!", b.literal("y"));
        // The two spaces become one dash and the exclamation mark another, so a run of unusable
        // characters shrinks to a single dash. Names that differ only in such characters therefore
        // end up as the same rule.
        EXPECT_EQ(b.arena.rules.count("a-b-"), 1u);
        // Only the rule's name is cleaned, not the name in the ref. The rule is stored as
        // "my-rule", so this ref to "my rule" finds nothing, and the error appears in build, where
        // refs are resolved.
        b.set_root(b.ref("my rule"));
        try {
            b.build();
            ADD_FAILURE() << "build must throw";
        } catch (const std::runtime_error & e) {
            EXPECT_STREQ(e.what(), "Rule not found: my rule");
        }
    }
    {
        common_peg_parser_builder b;
        int               runs  = 0;
        // The callback form builds the body only when the name is new. The counter shows whether
        // it ran, since both calls hand back a usable parser.
        common_peg_parser first = b.rule("x", [&]() {
            runs++;
            return b.literal("x");
        });
        common_peg_parser again = b.rule("x", [&]() {
            runs++;
            return b.literal("y");
        });
        EXPECT_EQ(runs, 1) << "a registered name does not run the callback";
        // Each call makes its own ref parser, so the ids differ even though both lead to the same
        // rule.
        EXPECT_NE(first.id, again.id);
    }
    {
        // a rule that refers to itself: nested "(" ... ")" or "x"
        common_peg_parser_builder b;
        // The body can mention "nest" before the rule is complete because a ref is only a name at
        // this point. Without the callback there would be no way to write the body inside its own
        // definition.
        common_peg_parser         nest = b.rule("nest", [&]() { return (b.literal("(") + b.ref("nest") + ")") | "x"; });
        b.set_root(nest);
        const common_peg_arena arena    = b.build();
        const auto             rule_id  = arena.get_rule("nest");
        const auto &           rule     = std::get<common_peg_rule_parser>(arena.parsers[rule_id]);
        const auto &           choice   = std::get<common_peg_choice_parser>(arena.parsers[rule.child]);
        // The first option is the flattened sequence of "(", the ref and ")", so the self
        // reference sits at index 1.
        const auto &           seq      = std::get<common_peg_sequence_parser>(arena.parsers[choice.children[0]]);
        EXPECT_EQ(seq.children[1], rule_id) << "the self reference points at the real rule parser";
        // The root was set to the ref that rule returned, and build must replace it just like the
        // refs among the children.
        EXPECT_EQ(arena.root, rule_id);
        EXPECT_TRUE(run(arena, "((x))", false).success());
        EXPECT_EQ(run(arena, "((x))", false).end, 5u);
        // The parsers go over to the returned arena, so handles made earlier no longer name
        // anything in this builder.
        EXPECT_TRUE(b.arena.parsers.empty()) << "build leaves the builder empty";
    }
    {
        common_peg_parser_builder b;
        b.literal("a");
        // Building without a root is allowed and leaves the id invalid; the error is put off until
        // something is parsed.
        const common_peg_arena arena = b.build();
        EXPECT_EQ(arena.root, COMMON_PEG_INVALID_PARSER_ID);
        common_peg_parse_context ctx("a");
        try {
            arena.parse(ctx);
            ADD_FAILURE() << "parse must throw";
        } catch (const std::runtime_error & e) {
            EXPECT_STREQ(e.what(), "No root parser set");
        }
    }
}

TEST(peg_exec, nodes_and_tree) {
    // a rule that matches, then a failing literal: no nodes in the result, but the node stays in the tree
    const common_peg_arena arena =
        common_build_peg_parser([](auto & p) { return p.rule("word", p.literal("ab")) + p.literal("!"); });
    // The rule takes "ab" and makes its node before "!" meets "?" and the sequence fails. The
    // result's node list is thus the only guide to what was accepted; walking all of the tree's
    // nodes would include abandoned ones.
    common_peg_parse_context ctx("ab?");
    const auto               r = arena.parse(ctx);
    EXPECT_TRUE(r.fail());
    EXPECT_TRUE(r.nodes.empty());
    ASSERT_EQ(ctx.ast.nodes.size(), 1u);
    EXPECT_EQ(ctx.ast.dump(), "NODE 0 (rule word) ['ab']\n");

    // atomic around a cut tag drops its nodes; without atomic the tag's node is partial
    const common_peg_arena tagged = common_build_peg_parser([](auto & p) { return p.tag("t", p.literal("abc")); });
    common_peg_parse_context c1("ab", COMMON_PEG_PARSE_FLAG_PARTIAL);
    const auto               r1 = tagged.parse(c1);
    // Asserted because the checks below read the first node.
    ASSERT_EQ(r1.nodes.size(), 1u);
    EXPECT_TRUE(c1.ast.get(r1.nodes[0]).is_partial);
    EXPECT_EQ(c1.ast.get(r1.nodes[0]).text, "ab");

    const common_peg_arena atomic =
        common_build_peg_parser([](auto & p) { return p.atomic(p.tag("t", p.literal("abc"))); });
    // Same text and mode as above, so the missing node can only come from the atomic wrapper. A
    // caller that must not see half-finished pieces relies on this.
    common_peg_parse_context c2("ab", COMMON_PEG_PARSE_FLAG_PARTIAL);
    const auto               r2 = atomic.parse(c2);
    EXPECT_TRUE(r2.need_more_input());
    EXPECT_TRUE(r2.nodes.empty());

    // searches look below the node only, as deep as allowed
    const common_peg_arena deep = common_build_peg_parser(
        [](auto & p) { return p.tag("outer", p.tag("middle", p.tag("inner", p.literal("x")))); });
    common_peg_parse_context c3("x");
    const auto               r3    = deep.parse(c3);
    const auto &             outer = c3.ast.get(r3.nodes[0]);
    // The middle node is one level below outer and inner is two, so a depth of 1 misses the inner
    // node and 2 finds it.
    EXPECT_EQ(c3.ast.find_by_tag(outer, "inner", 1), COMMON_PEG_INVALID_AST_ID);
    EXPECT_NE(c3.ast.find_by_tag(outer, "inner", 2), COMMON_PEG_INVALID_AST_ID);
    EXPECT_EQ(c3.ast.find_by_tag(outer, "outer", 5), COMMON_PEG_INVALID_AST_ID) << "the node itself is not tested";
    std::vector<std::string> order;
    // The visit names a parent before its children, which is the reverse of the order in which the
    // nodes were made.
    c3.ast.visit(r3, [&](const common_peg_ast_node & n) { order.push_back(n.tag); });
    EXPECT_EQ(order, (std::vector<std::string>{ "outer", "middle", "inner" }));
    // A node gets its id when its parser finishes, so the innermost is 0 and the outermost 2. The
    // dump lists every node in id order, each with its subtree, which is why inner appears three
    // times.
    EXPECT_EQ(c3.ast.dump(),
              "NODE 0 (tag inner) ['x']\n"
              "NODE 1 (tag middle) ['x']\n"
              "  NODE 0 (tag inner) ['x']\n"
              "NODE 2 (tag outer) ['x']\n"
              "  NODE 1 (tag middle) ['x']\n"
              "    NODE 0 (tag inner) ['x']\n");
}

TEST(peg_exec, trace_lines) {
    const common_peg_arena arena = common_build_peg_parser(
        [](auto & p) { return p.one_or_more(p.tag("t", p.literal("a\tb") | p.literal("c"))) + p.end(); });
    // "a\tb" covers bytes 0 to 3, so the second round starts at 3 with "c". The tab lets the test
    // check that the trace shows it as \t and keeps each entry on one line.
    common_peg_parse_context ctx("a\tbc", COMMON_PEG_PARSE_FLAG_TRACE);
    // Everything written to stderr is held back from here until the captured text is fetched, so
    // only the parse stands between the two calls.
    testing::internal::CaptureStderr();
    const auto r = arena.parse(ctx);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(r.success());
    // These are substring searches, so the leading spaces state the least indentation, not the
    // exact amount.
    EXPECT_NE(err.find("  REPEAT start at 0 'a\\tbc' (min=1, max=-1)\n"), std::string::npos) << err;
    EXPECT_NE(err.find("    CHOICE start at 3 'c' (2 options)\n"), std::string::npos) << err;
    EXPECT_NE(err.find("    TAG: t\n"), std::string::npos) << err;
    // At the end of the input the repetition stops with two matches and does not try a third.
    EXPECT_NE(err.find("  REPEAT: at end of input, count=2\n"), std::string::npos) << err;
    EXPECT_NE(err.find("REPEAT -> SUCCESS (count=2, nodes=2)\n"), std::string::npos) << err;
    EXPECT_EQ(ctx.parse_depth, 0);
}

// A deeply nested text or arena and a badly backtracking grammar end with an error, not a crash or a hang.
TEST(peg_exec, budgets_end_runaway_parses) {
    const common_peg_arena nest = common_build_peg_parser([](auto & p) {
        return p.rule("nest", [&]() { return (p.literal("[") + p.ref("nest") + "]") | "x"; });
    });
    // Each bracket goes one level deeper into the parser, so without a limit this text would use
    // up the call stack. The 100 levels below must still pass, which keeps the limit from being
    // set too low for ordinary text.
    EXPECT_THROW(run(nest, std::string(100000, '['), true), std::runtime_error);
    EXPECT_TRUE(run(nest, std::string(100, '[') + "x" + std::string(100, ']'), false).success());

    // a choice of two identical branches at every level doubles the work per level
    const common_peg_arena blowup = common_build_peg_parser([](auto & p) {
        return p.rule("b", [&]() {
            // Both long branches share this prefix. The first parses it, fails on "!", and then
            // the second parses it all again before failing on "?". The plain "a" lets the inner
            // rule succeed, so the level above gets as far as its own two failures; 60 letters
            // would take about 2^60 steps.
            common_peg_parser again = p.literal("a") + p.ref("b");
            return p.choice({ p.sequence({ again, p.literal("!") }), p.sequence({ again, p.literal("?") }),
                              p.literal("a") });
        });
    });
    // The dot matches neither "!" nor "?", so no level gets to finish early.
    common_peg_parse_context ctx(std::string(60, 'a') + ".");
    try {
        blowup.parse(ctx);
        ADD_FAILURE() << "the step budget must end the parse";
    } catch (const std::runtime_error & e) {
        EXPECT_NE(std::string(e.what()).find("budget"), std::string::npos) << e.what();
    }
    // An error leaves from deep inside the recursion, so the count has to be lowered on the way
    // out of every level. Otherwise a context used again after an error would start with part of
    // its depth already spent.
    EXPECT_EQ(ctx.depth, 0u) << "the nesting count unwinds with the error";
}

// The matched tree of a result, every node with its rule or tag, span, partial mark and text.
std::string tree_of(const common_peg_ast_arena & ast, const common_peg_parse_result & r) {
    std::string out = std::string(common_peg_parse_result_type_name(r.type)) + " " + std::to_string(r.start) + "-" +
                      std::to_string(r.end) + "\n";
    // A std::function is used because the lambda calls itself for the children.
    std::function<void(common_peg_ast_id, int)> node = [&](common_peg_ast_id id, int depth) {
        const common_peg_ast_node & n = ast.get(id);
        // Node ids are left out on purpose: a resumed context and a fresh one may number their
        // nodes differently and must still compare equal when shape, spans and text agree.
        out += std::string(static_cast<size_t>(depth) * 2, ' ') + n.rule + "|" + n.tag + " " + std::to_string(n.start) +
               "-" + std::to_string(n.end) + (n.is_partial ? " partial '" : " '") + std::string(n.text) + "'\n";
        for (const common_peg_ast_id c : n.children) {
            node(c, depth + 1);
        }
    };
    // The walk starts from the result's nodes, not from everything in the tree, so nodes of
    // abandoned attempts do not count as differences.
    for (const common_peg_ast_id id : r.nodes) {
        node(id, 1);
    }
    return out;
}

// The tree of a fresh parse, or the error it throws.
std::string fresh_tree(const common_peg_arena & arena, const std::string & text, common_peg_parse_flags flags,
                       size_t max_depth) {
    try {
        common_peg_parse_context ctx(text, flags);
        // Has to be the same limit as on the resumed side, or the two would report the depth error
        // after different prefixes.
        ctx.max_depth = max_depth;
        const auto               r = arena.parse(ctx);
        // The tree is turned into text while the context that owns the nodes is still alive.
        return tree_of(ctx.ast, r);
    } catch (const std::exception & e) {
        // Trees begin with a result type name, so the "error: " prefix keeps an error from being
        // taken for a tree, and lets errors be compared like any other outcome.
        return std::string("error: ") + e.what();
    }
}

// The text is cut at every byte, so what matters in a case is the prefixes it passes through as
// much as the whole.
struct resume_case {
    const char * why;
    builder_fn   build;
    std::string  text;
    bool         partial_only = false; // complete input would run the budget out on every prefix
    bool         sweeps       = false; // streamed byte by byte, the dropped nodes outweigh the kept ones
};

// n words, 20 to a line: each piece makes the open line's node again with all its words
std::string words(size_t n) {
    std::string out;
    for (size_t i = 0; i < n; i++) {
        // The line break replaces the space after every twentieth word. With n = 150 this gives
        // seven full lines and ten words on an eighth that stays open.
        out += "w" + std::to_string(i % 97) + (i % 20 == 19 ? "\n" : " ");
    }
    return out;
}

// Each case ends some prefix at a point where an earlier answer has to be taken back or extended,
// since that is where a resumed parse could keep something it should drop. In "abcd" the prefix
// "ab" succeeds with tag t, but once c arrives the end parser fails and tag u must take over.
const resume_case k_resume_cases[] = {
    { "content until a marker, then a call with a JSON string and an escape",
      [](auto & p) {
          return p.tag("content", p.until("<call>")) +
                 p.optional(p.literal("<call>") + p.space() + "\"" + p.tag("arg", p.string_content('"')) + "\"" +
                            p.space() + "</call>") +
                 p.end();
      },
      "Let me look. <ca and so on <call> \"a\\n\\u00e9 b \xC3\xA9\" </call>" },
    { "a repetition of tagged words and spaces, long enough to sweep the dropped nodes",
      [](auto & p) {
          return p.zero_or_more(p.tag("line", p.one_or_more(p.tag("w", p.chars("[a-z0-9]", 1, -1)) | " ") + "\n")) +
                 p.end();
      },
      words(150), false, true },
    { "choices that need more input before they settle, and lookaheads",
      [](auto & p) {
          // A lone "<" fits both "<a>" and "<b>", so the choice cannot settle until the next byte.
          // The count of 4 splits "zzzzz" into items of four and one, and while streaming, an item
          // at the end has to grow with new letters instead of being followed by another.
          const auto item = p.rule("item", p.choice({ p.literal("<a>") + p.until("</a>") + "</a>",
                                                      p.negative_lookahead(p.literal("<")) + p.chars("[^<]", 1, 4),
                                                      p.literal("<b>") }));
          return p.one_or_more(item) + p.end();
      },
      "xy<a>one</a>zzzzz<b><a>t\xE2\x82\xAC</a></a" },
    { "a quoted string that fails at the end of complete input, where the next option takes the rest",
      [](auto & p) {
          // As complete input, every prefix lacks the closing quote, so tag q fails and tag r
          // takes it all. The last byte turns the outcome round to q, and the nodes of r must
          // vanish.
          return p.tag("q", p.literal("\"") + p.string_content('"') + "\"") | p.tag("r", p.zero_or_more(p.any()));
      },
      "\"ab\\\"c\\u00e9\"" },
    { "an end parser that succeeds on every prefix until more text arrives",
      [](auto & p) { return p.tag("t", p.literal("ab") + p.end()) | p.tag("u", p.literal("abc")); }, "abcd" },
    { "nesting up to the depth limit",
      [](auto & p) { return p.rule("nest", [&]() { return (p.literal("[") + p.ref("nest") + "]") | "x"; }); },
      std::string(60, '[') + "x" + std::string(60, ']') },
    { "a badly backtracking grammar over its step budget once the last byte arrives",
      [](auto & p) {
          // While only letters have arrived in streaming mode, the first branch asks for more
          // input and the choice stops there, so the work stays small. The dot turns that into a
          // failure, and the backtracking through 40 levels starts all at once.
          return p.rule("b", [&]() {
              common_peg_parser again = p.literal("a") + p.ref("b");
              return p.choice({ p.sequence({ again, p.literal("!") }), p.sequence({ again, p.literal("?") }),
                                p.literal("a") });
          });
      },
      std::string(40, 'a') + ".", true },
};

// low enough for the nesting case to pass it on its way down (four applications per level)
constexpr size_t k_max_depth = 200;

// A resumable context fed a text piece by piece gives, after every piece, the tree (or the error) of a fresh
// parse of the text so far.
TEST(peg_exec, resumed_parses_equal_fresh_parses) {
    for (const resume_case & c : k_resume_cases) {
        const common_peg_arena arena = common_build_peg_parser(c.build);
        // With no flag set, each prefix is parsed as complete input although more is appended
        // later. Results that relied on the end of the text must then be thrown away, not carried
        // over.
        for (const common_peg_parse_flags flags : { COMMON_PEG_PARSE_FLAG_PARTIAL, common_peg_parse_flags(0) }) {
            if (c.partial_only && flags == 0) {
                continue;
            }
            // Entry n is the outcome for the first n bytes, so the empty text and the whole text
            // both need a place. The list is made once and serves all three piece sizes.
            std::vector<std::string> fresh(c.text.size() + 1);
            for (size_t n = 0; n <= c.text.size(); n++) {
                fresh[n] = fresh_tree(arena, c.text.substr(0, n), flags, k_max_depth);
            }
            // Single bytes stop inside every escape and multi-byte letter, 3 shifts the cuts and
            // skips some prefixes, and 64 hands over the shorter texts in one piece.
            for (const size_t step : { 1, 3, 64 }) {
                SCOPED_TRACE(testing::Message() << c.why << ", flags " << flags << ", pieces of " << step);
                // The third argument makes the context resumable. It lives across all pieces,
                // since what it keeps from one parse to the next is the thing under test.
                common_peg_parse_context ctx("", flags, true);
                ctx.max_depth = k_max_depth;
                // The first round parses the empty text. The minimum trims the last piece: 10
                // bytes in steps of 3 give 0, 3, 6, 9 and 10. There is no loop condition because
                // the exit has to come after the full text was compared.
                for (size_t n = 0;; n = std::min(n + step, c.text.size())) {
                    // Only the bytes the context does not have yet are appended, counted from its
                    // own input size; in the first round that is an empty piece.
                    ctx.append(std::string_view(c.text).substr(ctx.input.size(), n - ctx.input.size()));
                    std::string got;
                    try {
                        // The same context is parsed again even if the previous piece ended in an
                        // error, so a throw must leave it fit for more input.
                        got = tree_of(ctx.ast, arena.parse(ctx));
                    } catch (const std::exception & e) {
                        got = std::string("error: ") + e.what();
                    }
                    // Stops at the first difference, since later pieces build on the same context
                    // and would only repeat the failure.
                    ASSERT_EQ(got, fresh[n]) << "after " << n << " bytes";
                    if (n == c.text.size()) {
                        break;
                    }
                }
                if (c.sweeps && step == 1 && flags == COMMON_PEG_PARSE_FLAG_PARTIAL) {
                    // A nonzero count is taken as the sign that dropped nodes were swept. Without
                    // this check the case could pass while the sweep, the part it is there to
                    // exercise, never took place.
                    EXPECT_GT(ctx.n_live, 0u) << "no sweep ran";
                }
            }
        }
    }
}

}  // namespace
