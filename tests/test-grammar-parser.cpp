// Grammar text parser: accepted shapes, exact error messages, printing, and hostile texts.

#include "fixtures/zarn-abort.h"
#include "vomba-grammar.h"

#include "zarn.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {


// Turns the parser's stream output into one string, so a test can compare the complete text,
// trailing blanks and line ends included.
std::string printed(vomba_grammar_parser & p) {
    std::ostringstream out;
    p.print(out);
    return out.str();
}

// One row of the message table. The error field also decides the expected outcome: an empty one
// means parse must return true, any other text must equal the parser's error exactly.
struct parse_case {
    std::string  error; // empty for accepted
    std::string  text;
    const char * why;
};

// Reported when the accumulated weight is too high although a single count may be fine. The table
// brackets both limits: {1999} is accepted, {2000} gets this message, and {2001} already stops at
// the plain count check with the message below.
const std::string k_rules_product =
    "number of rules that are going to be repeated multiplied by the new repetition exceeds sane defaults, please "
    "reduce the number of repetitions or rule complexity";
const std::string k_repetitions =
    "number of repetitions exceeds sane defaults, please reduce the number of repetitions";

// Each {0,1000} expands into a chain of 1000 optional helper rules, as {2,4} gives two helpers in
// rule_shapes_print. The two chains make the group heavy, so even the harmless looking ? after it
// must be refused: the weight counts names created inside the group, not just written repetitions.
std::string group_of_2001_names() {
    return "root ::= (a{0,1000} b{0,1000})?\na ::= \"a\"\nb ::= \"b\"\n";
}

