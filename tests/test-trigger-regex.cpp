// The bounded-time trigger matcher: the same matches and groups as the standard library's ECMAScript
// matcher on ordinary patterns, the constructs it refuses, and the patterns that make a backtracking
// matcher run for ever.

#include "vomba-trigger-regex.h"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// One pattern with the texts it is tried on. The why text goes only into the failure trace, so it
// can change freely, while pattern and texts feed both matchers.
struct oracle_case {
    const char * pattern;
    std::vector<std::string> texts;
    const char * why;
};

const oracle_case k_oracle[] = {
    { "abc", { "abc", "xxabcxx", "ab", "" }, "literal" },
    { "a|ab|abc", { "abc", "xab" }, "alternatives in priority order" },
    { "a*", { "", "aaa", "baaa" }, "empty match at the start" },
    { "a*?b", { "aaab", "b", "aa" }, "lazy star" },
    { "(a+)(b*)", { "aabbb", "bbaab", "xyz" }, "two groups" },
    { "(a|b)*c", { "ababc", "c", "abab" }, "group inside a loop keeps the last iteration" },
    { "[\\s\\S]*?(<tool_call>|\\{\"name\")[\\s\\S]*", { "hi <tool_call> x", "say {\"name\": 1}", "nothing" },
      "the lazy prefix of trigger words" },
    { "[\\s\\S]*?(<function=\\w+>)[\\s\\S]*", { "go <function=get_weather> now", "<function=>" },
      "word class inside the group" },
    { "^<tool>$", { "<tool>", " <tool>", "<tool> " }, "anchored whole text" },
    { "^a", { "ab", "ba" }, "anchor at the start only" },
    { "b$", { "ab", "ba" }, "anchor at the end only" },
    { "\\bfoo\\b", { "a foo b", "afoob", "foo" }, "word boundaries" },
    { "\\Boo\\B", { "foo", "xfoox" }, "not a word boundary" },
    { "[a-c]+", { "xxbcaq", "zzz" }, "range" },
    { "[^a-c]+", { "abxyzc", "abc" }, "negated range" },
    { "[]a]", { "]", "a" }, "empty class matches nothing" },
    { "[.]\\.", { "a..", "ab" }, "escaped and class dots" },
    { ".+", { "ab\ncd", "\r\n" }, "dot stops at line ends" },
    { "a{2,3}", { "a", "aa", "aaaa" }, "counted repetition" },
    { "a{2,}?", { "aaaa" }, "lazy open count" },
    { "(?:ab)+(c)?", { "ababc", "abab" }, "non-capturing group" },
    { "\\d+-\\D", { "12-x", "12-3" }, "digit classes" },
    { "\\x41\\u0042\\t", { "AB\t", "AB " }, "hex, unicode and tab escapes" },
};

// Flattens a search result into begin and end offsets, group 0 first, with -1, -1 for a group that
// took no part. For "(a|b)*c" on "c" this gives 0, 1, -1, -1. The matcher under test must fill its
// vector in the same layout, since the two are compared whole.
std::vector<std::ptrdiff_t> std_groups(const std::string & pattern, const std::string & text, bool & found) {
    const std::regex re(pattern);
    std::smatch      m;
    std::vector<std::ptrdiff_t> caps;
    found = std::regex_search(text, m, re);
    if (found) {
        for (size_t g = 0; g < m.size(); g++) {
            // An unmatched group must be written as -1 by hand, because the library reports its
            // position as the end of the text, which looks like a real empty match there.
            caps.push_back(m[g].matched ? m.position(g) : -1);
            caps.push_back(m[g].matched ? m.position(g) + m.length(g) : -1);
        }
    }
    return caps;
}

TEST(trigger_regex, agrees_with_the_standard_matcher) {
    for (const oracle_case & c : k_oracle) {
        // One compiled matcher serves all the texts of a pattern, so a run that left state behind
        // would show up as a wrong answer on a later text.
        const vomba_trigger_regex re(c.pattern);
        for (const std::string & text : c.texts) {
            SCOPED_TRACE(std::string(c.pattern) + " on '" + text + "': " + c.why);
            bool       want_found = false;
            const auto want       = std_groups(c.pattern, text, want_found);
            std::vector<std::ptrdiff_t> got;
            // With false the match may start and end anywhere, as in regex_search; with true, used
            // below, it must cover the whole text, as in regex_match.
            const bool found = re.run(text.data(), text.size(), false, got);
            ASSERT_EQ(found, want_found);
            // Groups are compared only after a match, so what a failed run leaves in the vector is
            // not pinned down here.
            if (found) {
                EXPECT_EQ(got, want);
            }
            const bool whole = std::regex_match(text, std::regex(c.pattern));
            EXPECT_EQ(re.run(text.data(), text.size(), true, got), whole);
        }
    }
}

