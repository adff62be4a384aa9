// ZBNF emission from parser arenas: exact rule texts, delimiter automata, lazy roots, and random arenas
// whose every accepted text the emitted grammar accepts in the engine's matcher.

#include "json-schema-to-grammar.h"
#include "peg-fixture.h"
#include "peg-parser.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <sstream>
#include <string>

namespace {

using B = common_peg_parser_builder;

// Runs the arena's rules through the grammar builder and returns the finished grammar as text.
// With lazy set, the root is made from the trigger rules instead of the arena's own root.
std::string grammar_of(const common_peg_arena & arena, bool lazy = false) {
    return common_build_grammar([&](const common_grammar_builder & b) { arena.build_grammar(b, lazy); });
}

// An arena whose root is p, with `pad` unused parsers first so that p gets a chosen id.
template <typename F> common_peg_arena arena_with(F && make, int pad = 0) {
    B b;
    // Parser ids are handed out in order and appear in rule names. With pad 5 the epsilons take
    // ids 0 to 4, so an until made next gets id 5 and its rule is called until-5.
    for (int i = 0; i < pad; i++) {
        b.epsilon();
    }

    b.set_root(make(b));
    return b.build();
}

TEST(peg_zbnf, delimiter_automata) {
    const auto until = zbnf_rules_of(grammar_of(arena_with([](B & b) { return b.until("ab"); }, 5)));
    EXPECT_EQ(until.at("root"), "until-5");
    // One rule per automaton state. The leading empty option lets the text stop in any state that
    // has not completed the delimiter.
    EXPECT_EQ(until.at("until-5"), "| [a] until-5-01 | [^a] until-5");
    // This is the state after an a. Another a stays here, as it may begin the delimiter itself,
    // and other characters go back to the start. A b would complete "ab", so it is left out of the
    // negated class and has no option of its own.
    EXPECT_EQ(until.at("until-5-01"), "| [a] until-5-01 | [^ab] until-5");
    EXPECT_EQ(until.count("until-5-02"), 0u) << "accepting states get no rule";

    const auto ac = zbnf_rules_of(grammar_of(arena_with([](B & b) { return b.ac(b.any(), "ab"); }, 6)));
    EXPECT_EQ(ac.at("root"), "ac-7");
    EXPECT_EQ(ac.at("ac-7"), "[a] ac-7-01 | [^a] ac-7");
    // The mirror image of until: there is no empty option, so the text has to go on until the
    // delimiter is complete, and [b] ends it. The child b.any() leaves no trace in these rules.
    EXPECT_EQ(ac.at("ac-7-01"), "[b] | [a] ac-7-01 | [^ab] ac-7");

    const auto shared = zbnf_rules_of(grammar_of(arena_with([](B & b) { return b.until_one_of({ "ab", "ac" }); })));
    // Both delimiters share the state after a, so b and c are both shut out here. The two
    // accepting states, 02 and 03, get no rules.
    EXPECT_EQ(shared.at("until-0-01"), "| [a] until-0-01 | [^abc] until-0");
    EXPECT_EQ(shared.count("until-0-02") + shared.count("until-0-03"), 0u);

    const auto none = zbnf_rules_of(grammar_of(arena_with([](B & b) { return b.until_one_of({}); })));
    // With no delimiter nothing can stop the text, so no automaton is written and any text is
    // allowed.
    EXPECT_EQ(none.at("root"), ".*");
    EXPECT_EQ(none.size(), 2u) << "root and space only";

    const auto empty = zbnf_rules_of(grammar_of(arena_with([](B & b) { return b.until(""); })));
    // An empty delimiter is complete before the first character, which leaves the empty text as
    // the only option.
    EXPECT_EQ(empty.at("until-0"), "|");
    EXPECT_EQ(empty.size(), 3u);

    const auto classes = zbnf_rules_of(grammar_of(
        arena_with([](B & b) { return b.until_one_of({ "\t", "-", "\xC3\xA9", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80" }); })));
    // Each delimiter is a single code point, so all of them complete straight from the start state
    // and share one negated class. Tab and dash are escaped, and the others are written with two,
    // four or eight hex digits according to their size.
    EXPECT_EQ(classes.at("until-0"), "| [^\\t\\-\\xE9\\u4E2D\\U0001F600] until-0");

    const auto many = zbnf_rules_of(grammar_of(arena_with([](B & b) { return b.until("abcdefghijkl"); })));
    EXPECT_EQ(many.count("until-0-09"), 1u);
    // The twelve letters give rules for states 0 to 11. State 11, with eleven letters seen, is the
    // last one that does not accept.
    EXPECT_EQ(many.count("until-0-11"), 1u) << "two-digit states have no leading zero";
}

struct suffix_case {
    int32_t      min_count;
    // A value of -1 means there is no upper limit.
    int32_t      max_count;
    const char * suffix;
};

const suffix_case k_suffix_cases[] = {
    { 0, 1, "?" }, { 0, -1, "*" }, { 1, -1, "+" }, { 2, -1, "{2,}" },
    { 1, 1, "" },  { 3, 3, "{3}" }, { 0, 0, "{0}" }, { 2, 5, "{2,5}" },
};

// rules x and y for the parsers that refer to them
common_peg_parser with_xy(B & b, const std::function<common_peg_parser()> & make) {
    b.rule("x", b.literal("1"));
    b.rule("y", b.literal("2"));
    // Runs after both rules are in place, and the parser it returns becomes the root.
    return make();
}

TEST(peg_zbnf, repetition_suffixes) {
    for (const suffix_case & c : k_suffix_cases) {
        SCOPED_TRACE(testing::Message() << c.min_count << "," << c.max_count);
        EXPECT_EQ(zbnf_rules_of(grammar_of(arena_with([&](B & b) { return with_xy(b, [&] { return b.repeat(b.ref("x"), c.min_count, c.max_count); }); })))
                      .at("root"),
                  std::string("x") + c.suffix);
        EXPECT_EQ(zbnf_rules_of(grammar_of(arena_with([&](B & b) { return b.chars("[a-z]", c.min_count, c.max_count); })))
                      .at("root"),
                  std::string("[a-z]") + c.suffix);
    }
    // The suffix binds to one item only, so a sequence needs parentheses for the star to cover
    // both x and y.
    EXPECT_EQ(zbnf_rules_of(grammar_of(arena_with([](B & b) { return with_xy(b, [&] { return b.zero_or_more(b.ref("x") + b.ref("y")); }); }))).at("root"),
              "(x y)*");
}

struct shape_case {
    std::function<common_peg_parser(B &)> make;
    const char *                          body;
    const char *                          why;
};

// Parentheses appear where a choice sits inside a sequence, since "|" binds more loosely. A tag
// writes nothing itself but keeps the parentheses of a tagged choice, even where the grammar would
// read the same without them. Text given to zbnf gets none: "x a | b" reads as "x a" or "b", so a
// caller who wants the whole choice after x must bring the parentheses along. Empty parts vanish
// from a sequence but stay as an option in a choice, where dropping them would make x mandatory.
const shape_case k_shape_cases[] = {
    { [](B & b) { return b.ref("x") + b.ref("y") + (b.ref("z") | b.ref("w")); }, "x y (z | w)", "choice in a sequence" },
    { [](B & b) { return (b.ref("x") + b.ref("y")) | b.ref("z"); }, "x y | z", "sequence in a choice" },
    { [](B & b) { return b.ref("x") | b.tag("t", b.ref("y") | b.ref("z")); }, "x | (y | z)", "tag looked through" },
    { [](B & b) { return b.ref("x") + b.tag("t", b.ref("y") | b.ref("z")); }, "x (y | z)", "tagged choice" },
    { [](B & b) { return b.ref("x") + b.zbnf(b.any(), "a | b"); }, "x a | b", "zbnf text written bare" },
    { [](B & b) { return b.lookahead(b.ref("x")) + b.start() + b.end() + b.epsilon(); }, "", "all empty" },
    { [](B & b) { return b.ref("x") | b.epsilon(); }, "x | ", "an empty option stays" },
    { [](B & b) { return b.literal("a\"b\n") + b.any() + b.space(); }, "\"a\\\"b\\n\" . space", "literal, any, space" },
    { [](B & b) { return b.string_content('"'); },
      "( [^\"\\\\] | \"\\\\\" ( [\"\\\\/ bfnrt] | \"u\" [0-9a-fA-F]{4} ) )*", "string body" },
    { [](B & b) { return b.schema(b.ref("x"), "s", nlohmann::ordered_json::parse(R"({"type":["null","string"]})"), true); },
      "x", "raw string schema is transparent" },
    { [](B & b) { return b.schema(b.ref("x"), "s", nlohmann::ordered_json::parse(R"({"enum":["a"]})"), true); }, "x",
      "raw enum schema is transparent" },
    { [](B & b) { return b.schema(b.ref("x"), "s", nlohmann::ordered_json::parse(R"({"type":["null","integer"]})"), true); },
      "s", "raw integer schema goes through the converter" },
    { [](B & b) { return b.schema(b.ref("x"), "s", nlohmann::ordered_json::parse(R"({"type":"string"})"), false); },
      "string", "schema without raw goes through the converter" },
};

TEST(peg_zbnf, rule_text_shapes) {
    for (const shape_case & c : k_shape_cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(zbnf_rules_of(grammar_of(arena_with([&](B & b) {
                               // All four rules are defined for each row, whether or not it refers
                               // to them. Only the body of root is compared, so the spare ones do
                               // no harm.
                               b.rule("x", b.literal("1"));
                               b.rule("y", b.literal("2"));
                               b.rule("z", b.literal("3"));
                               b.rule("w", b.literal("4"));
                               return c.make(b);
                           })))
                      .at("root"),
                  c.body);
    }
}

TEST(peg_zbnf, reachable_rules_and_lazy_roots) {
    const common_peg_arena arena = arena_with([](B & b) {
        b.rule("unused", b.literal("u"));
        // The final true marks a trigger rule. The reference to inner comes before inner is
        // defined, so rules may be defined in any order, and the blank in the name turns into a
        // dash in the grammar.
        b.rule("b call", b.literal("<b>") + b.ref("inner"), true);
        b.rule("a-call", b.literal("<a>"), true);
        b.rule("inner", b.literal("i"));
        b.rule("only-under-zbnf", b.literal("z"));
        // The zbnf text replaces what its child would write, yet it names a rule, so the child
        // must still be searched for references or that name would have no definition.
        return b.rule("answer", b.ref("inner") + b.zbnf(b.ref("only-under-zbnf"), "only-under-zbnf"));
    });
    const auto normal = zbnf_rules_of(grammar_of(arena));
    EXPECT_EQ(normal.at("root"), "answer");
    EXPECT_EQ(normal.at("answer"), "inner only-under-zbnf");
    EXPECT_EQ(normal.count("inner"), 1u);
    EXPECT_EQ(normal.count("only-under-zbnf"), 1u) << "rules below a zbnf parser are still written";
    EXPECT_EQ(normal.count("unused"), 0u);
    // Being a trigger does not bring a rule into the normal grammar. It has to be reachable from
    // the root like the others.
    EXPECT_EQ(normal.count("a-call"), 0u);

    const auto lazy = zbnf_rules_of(grammar_of(arena, true));
    // The options stand in name order here, although "b call" was defined first.
    EXPECT_EQ(lazy.at("root"), "a-call | b-call");
    EXPECT_EQ(lazy.count("inner"), 1u);
    // The lazy grammar is gathered from the triggers alone: inner comes in through "b call", while
    // the arena's own root is left out.
    EXPECT_EQ(lazy.count("answer"), 0u);

    const common_peg_arena no_triggers = arena_with([](B & b) { return b.rule("r", b.literal("x")); });
    // Without trigger rules the lazy root has no options and its body is empty, but building it
    // raises no error.
    EXPECT_EQ(zbnf_rules_of(grammar_of(no_triggers, true)).at("root"), "");

    B b;
    b.rule("r", b.literal("x"));
    const common_peg_arena rootless = b.build();
    int                    added    = 0;
    EXPECT_THROW(common_build_grammar([&](const common_grammar_builder & gb) {
                     // The builder arrives as const, so a copy gets the counting add_rule, which
                     // passes each rule on to the original. The count has to stay at zero, which
                     // shows that an arena without a root is refused before any rule is written.
                     common_grammar_builder counting = gb;
                     counting.add_rule = [&](const std::string & n, const std::string & body) {
                         added++;
                         return gb.add_rule(n, body);
                     };
                     rootless.build_grammar(counting);
                 }),
                 std::out_of_range);
    EXPECT_EQ(added, 0);
}

// ---------------------------------------------------------------------------------------------------------------
// random arenas: the grammar accepts every text the parser accepts

struct random_arena {
    std::mt19937              rng;
    B                         b;
    std::vector<std::string>  rule_names;

    // The seed fixes the sequence of the engine, but the standard leaves the algorithm of
    // uniform_int_distribution open, so the same seed can give another arena under a different
    // standard library.
    explicit random_arena(uint32_t seed) : rng(seed) {}

    // Returns 0 to n - 1, so n must be at least 1.
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }

    std::string word() {
        std::string w;
        for (int i = 0, n = 1 + pick(2); i < n; i++) {
            w += "abc"[pick(3)];
        }
        return w;
    }

    // nullable: whether the parser made can match the empty text, so repetitions get non-empty children
    common_peg_parser make(int depth, bool & nullable) {
        // At depth 0 only the leaf kinds 0 to 3 can be drawn, which is what ends the recursion.
        const int kind = depth <= 0 ? pick(4) : pick(14);
        switch (kind) {
            case 0:
                nullable = false;
                return b.literal(word());
            case 1:
                nullable = false;
                return b.chars(pick(2) ? "[a-b]" : "[^a]", 1, 1 + pick(3));
            case 2:
                nullable = false;
                return b.any();
            case 3:
                if (!rule_names.empty()) {
                    // Calling a parser possibly empty when it is not costs only some variety. The
                    // opposite mistake would let an empty match into a repetition.
                    nullable = true; // not tracked across rules; treat as possibly empty
                    return b.ref(rule_names[pick((int) rule_names.size())]);
                }
                nullable = false;
                return b.literal("a");
            case 4:
            case 5:
                {
                    std::vector<common_peg_parser> parts;
                    // A sequence can be empty only if all its parts can, so this starts true and
                    // is narrowed. The choice below starts false and is widened, as one empty
                    // option is enough.
                    nullable = true;
                    for (int i = 0, n = 2 + pick(2); i < n; i++) {
                        bool cn = false;
                        parts.push_back(make(depth - 1, cn));
                        nullable = nullable && cn;
                    }
                    return b.sequence(parts);
                }
            case 6:
            case 7:
                {
                    std::vector<common_peg_parser> parts;
                    nullable = false;
                    for (int i = 0, n = 2 + pick(2); i < n; i++) {
                        bool cn = false;
                        parts.push_back(make(depth - 1, cn));
                        nullable = nullable || cn;
                    }
                    return b.choice(parts);
                }
            case 8:
                {
                    bool              cn    = false;
                    common_peg_parser child = make(depth - 1, cn);
                    // A child that may match nothing is made optional instead of repeated, because
                    // a repetition of it could go round without consuming any text.
                    if (cn) {
                        nullable = true;
                        return b.optional(child);
                    }
                    const int min = pick(2);
                    nullable      = min == 0;
                    // The upper bound is either open or 0 to 2 above min, so it can equal min and
                    // can even be zero.
                    return b.repeat(child, min, pick(2) ? -1 : min + pick(3));
                }
            case 9:
                nullable = true;
                return b.until(word());
            case 10:
                {
                    const std::string d = word();
                    nullable            = false;
                    // The child reads up to and including the first d, which is the same text the
                    // delimiter automaton describes in the grammar.
                    return b.ac(b.until(d) + d, d);
                }
            case 11:
                {
                    bool cn = false;
                    auto p  = b.tag("t", make(depth - 1, cn));
                    nullable = cn;
                    return pick(2) ? b.atomic(p) : p;
                }
            case 12:
                nullable = false;
                return b.string_content('c') + "c";
            default:
                {
                    bool cn = false;
                    auto p  = make(depth - 1, cn);
                    nullable = cn;
                    // The lookahead consumes nothing, so whether the whole can be empty depends on
                    // p alone.
                    return b.negative_lookahead(b.literal("cc")) + p;
                }
        }
    }

    common_peg_arena build() {
        for (int i = 0, n = pick(3); i < n; i++) {
            bool              cn   = false;
            const std::string name = "r" + std::to_string(i);
            b.rule(name, make(2, cn));
            // The name is added only after its rule is made, so a rule can refer to earlier rules
            // but not to itself or later ones. That keeps the arenas free of recursion.
            rule_names.push_back(name);
        }
        bool nullable = false;
        b.set_root(make(3, nullable));
        return b.build();
    }
};

// The comparison runs one way: each text the parser takes whole must be accepted by the grammar,
// while a text that only the grammar accepts goes unnoticed. That leaves the grammar free to be
// looser than the parser.
TEST(peg_zbnf, random_arenas_grammar_accepts_what_the_parser_accepts) {
    int n_checked = 0;
    for (uint32_t seed = 1; seed <= 150; seed++) {
        random_arena           gen(seed);
        const common_peg_arena arena   = gen.build();
        const std::string      grammar = grammar_of(arena);
        ASSERT_TRUE(zbnf_parses(grammar)) << "seed " << seed << "\n" << grammar << arena.dump(arena.root);
        // The texts have a generator of their own, so a change in how many draws building an arena
        // takes does not alter the texts tried for a seed.
        std::mt19937 rng(seed * 7919u);
        for (int t = 0; t < 300; t++) {
            std::string text;
            for (int i = 0, n = (int) (rng() % 8); i < n; i++) {
                text += "abc"[rng() % 3];
            }
            common_peg_parse_context ctx(text);
            const auto               r = arena.parse(ctx);
            // A parser may succeed on a mere prefix, such as "a" out of "ab". That says nothing
            // about the whole text, so it is skipped.
            if (!r.success() || r.end != text.size()) {
                continue;
            }
            n_checked++;
            ASSERT_TRUE(zbnf_accepts(grammar, text))
                << "seed " << seed << " text '" << text << "'\n" << grammar << arena.dump(arena.root);
        }
    }
    // Guards against an empty success: of the 45000 texts tried, 150 seeds with 300 each, more
    // than 500 must have reached the comparison.
    EXPECT_GT(n_checked, 500) << "enough accepted texts to make the comparison meaningful";
}

}  // namespace