TEST(grammar_parser, messages_table) {
    const std::string rp = k_rules_product;
    const std::string rep = k_repetitions;
    // Messages that contain "at" end with the unread rest of the text, so the rows also pin where
    // the parser stopped. For "x"{3; the number 3 has been read and the rest is the semicolon,
    // giving "expecting ',' at ;". Repetitions on the same item multiply: 10 * 10 * 10 = 1000 is
    // accepted, one more {10} makes 10000 and is refused.
    const std::vector<parse_case> cases = {
        { "", "   \n# only a comment\n\t\r\n", "blanks and comments only" },
        { "", "root ::=\n", "empty alternative" },
        { "", "root ::= \"x\"{1999}\n", "1999 repetitions" },
        { rp, "root ::= \"x\"{2000}\n", "2000: passes the count limit, fails the product" },
        { rep, "root ::= \"x\"{2001}\n", "2001 repetitions" },
        { rep, "root ::= \"x\"{0,2001}\n", "bounded maximum above the limit" },
        { "", "root ::= \"x\"{10}{10}{10}\n", "nested repetitions weigh 1000" },
        { rp, "root ::= \"x\"{10}{10}{10}{10}\n", "fourth repetition weighs 10000" },
        { "", "root ::= \"x\"*?+\n", "stacked operators" },
        { "expecting '<' at x\n", "root ::= !x\n", "negation without token" },
        { "expecting preceding item to */+/?/{ at \n", "root ::= * \n", "operator first" },
        { "expecting preceding item to */+/?/{ at ", "root ::= \"\"*", "after empty literal" },
        { "expecting preceding item to */+/?/{ at ", "root ::= []*", "after empty class" },
        { "expecting an int at ,3}", "root ::= \"x\"{,3}", "brace without minimum" },
        { "expecting ',' at ;", "root ::= \"x\"{3;", "brace bad separator" },
        { "expecting '}' at ;", "root ::= \"x\"{3,4;", "brace not closed" },
        { "unexpected end of input", "root ::= [a", "class not closed" },
        { "unexpected end of input", "root ::= \"a", "literal not closed" },
        { "unexpected end of input", "root ::= [a-", "range end missing" },
        { "expecting 2 hex chars at 1\"", "root ::= \"\\x1\"", "short hex escape" },
        { "unknown escape at \\q\"", "root ::= \"\\q\"", "unknown escape" },
        { "expecting ')' at ", "root ::= (\"a\"", "group not closed" },
        { "expecting ::= at _1 ::= \"a\"", "root_1 ::= \"a\"", "underscore is not a name char" },
        { "expecting name at | [c]\n", "root ::= [a] [b] # c\n  | [c]\n", "line break ends a rule" },
        { "", "root ::= [a] [b] |\n  [c]\n", "alternative continues after |" },
        { "", "root ::= ( [a]\n\n [b]\n)\n", "line breaks inside a group" },
        { "", "root ::= \"a\"\r\nx ::= \"b\"\ry ::= \"c\"\n", "CR LF, CR and LF end rules" },
        { "expecting newline or end at )", "root ::= \"a\")", "stray parenthesis" },
        { "Undefined rule identifier 'x'", "root ::= x\n", "reference beyond the table" },
        { "Undefined rule identifier 'x'", "root ::= x y\ny ::= \"y\"\n", "slot exists but empty" },
        { "", "root ::= <[42]> !<[7]>\n", "token ids need no vocabulary" },
        { "no vocab to parse token at <think>", "root ::= <think>", "token text needs a vocabulary" },
        { "expecting integer at ]>", "root ::= <[]>", "token id without digits" },
        { "expecting ']' at x>", "root ::= <[4x>", "token id not closed" },
        { "expecting '>' at ", "root ::= <[4]", "token reference not closed" },
        { rp, group_of_2001_names() , "group adding 2001 names weighs 2001" },
    };
    for (const parse_case & c : cases) {
        const std::string & want = c.error;
        SCOPED_TRACE(testing::Message() << c.why << ": " << c.text);
        // A new parser for each row keeps rules, names and the error of one text from leaking into
        // the next.
        vomba_grammar_parser p;
        // Has to exist before parse runs, and ends with the iteration, so the count below covers
        // the log lines of this text alone.
        log_capture          logs;
        const bool           ok = p.parse(c.text.c_str());
        EXPECT_EQ(ok, want.empty());
        EXPECT_EQ(p.error, want);
        if (!ok) {
            // A refused text must leave no half built rules behind for a caller to use, even when
            // earlier rules in it were fine.
            EXPECT_TRUE(p.rules.empty());
            EXPECT_EQ(logs.lines.size(), 1u);
        }
    }
}

// A maximum below the minimum used to wrap the count of optional copies around and run without end.
TEST(grammar_parser, repetition_max_below_min_is_refused) {
    vomba_grammar_parser p;
    log_capture          logs;
    // The number of optional copies is maximum minus minimum, so 3 - 5 has no meaning as an
    // unsigned count. The check happens after the closing brace has been read, which is why only
    // the newline remains in the message.
    EXPECT_FALSE(p.parse("root ::= \"x\"{5,3}\n"));
    EXPECT_EQ(p.error, "repetition maximum 3 is below minimum 5 at \n");
    EXPECT_TRUE(p.rules.empty());
}

// Deep nesting used to recurse once per parenthesis until the stack ran out.
TEST(grammar_parser, deep_nesting_is_refused) {
    // The parentheses balance, so depth is the only reason left to refuse this text.
    const std::string deep = "root ::= " + std::string(10000, '(') + "\"a\"" + std::string(10000, ')') + "\n";
    vomba_grammar_parser p;
    log_capture          logs;
    EXPECT_FALSE(p.parse(deep.c_str()));
    // rfind with position 0 is a "starts with" test. The message goes on with thousands of unread
    // parentheses, so only its beginning is compared and at most 80 characters are shown on
    // failure.
    EXPECT_EQ(p.error.rfind("groups nested deeper than 256 levels at (", 0), 0u) << p.error.substr(0, 80);

    // 200 levels stay under the limit of 256 and must still parse, so the limit cannot be lowered
    // below that without this test noticing.
    const std::string ok = "root ::= " + std::string(200, '(') + "\"a\"" + std::string(200, ')') + "\n";
    vomba_grammar_parser q;
    EXPECT_TRUE(q.parse(ok.c_str())) << q.error;
}