// An iteration that matches nothing ends the loop without counting, so groups keep the last iteration that
// consumed text (the standard library's matcher records the empty one instead).
TEST(trigger_regex, empty_iterations_do_not_count) {
    // The caps are begin and end pairs. For "x(y?)+z" on "xyyz" the loop takes y at 1 to 2, then y
    // at 2 to 3, so group 1 ends as 2, 3 and the empty try before z leaves it alone.
    struct empty_case {
        const char *                pattern;
        const char *                text;
        std::vector<std::ptrdiff_t> caps;
        const char *                why;
    };
    const empty_case cases[] = {
        { "(a*)*b", "aaab", { 0, 4, 0, 3 }, "nested stars" },
        { "(a|)+b", "aab", { 0, 3, 1, 2 }, "loop over a possibly empty body" },
        { "x(y?)+z", "xyyz", { 0, 4, 2, 3 }, "optional body" },
        { "x(y?)+z", "xz", { 0, 2, 1, 1 }, "the one required iteration may be empty" },
    };
    for (const empty_case & c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<std::ptrdiff_t> got;
        // The matcher is a temporary that dies with this statement. That is fine for the check
        // below, because the groups are plain offsets in got.
        ASSERT_TRUE(vomba_trigger_regex(c.pattern).run(c.text, strlen(c.text), false, got));
        EXPECT_EQ(got, c.caps);
    }
}

TEST(trigger_regex, refuses_what_it_cannot_bound) {
    struct bad_case {
        std::string pattern;
        const char * message; // start of the error text
        const char * why;
    };
    // Counts are unrolled, so nesting multiplies them: 30 * 30 * 30 asks for 27000 copies of one
    // letter, far past 4096, though each count alone is small. The 300 opening groups are all
    // closed again, so only the depth can be refused, not the balance.
    const bad_case cases[] = {
        { "(a)\\1", "back-references are not supported", "back-reference" },
        { "a(?=b)", "look-around groups are not supported", "look-ahead" },
        { "a(?<=b)", "look-around groups are not supported", "look-behind" },
        { "a{2,1}", "repetition maximum 1 below minimum 2", "maximum below minimum" },
        { "a{99999}", "pattern needs more than 4096 matcher states", "unrolled repetition too large" },
        { "((a{30}){30}){30}", "pattern needs more than 4096 matcher states", "nested counts multiply" },
        { [] { std::string p; for (int i = 0; i < 300; i++) p += "(?:"; return p + std::string(300, ')'); }(),
          "groups nested deeper than 256 levels", "deep nesting" },
        { "(a)(a)(a)(a)(a)(a)(a)(a)(a)(a)(a)(a)(a)(a)(a)(a)(a)(a)(a)(a)(a)(a)(a)(a)(a)(a)(a)(a)(a)(a)(a)(a)",
          "more than 31 capture groups", "too many groups" },
        { "(ab", "unbalanced parenthesis", "open group" },
        { "ab)", "unbalanced parenthesis", "stray close" },
        { "*a", "nothing to repeat", "quantifier first" },
        { "a**", "nothing to repeat", "quantifier twice" },
        { "[ab", "unterminated character class", "open class" },
        { "[z-a]", "character range out of order", "reversed range" },
        { "a\\", "pattern ends in an escape", "trailing backslash" },
        { "\\q", "unknown escape \\q", "unknown letter escape" },
    };
    for (const bad_case & c : cases) {
        SCOPED_TRACE(c.why);
        // The refusal must come from the constructor as a std::runtime_error; an exception of an
        // unrelated type is not caught here and fails the test.
        try {
            vomba_trigger_regex re(c.pattern);
            ADD_FAILURE() << "compiled";
        } catch (const std::runtime_error & err) {
            // Searching backwards from position 0 can only match at position 0, so this tests for
            // a prefix and leaves the rest of the error text free to carry details.
            EXPECT_EQ(std::string(err.what()).rfind(c.message, 0), 0u) << err.what();
        }
    }
}

// Patterns that take exponential time in a backtracking matcher finish in one pass here.
TEST(trigger_regex, catastrophic_patterns_run_in_one_pass) {
    // No pattern below can match a text of a's alone, so a backtracking matcher would have to try
    // every split before giving up; for "(a|a)*b" that is two choices at each of 1024 letters. No
    // clock is read: lost linear time shows as a test that does not finish.
    const std::string as(1024, 'a');
    for (const char * pattern : { "(a*)*b", "(((a*)*)*)*b", "(a|a)*b", "(a|aa)+$x", "(x+x+)+y" }) {
        SCOPED_TRACE(pattern);
        const vomba_trigger_regex  re(pattern);
        std::vector<std::ptrdiff_t> caps;
        EXPECT_FALSE(re.run(as.data(), as.size(), false, caps));
        EXPECT_FALSE(re.run(as.data(), as.size(), true, caps));
    }
}

} // namespace
