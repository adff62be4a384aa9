// The arena's JSON form: exact text, round trips, every reader error, hostile documents (bad ids, cycles,
// deep chains) refused quickly and without changing the arena, and the one-line description.

#include "peg-parser.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>

namespace {

using json = nlohmann::json;

// Gives the text of whatever load throws, or an empty string when the document is accepted, so
// callers compare with "" to ask whether it loaded. Each call uses a fresh arena, so nothing
// carries over from one document to the next.
std::string load_error(const std::string & text) {
    common_peg_arena arena;
    try {
        arena.load(text);
    } catch (const std::exception & e) {
        return e.what();
    }
    return "";
}

TEST(peg_json, empty_arena_text) {
    const common_peg_arena empty;
    const std::string      text = empty.save();
    // An unset root is written as the plain number 2^64-1, which ties this exact text to 64-bit
    // ids. The reader must let that one value through although it names no parser, or an empty
    // arena could not be loaded back.
    EXPECT_EQ(text, "{\"parsers\":[],\"root\":18446744073709551615,\"rules\":{}}");
    common_peg_arena loaded;
    loaded.load(text);
    EXPECT_TRUE(loaded.parsers.empty());
    EXPECT_EQ(loaded.root, COMMON_PEG_INVALID_PARSER_ID);
}

TEST(peg_json, round_trip_is_byte_identical) {
    const common_peg_arena arena = common_build_peg_parser([](common_peg_parser_builder & p) {
        // The + operator binds tighter than |, so this is one choice whose options are the tag,
        // schema, ac, zbnf, atomic and repeat parsers and the last bracketed sequence. The mix
        // puts many parser kinds through both writer and reader; a new kind belongs here too.
        return p.tag("call", p.literal("<tool>") + p.json() + p.until_one_of({ "</tool>", "\xE2\x9C\x93" })) |
               p.schema(p.python_value(), "args", nlohmann::ordered_json::parse(R"({"type":"object","a":1})"), true) |
               p.ac(p.chars("[^<]", 0, -1), "<end>") | p.zbnf(p.any(), "[a-z]+") |
               p.atomic(p.rule("trig", p.marker(), true)) | p.repeat(p.string_content('\''), 2, 5) |
               (p.lookahead(p.start()) + p.negative_lookahead(p.end()) + p.epsilon() + p.space());
    });
    const std::string first = arena.save();
    common_peg_arena  loaded;
    loaded.load(first);
    // Comparing the second text with the first catches a lost member, a changed id or a different
    // order in one check, without comparing the parser structs one by one.
    EXPECT_EQ(loaded.save(), first);
    EXPECT_NE(first.find("{\"child\":"), std::string::npos);
    EXPECT_NE(first.find("\xE2\x9C\x93"), std::string::npos) << "non-ASCII text is written as it is";
    // The schema was given as an ordered document with "type" before "a"; the saved text has "a"
    // first. Sorting makes the text depend on the content only, not on the order in which members
    // were written.
    EXPECT_NE(first.find(R"("schema":{"a":1,"type":"object"})"), std::string::npos) << "schema members sorted";

    // the loaded arena parses like the original
    for (const std::string text : { "<tool>{\"a\":[1]}</tool>", "<end>", "''''", "xy" }) {
        // A context holds the input and nodes of its own parse, so each arena gets a separate one.
        common_peg_parse_context c1(text, COMMON_PEG_PARSE_FLAG_PARTIAL);
        common_peg_parse_context c2(text, COMMON_PEG_PARSE_FLAG_PARTIAL);
        const auto               r1 = arena.parse(c1);
        const auto               r2 = loaded.parse(c2);
        EXPECT_EQ(r1.type, r2.type) << text;
        EXPECT_EQ(r1.end, r2.end) << text;
    }

    // There is no kind of its own for zero_or_more: it is stored as a repetition with minimum 0
    // and maximum -1, where -1 stands for no upper bound. The literal is made first and gets id 0,
    // hence "child":0.
    const common_peg_arena rep = common_build_peg_parser([](auto & p) { return p.zero_or_more(p.literal("a")); });
    EXPECT_NE(rep.save().find("{\"child\":0,\"max_count\":-1,\"min_count\":0,\"type\":\"repetition\"}"),
              std::string::npos);
}

// The byte 0xFF cannot occur in UTF-8. The builder takes the literal as it is, and the error comes
// only when the JSON library writes the string out.
TEST(peg_json, save_refuses_invalid_utf8) {
    const common_peg_arena arena = common_build_peg_parser([](auto & p) { return p.literal("a\xFF"); });
    EXPECT_THROW(arena.save(), nlohmann::json::type_error);
}

TEST(peg_json, string_delimiter) {
    const common_peg_arena arena = common_build_peg_parser([](auto & p) { return p.string_content('"'); });
    EXPECT_NE(arena.save().find("\"delimiter\":\"\\\"\""), std::string::npos);
    common_peg_arena loaded;
    // The parser holds a single char while the document holds a string, so the reader has to
    // narrow it: 'xyz gives the quote alone. An empty string has no first byte and is refused, as
    // the error table checks.
    loaded.load(R"({"parsers":[{"type":"string","delimiter":"'xyz"}],"root":0,"rules":{}})");
    EXPECT_EQ(std::get<common_peg_string_parser>(loaded.parsers[0]).delimiter, '\'') << "the first byte is kept";
}

// One document that load must refuse. The message is compared in full, so rewording a reader error
// means changing it here as well.
struct error_case {
    std::string text;
    std::string message; // empty: the JSON library's own error
    const char * why;
};

// Pastes its arguments in as raw JSON text without quoting or checking them. The parsers argument
// is the inside of the array, so comma-separated objects get the ids 0, 1, 2 in the order written.
std::string doc(const std::string & parsers, const std::string & root = "0", const std::string & rules = "{}") {
    return "{\"parsers\":[" + parsers + "],\"root\":" + root + ",\"rules\":" + rules + "}";
}

// Several entries give child 0, which is the parser itself, yet expect a missing-member message:
// members have to be checked before cycles. For the id checks, three parsers have ids 0 to 2, so 3
// is the first id out of range. In the longer cycle, parser 0 is a sequence holding 1, and 1 is a
// tag holding 0.
const error_case k_error_cases[] = {
    { "[]", "JSON missing or invalid 'parsers' array", "not an object" },
    { "{\"parsers\":{},\"rules\":{},\"root\":0}", "JSON missing or invalid 'parsers' array", "parsers not an array" },
    { "{\"parsers\":[],\"root\":0}", "JSON missing or invalid 'rules' object", "no rules" },
    { "{\"parsers\":[],\"rules\":{}}", "JSON missing 'root' field", "no root" },
    { doc(R"({"type":"foo"})"), "Unknown parser type: foo", "unknown kind" },
    { doc(R"({"literal":"a"})"), "Parser variant JSON missing or invalid 'type' field", "no type" },
    { doc(R"({"type":3})"), "Parser variant JSON missing or invalid 'type' field", "numeric type" },
    { doc(R"({"type":"literal"})"), "literal parser missing or invalid 'literal' field", "literal" },
    { doc(R"({"type":"sequence","children":3})"), "sequence parser missing or invalid 'children' field", "sequence" },
    { doc(R"({"type":"choice"})"), "choice parser missing or invalid 'children' field", "choice" },
    { doc(R"({"type":"repetition","child":0})"), "repetition parser missing required fields", "repetition" },
    { doc(R"({"type":"and"})"), "and parser missing 'child' field", "and" },
    { doc(R"({"type":"not"})"), "not parser missing 'child' field", "not" },
    { doc(R"({"type":"chars","pattern":"[a]","ranges":[],"negated":false,"min_count":1})"),
      "chars parser missing required fields", "chars" },
    { doc(R"({"type":"chars","pattern":"[a]","ranges":[{"start":1}],"negated":false,"min_count":1,"max_count":1})"),
      "char_range missing 'start' or 'end' field", "range" },
    { doc(R"({"type":"chars","pattern":"[a]","ranges":5,"negated":false,"min_count":1,"max_count":1})"),
      "char_range missing 'start' or 'end' field", "scalar ranges" },
    { doc(R"({"type":"string"})"), "string parser missing delimiter field.", "string" },
    { doc(R"({"type":"string","delimiter":""})"), "string parser delimiter is empty.", "empty delimiter" },
    { doc(R"({"type":"until","delimiters":"x"})"), "until parser missing or invalid 'delimiters' field", "until" },
    { doc(R"({"type":"schema","child":0})"), "schema parser missing required fields", "schema" },
    { doc(R"({"type":"rule","name":"a"})"), "rule parser missing required fields", "rule" },
    { doc(R"({"type":"ref","name":1})"), "ref parser missing or invalid 'name' field", "ref" },
    { doc(R"({"type":"tag","child":0})"), "tag parser missing required fields", "tag" },
    { doc(R"({"type":"zbnf","child":0})"), "zbnf parser missing required fields", "zbnf" },
    { doc(R"({"type":"ac","child":0,"delimiters":[]})"),
      "ac parser requires 'child' and a non-empty 'delimiters' array", "ac without delimiters" },
    { doc(R"({"type":"any"},{"type":"any"},{"type":"any"})", "0", R"({"r":3})"),
      "Rule 'r' references invalid parser ID: 3", "rule id out of range" },
    { doc(R"({"type":"any"},{"type":"any"},{"type":"any"})", "3"), "Root references invalid parser ID: 3",
      "root out of range" },
    { doc(R"({"type":"atomic","child":"x"})"), "", "a child that is a string" },
    { doc(R"({"type":"any"})") + " // comment", "", "comment" },
    { doc(R"({"type":"any"})") + "x", "", "trailing garbage" },
    { doc(R"({"type":"atomic","child":5})"), "Parser 0 references invalid parser ID: 5", "child id out of range" },
    { doc(R"({"type":"sequence","children":[1]},{"type":"tag","tag":"t","child":0})"),
      "Parser 0 is part of a cycle that passes through no rule parser", "cycle without a rule" },
    { doc(R"({"type":"atomic","child":0})"), "Parser 0 is part of a cycle that passes through no rule parser",
      "self cycle" },
};

TEST(peg_json, reader_errors_leave_the_arena_unchanged) {
    const common_peg_arena original = common_build_peg_parser([](auto & p) { return p.literal("keep"); });
    const std::string      saved    = original.save();
    for (const error_case & c : k_error_cases) {
        SCOPED_TRACE(c.why);
        // Every case starts from its own copy, so damage done by one document cannot hide or cause
        // a failure in the next.
        common_peg_arena arena = original;
        bool             threw = false;
        try {
            arena.load(c.text);
        } catch (const nlohmann::json::exception &) {
            // The library's exceptions do not derive from std::runtime_error, so the two handlers
            // tell its errors from the reader's own. Landing here with a message expected means
            // the reader let a bad value through to the library.
            threw = true;
            EXPECT_TRUE(c.message.empty()) << "expected " << c.message;
        } catch (const std::runtime_error & e) {
            threw = true;
            EXPECT_EQ(e.what(), c.message);
        }
        EXPECT_TRUE(threw);
        // The saved text covers parsers, rules and root together, so a load that replaced just one
        // of them before throwing would show up here.
        EXPECT_EQ(arena.save(), saved);
    }
}

TEST(peg_json, accepted_documents) {
    EXPECT_EQ(load_error(doc(R"({"type":"until","delimiters":[]})")), "") << "until may have no delimiters";
    // Parser 0 is a rule around 1, and 1 is a sequence that leads back to 0. This is the shape of
    // any recursive grammar, so the cycle check must stop at rule parsers.
    EXPECT_EQ(load_error(doc(R"({"type":"rule","name":"r","child":1,"trigger":false},{"type":"sequence","children":[0]})",
                             "0", R"({"r":0})")),
              "")
        << "a cycle through a rule parser is allowed";
    // The cycle error is the sign of acceptance here: it is reached only after the member checks,
    // so a null schema has passed them.
    EXPECT_EQ(load_error(doc(R"({"type":"schema","child":0,"name":"x","schema":null,"raw":false})")),
              "Parser 0 is part of a cycle that passes through no rule parser");
    common_peg_arena arena;
    arena.load(doc(R"({"type":"schema","child":1,"name":"x","schema":{"type":"string","properties":{}},"raw":true},{"type":"any"})"));
    const auto & schema = std::get<common_peg_schema_parser>(arena.parsers[0]);
    // Asserted rather than expected, because the next check dereferences the schema.
    ASSERT_TRUE(schema.schema);
    EXPECT_EQ(schema.schema->begin().key(), "properties") << "members come back sorted";
}

// Hostile documents (an arena text can come from a request) are refused quickly.
TEST(peg_json, hostile_documents_refused_quickly) {
    // Builds n parsers in which each atomic holds the next one and the last is an any parser. For
    // n = 3 that is 0 to 1 to 2, free of cycles and n levels deep, so only size or depth can be
    // the reason for a refusal.
    auto chain = [](size_t n) {
        std::string parsers;
        for (size_t i = 0; i < n; i++) {
            if (i > 0) {
                parsers += ",";
            }
            parsers += i + 1 < n ? "{\"type\":\"atomic\",\"child\":" + std::to_string(i + 1) + "}" : "{\"type\":\"any\"}";
        }
        return doc(parsers);
    };
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_NE(load_error(chain(100000)), "") << "too many parsers";
    // 2000 parsers pass the limit on their number and meet the one on depth, while the 300 below
    // still load, so the depth limit lies between the two.
    const std::string deep = load_error(chain(2000));
    EXPECT_NE(deep.find("nests deeper than"), std::string::npos) << deep;
    EXPECT_EQ(load_error(chain(300)), "");
    // The brackets balance, so this is well-formed JSON whose only fault is 100000 levels of
    // nesting inside a schema value. Any error will do, as long as the nesting does not exhaust
    // the stack.
    std::string nested_schema = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_NE(load_error(doc("{\"type\":\"schema\",\"child\":1,\"name\":\"x\",\"schema\":" + nested_schema +
                             ",\"raw\":false},{\"type\":\"any\"}")),
              "");
    // the checks are linear in the document; the time is shown, not asserted
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    RecordProperty("refusal_seconds", std::to_string(seconds));
}

TEST(peg_json, dump) {
    common_peg_parser_builder b;
    // The arena is read before build, so the ref is still a bare name and can be described
    // although no rule x exists.
    const common_peg_parser   seq = b.literal("a") + b.ref("x");
    EXPECT_EQ(b.arena.dump(seq.id), "Sequence(Literal(a), Ref(x))");

    const common_peg_parser lit  = b.literal("z");
    const common_peg_parser twice = b.sequence(std::vector<common_peg_parser_id>{ lit.id, lit.id });
    // Seen parsers are remembered across siblings as well as ancestors, so a parser used twice
    // shows as [cycle] the second time even though nothing loops.
    EXPECT_EQ(b.arena.dump(twice.id), "Sequence(Literal(z), [cycle])");
    const common_peg_parser tags = b.sequence({ b.tag("t1", lit), b.tag("t2", lit) });
    // Each tag starts with an empty memory of seen parsers, so the shared literal is written out
    // under both.
    EXPECT_EQ(b.arena.dump(tags.id), "Sequence(Tag(t1, Literal(z)), Tag(t2, Literal(z)))");

    EXPECT_EQ(b.arena.dump(b.repeat(lit, 1, -1).id), "Repetition(Literal(z), 1, unbounded)");
    EXPECT_EQ(b.arena.dump(b.chars("[0-9]", 2, 4).id), "CharRepeat([0-9], 2, 4)");
    EXPECT_EQ(b.arena.dump(b.until_one_of({ "a", "b" }).id), "Until(a | b)");
    EXPECT_EQ(b.arena.dump(b.ac(lit, std::vector<std::string>{ "x", "y" }).id), "Ac(x | y, Literal(z))");
    // The description keeps the schema's members as they were given, "type" before "a", unlike
    // save, which sorts them.
    EXPECT_EQ(b.arena.dump(b.schema(lit, "n", nlohmann::ordered_json::parse(R"({"type":"string","a":1})")).id),
              "Schema(Literal(z), {\"type\":\"string\",\"a\":1})");
    EXPECT_EQ(b.arena.dump(b.string_content('"').id), "String(\")");
    EXPECT_EQ(b.arena.dump(b.zbnf(b.any(), "[a]").id), "Zbnf([a], Any)");
    EXPECT_THROW(b.arena.dump(COMMON_PEG_INVALID_PARSER_ID), std::out_of_range);

    // a cycle through a tag, which restarts cycle detection, still ends
    common_peg_arena loop;
    loop.load(doc(R"({"type":"rule","name":"r","child":1,"trigger":false},{"type":"tag","tag":"t","child":0})", "0",
                  R"({"r":0})"));
    const std::string text = loop.dump(0);
    // Searching backwards from position 0 is a test for a prefix. Only the first two rounds are
    // compared, which leaves open how far the description goes before it stops.
    EXPECT_EQ(text.rfind("Rule(r, Tag(t, Rule(r, Tag(t, ", 0), 0u) << text.substr(0, 80);
}

}  // namespace