// A failure used to print the whole grammar text; the log line is now one bounded line.
TEST(grammar_parser, parse_failure_log_is_truncated) {
    // The first line is over 5000 characters long and a second rule follows, so the test can tell
    // cutting by length from cutting at the line end.
    const std::string text = "root ::= !x" + std::string(5000, 'y') + "\nmore ::= \"z\"\n";
    vomba_grammar_parser p;
    log_capture          logs;
    EXPECT_FALSE(p.parse(text.c_str()));
    // Must stop the test when it fails, because the next line indexes the first entry.
    ASSERT_EQ(logs.lines.size(), 1u);
    const std::string & line = logs.lines[0];
    EXPECT_EQ(line.rfind("parse: error parsing grammar: expecting '<' at xyyy", 0), 0u) << line;
    EXPECT_LT(line.size(), 400u);
    // Text from the second grammar line must not reach the log.
    EXPECT_EQ(line.find("more ::="), std::string::npos);
    EXPECT_EQ(line.back(), '\n');
    // The first newline found is also the last character, so the message is a single line.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
}

// Checks how operators are rewritten into plain rules. Star becomes a helper that takes the item
// and calls itself, or is empty; plus puts one item in front of such a helper. For {2,4} two items
// are written out, then root_2 takes one more and calls root_1, which takes the last one, each
// with an empty way out.
TEST(grammar_parser, rule_shapes_print) {
    struct shape_case {
        const char * text;
        const char * printed;
        const char * why;
    };
    // Helper names carry the next free symbol number, shared with ordinary names. In the nested
    // group row root is 0, the outer group 1, a is 2, the inner group 3, b is 4 and the star
    // helper 5, hence root_1, root_3 and root_5. Changing the order in which names are registered
    // changes this output.
    const shape_case cases[] = {
        { "root ::= [a-z] .\n", "root ::= [a-z.] \n", "range open before ., any char closed" },
        { "root ::= <[42]> !<[7]>\n", "root ::= <[42]> !<[7]> \n", "token references" },
        { "root ::= \"ab\" [^x\\]] [a-] \"\\u00e9\"\n", "root ::= [a] [b] [^x]] [a-] [<U+00E9>] \n",
          "literal, negated class, trailing dash, non-ASCII" },
        { "root ::= \"x\"{0}\n", "root ::= \n", "zero repetitions remove the item" },
        { "root ::= \"x\"*\n", "root ::= root_1 \nroot_1 ::= [x] root_1 | \n", "star" },
        { "root ::= \"x\"+\n", "root ::= [x] root_1 \nroot_1 ::= [x] root_1 | \n", "plus" },
        { "root ::= \"x\"?\n", "root ::= root_1 \nroot_1 ::= [x] | \n", "optional" },
        { "root ::= \"x\"{2,4}\n", "root ::= [x] [x] root_2 \nroot_1 ::= [x] | \nroot_2 ::= [x] root_1 | \n",
          "bounded range" },
        { "root ::= \"x\"{2,}\n", "root ::= [x] [x] root_1 \nroot_1 ::= [x] root_1 | \n", "open range" },
        { "root ::= (a (b)*)\na ::= \"a\"\nb ::= \"b\"\n",
          "root ::= root_1 \nroot_1 ::= a root_5 \na ::= [a] \nroot_3 ::= b \nb ::= [b] \nroot_5 ::= root_3 root_5 | \n",
          "nested groups named after the top-level rule" },
        { "root ::= \"a\"\nroot ::= \"b\"\n", "root ::= [b] \n", "second definition wins" },
    };
    for (const shape_case & c : cases) {
        SCOPED_TRACE(testing::Message() << c.why << ": " << c.text);
        vomba_grammar_parser p;
        ASSERT_TRUE(p.parse(c.text)) << p.error;
        EXPECT_EQ(printed(p), c.printed);
        const auto ptrs = p.c_rules();
        ASSERT_EQ(ptrs.size(), p.rules.size());
        for (size_t i = 0; i < ptrs.size(); i++) {
            // The pointers must lead into the parser's own rule storage, not to copies, so the
            // parser has to outlive whoever uses them and its rules must not be changed meanwhile.
            EXPECT_EQ(ptrs[i], p.rules[i].data());
        }
    }
}

// Token ids keep their low 32 bits (4294967297 -> 1).
TEST(grammar_parser, element_layout) {
    vomba_grammar_parser q;
    ASSERT_TRUE(q.parse("root ::= [^a-cx] | \"\xE2\x82\xAC\" | <[4294967297]>\n")) << q.error;
    // A class opens with CHAR or CHAR_NOT, a range adds its upper end right after the lower one,
    // and further members follow as CHAR_ALT. The three UTF-8 bytes E2 82 AC become one element:
    // 0x2000 + 0x80 + 0x2C = 0x20AC. ALT separates alternatives and one END closes the rule.
    const std::vector<std::pair<uint32_t, uint32_t>> want = {
        { VOMBA_GRETYPE_CHAR_NOT, 'a' }, { VOMBA_GRETYPE_CHAR_RNG_UPPER, 'c' }, { VOMBA_GRETYPE_CHAR_ALT, 'x' },
        { VOMBA_GRETYPE_ALT, 0 },        { VOMBA_GRETYPE_CHAR, 0x20AC },        { VOMBA_GRETYPE_ALT, 0 },
        { VOMBA_GRETYPE_TOKEN, 1 },      { VOMBA_GRETYPE_END, 0 },
    };
    ASSERT_EQ(q.rules.size(), 1u);
    ASSERT_EQ(q.rules[0].size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(q.rules[0][i].type, want[i].first) << i;
        EXPECT_EQ(q.rules[0][i].value, want[i].second) << i;
    }
}

TEST(grammar_parser, print_reports_malformed_rules) {
    struct print_case {
        // Filled in by hand, to give print element orders that the parser is not asked to produce.
        vomba_grammar_rule rule;
        const char *       message;
    };
    // The numbers at the end of a message are the rule index and, where there is one, the element
    // index. In the last row the stray range end is the second element of rule 0, hence 0,1.
    const print_case cases[] = {
        { {}, "malformed rule, does not end with VOMBA_GRETYPE_END: 0" },
        { { { VOMBA_GRETYPE_END, 0 }, { VOMBA_GRETYPE_END, 0 } }, "unexpected end of rule: 0,0" },
        { { { VOMBA_GRETYPE_CHAR_ALT, 'a' }, { VOMBA_GRETYPE_END, 0 } },
          "VOMBA_GRETYPE_CHAR_ALT without preceding char: 0,0" },
        { { { VOMBA_GRETYPE_ALT, 0 }, { VOMBA_GRETYPE_CHAR_RNG_UPPER, 'a' }, { VOMBA_GRETYPE_END, 0 } },
          "VOMBA_GRETYPE_CHAR_RNG_UPPER without preceding char: 0,1" },
    };
    for (const print_case & c : cases) {
        SCOPED_TRACE(c.message);
        vomba_grammar_parser p;
        // Names rule 0, so that print can look up a name for the rule it is about to write.
        p.symbol_ids["root"] = 0;
        p.rules.push_back(c.rule);
        // Capturing starts before print and ends when the text is fetched below. print returns
        // normally on a malformed rule and reports it on stderr, so that is where the message is
        // checked.
        testing::internal::CaptureStderr();
        std::ostringstream out;
        p.print(out);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  std::string("\nprint: error printing grammar: ") + c.message + "\n");
    }
}

} // namespace
