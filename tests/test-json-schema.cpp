// JSON schemas to grammars: exact rule bodies of the walk, objects, patterns, integer ranges and
// repetitions, the builder, errors and warnings, hostile schemas, and the schema questions.

#include "json-schema-to-grammar.h"
#include "peg-fixture.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {

using json = nlohmann::ordered_json;

// Goes from schema text to a map from rule name to rule body. Callers fetch a rule with at, which
// throws when the rule is missing and so fails the test. ordered_json keeps properties in the
// order written, and the object rules depend on that order.
std::map<std::string, std::string> convert(const std::string & schema) {
    return zbnf_rules_of(common_json_schema_to_grammar(json::parse(schema)));
}

// Returns the message of an invalid_argument, or an empty string when the conversion succeeds.
// Other exception types pass through, among them std::out_of_range and json::type_error, so tests
// that expect those use EXPECT_THROW instead.
std::string conversion_error(const std::string & schema) {
    try {
        common_json_schema_to_grammar(json::parse(schema));
    } catch (const std::invalid_argument & e) {
        return e.what();
    }
    return "";
}

TEST(json_schema, string_and_object_grammars) {
    // The rules come out in order of their names, and space is written although the string rule
    // does not use it.
    const std::string text = common_json_schema_to_grammar(json::parse(R"({"type":"string"})"));
    EXPECT_EQ(text,
              "char ::= [^\"\\\\\\x7F\\x00-\\x1F] | [\\\\] ([\"\\\\bfnrt] | \"u\" [0-9a-fA-F]{4})\n"
              "root ::= \"\\\"\" char* \"\\\"\"\n"
              "space ::= | \" \" | \"\\n\"{1,2} [ \\t]{0,20}\n");

    const auto any_object = convert("{}");
    // The 11 names in the loop below plus root.
    EXPECT_EQ(any_object.size(), 12u);
    EXPECT_EQ(any_object.at("root"), "object");
    for (const char * r : { "array", "boolean", "char", "decimal-part", "integral-part", "null", "number", "object",
                            "string", "value", "space" }) {
        EXPECT_EQ(any_object.count(r), 1u) << r;
    }
    const std::string grammar = common_json_schema_to_grammar(json::parse("{}"));
    EXPECT_LT(grammar.find("object ::="), grammar.find("root ::="));
    EXPECT_LT(grammar.find("root ::="), grammar.find("space ::="));
}

struct body_case {
    std::string  schema;
    std::string  root;
    const char * why;
};

// Ranges are split by digit count: 0 to 100 becomes one digit, two digits and the literal "100".
// An open end stops at 16 digits, as in [1-9] [0-9]{0,15}. Negative ranges are mirrored behind a
// minus, so -10 to -3 is "-" before 3 to 10. A const is first written as JSON and then quoted as a
// grammar literal, which is why the quote in a"b is escaped twice. An empty piece leaves its blank
// behind, so "space  space" with two blanks is the exact text.
const body_case k_body_cases[] = {
    { R"({"type":"integer","minimum":0})", "([0] | [1-9] [0-9]{0,15})", "minimum 0" },
    { R"({"type":"integer","minimum":1})", "([1-9] [0-9]{0,15})", "minimum 1" },
    { R"({"type":"integer","minimum":10})", "([1] ([0-9]{1,15}) | [2-9] [0-9]{1,15})", "minimum 10" },
    { R"({"type":"integer","maximum":5})", "(\"-\" [1-9] [0-9]{0,15} | [0-5])", "maximum 5" },
    { R"({"type":"integer","minimum":0,"maximum":100})", "([0-9] | ([1-8] [0-9] | [9] [0-9]) | \"100\")", "0 to 100" },
    { R"({"type":"integer","minimum":-5,"maximum":5})", "(\"-\" ([0-5]) | [0-5])", "-5 to 5" },
    { R"({"type":"integer","minimum":-10,"maximum":-3})", "(\"-\" ([3-9] | \"10\"))", "-10 to -3" },
    { R"({"type":"integer","minimum":7,"maximum":7})", "(\"7\")", "equal bounds" },
    { R"({"type":"integer","exclusiveMinimum":0,"exclusiveMaximum":3})", "([1-2])", "exclusive bounds" },
    { R"({"type":"integer"})", "(\"-\"? integral-part)", "integer without bounds" },
    { R"({"type":["string","null"]})", "string | null", "type array" },
    { R"({"const":"a\"b"})", "\"\\\"a\\\\\\\"b\\\"\"", "constant string with its quotes" },
    { R"({"const":{"a":[1,2]}})", "\"{\\\"a\\\":[1,2]}\"", "constant object" },
    { R"({"enum":["1",1,null]})", "(\"\\\"1\\\"\" | \"1\" | \"null\")", "enum of mixed values" },
    { R"({"enum":[]})", "()", "empty enum" },
    { R"({"type":"array","items":{"type":"number"},"minItems":2,"maxItems":4})",
      "\"[\" space number (\",\" space number){1,3} space \"]\"", "bounded array" },
    { R"({"type":"array","items":{"type":"number"},"minItems":2,"maxItems":1})",
      "\"[\" space number  space \"]\"", "minimum above maximum: the rest repeats at most 0 times" },
    { R"({"type":"array","items":{"type":"number"}})",
      "\"[\" space (number (\",\" space number)*)? space \"]\"", "unbounded array" },
    { R"({"type":"array","items":{"type":"number"},"maxItems":1})", "\"[\" space number? space \"]\"",
      "at most one item" },
    { R"({"type":"array","items":{"type":"number"},"maxItems":0})", "\"[\" space  space \"]\"", "no items" },
    { R"({"prefixItems":[{"type":"string"},{"type":"integer"}]})", "\"[\" space string \",\" space integer space \"]\"",
      "tuple" },
    { R"({"type":"string","minLength":2,"maxLength":5})", "\"\\\"\" char{2,5} \"\\\"\"", "string lengths" },
    { R"({"type":"string","minLength":3,"maxLength":3})", "\"\\\"\" char{3,3} \"\\\"\"", "exact length" },
    { R"({"type":"string","format":"date"})", "date-string", "date format" },
    { R"({"type":"string","format":"uuid"})", "\"\\\"\" [0-9a-fA-F]{8} \"-\" [0-9a-fA-F]{4} \"-\" [0-9a-fA-F]{4} "
                                              "\"-\" [0-9a-fA-F]{4} \"-\" [0-9a-fA-F]{12} \"\\\"\"",
      "uuid format" },
    { R"({"type":"object"})", "object", "object without properties" },
    { R"({"additionalProperties":true})", "value", "only additionalProperties true" },
    { R"({"type":"object","additionalProperties":true})", "object", "object with additionalProperties true" },
    { R"({"type":"object","additionalProperties":false})", "\"{\" space  space \"}\"", "only the empty object" },
    { R"({"allOf":[{"enum":["a","b"]},{"enum":["b","c"]}]})", "(\"\\\"b\\\"\")", "allOf of enumerations" },
    { R"({"allOf":[{"type":"string"},{"enum":["x"]}]})", "\"{\" space  space \"}\"", "allOf without a common literal" },
    { R"({"pattern":"^[a-z]+$"})", "\"\\\"\" ([a-z]+) \"\\\"\"", "pattern class" },
    { R"({"pattern":"^abc$"})", "\"\\\"\" (\"abc\") \"\\\"\"", "pattern literal" },
    { R"({"pattern":"^ab*$"})", "\"\\\"\" (\"a\" \"b\"*) \"\\\"\"", "quantifier binds one character" },
    { R"({"pattern":"^a|b$"})", "\"\\\"\" (\"a\" | \"b\") \"\\\"\"", "alternation" },
    { R"({"pattern":"^(ab){2}$"})", "\"\\\"\" (root-1{2,2}) \"\\\"\"", "counted group" },
    { R"({"pattern":"^(?=x)a$"})", "\"\\\"\" (\"a\") \"\\\"\"", "look-ahead group dropped" },
};

// The root body alone is compared, not helper rules such as the root-1 of the counted group. The
// table is read again by emitted_grammars_parse_in_the_engine, so a row added here must also give
// a grammar that the engine parses.
TEST(json_schema, rule_bodies) {
    for (const body_case & c : k_body_cases) {
        SCOPED_TRACE(std::string(c.why) + ": " + c.schema);
        EXPECT_EQ(convert(c.schema).at("root"), c.root);
    }
}

TEST(json_schema, pattern_escapes) {
    // an escaped dot becomes a plain dot; other escapes keep their backslash (which the engine's grammar
    // parser then refuses for letters such as d)
    EXPECT_EQ(convert(R"({"pattern":"^a\\.b\\d$"})").at("root"), "\"\\\"\" (\"a.b\\d\") \"\\\"\"");
    // JSON decoding leaves the pattern ^\(x"$ here. The parenthesis drops its backslash because it
    // is an ordinary character inside a grammar literal, and the quote gains one because it would
    // otherwise end that literal.
    EXPECT_EQ(convert(R"({"pattern":"^\\(x\"$"})").at("root"), "\"\\\"\" (\"(x\\\"\") \"\\\"\"");
}

TEST(json_schema, object_rules) {
    const auto r = convert(R"({"type":"object","properties":{"a":{"type":"string"},"b":{"type":"string"},
                                "c":{"type":"string"}},"required":["a","zzz"]})");
    // Each alternative starts at one optional property, and its rest rule offers later ones alone,
    // so the declared order holds and nothing repeats. An object with a and c takes the c-kv
    // branch; one with a, b and c takes b-kv and then b-rest. The required "zzz" is not declared
    // and leaves no trace.
    EXPECT_EQ(r.at("root"), "\"{\" space a-kv ( \",\" space ( b-kv b-rest | c-kv ) )? space \"}\"");
    EXPECT_EQ(r.at("a-kv"), "\"\\\"a\\\"\" space \":\" space string");
    EXPECT_EQ(r.at("b-rest"), "( \",\" space c-kv )?");
    EXPECT_EQ(r.count("a"), 0u) << "a plain string property has no rule of its own";

    // The schema names no type; its properties alone make it an object. With nothing required the
    // whole group is optional, so {} matches, and no comma precedes the first property.
    const auto opt = convert(R"({"properties":{"a":{"type":"integer"},"b":{"type":"integer"}}})");
    EXPECT_EQ(opt.at("root"), "\"{\" space  (a-kv a-rest | b-kv )? space \"}\"");

    const auto add = convert(R"({"type":"object","properties":{},"additionalProperties":true})");
    EXPECT_EQ(add.at("root"), "\"{\" space  (additional-kv ( \",\" space additional-kv )* )? space \"}\"");
    EXPECT_EQ(add.at("additional-kv"), "string \":\" space value");

    // The key rule spells out the declared names letter by letter to keep them from matching as
    // free keys. After [a] another character must follow, so "a" is refused; after [b] at least
    // one more, so "ab" is refused, while "ac" and "abc" pass. Keys with another first letter take
    // the last branch, and the empty key passes through the question mark.
    const auto excl = convert(R"({"properties":{"a":{},"ab":{}},"additionalProperties":{"type":"integer"}})");
    EXPECT_EQ(excl.at("additional-k"),
              "[\"] ( [a] ([b] char+ | [^\"b] char*) | [^\"a] char* )? [\"]");
    EXPECT_EQ(excl.at("additional-kv"), "additional-k \":\" space integer");

    // The suffix -kv keeps a property called root away from the grammar's start rule. Blank and
    // slash turn into dashes in the rule name but stay in the literal that matches the key.
    const auto names = convert(R"({"properties":{"root":{"type":"integer"},"x y/z":{"type":"integer","minimum":1}}})");
    EXPECT_EQ(names.count("root-kv"), 1u);
    EXPECT_EQ(names.at("x-y-z-kv"), "\"\\\"x y/z\\\"\" space \":\" space x-y-z");
    EXPECT_EQ(names.count("x-y-z"), 1u);

    const auto reserved = zbnf_rules_of(common_build_grammar([](const common_grammar_builder & b) {
        // "string" is also the name of the library rule that property a needs, so this schema must
        // not take it.
        b.add_schema("string", json::parse(R"({"properties":{"a":{"type":"string"}}})"));
        EXPECT_EQ(b.add_schema("root", json::parse(R"({"type":"integer","minimum":1})")), "root");
    }));
    EXPECT_EQ(reserved.count("string-"), 1u) << "a reserved name gets a dash";
    EXPECT_EQ(reserved.count("root"), 1u);
}

TEST(json_schema, references) {
    // The node is reached through a rule name instead of being expanded in place; expanding would
    // never end, since next refers to node again.
    const auto r = convert(R"({"$defs":{"node":{"type":"object","properties":{"next":{"$ref":"#/$defs/node"}}}},
                               "$ref":"#/$defs/node"})");
    EXPECT_EQ(r.at("root"), "ref-defs-node");
    EXPECT_NE(r.at("ref-defs-node-next-kv").find("ref-defs-node"), std::string::npos) << "recursion through the name";

    EXPECT_EQ(conversion_error(R"({"items":[1,2,3],"$ref":"#/items/5"})"),
              "JSON schema conversion failed:\nError resolving ref #/items/5: 5 not in [1,2,3]");
    EXPECT_EQ(conversion_error(R"({"$ref":"other.json#/a"})"), "JSON schema conversion failed:\nUnsupported ref: other.json#/a");
    EXPECT_EQ(conversion_error(R"({"$ref":"https://example.com/s.json#/a"})"),
              "JSON schema conversion failed:\nError resolving ref https://example.com/s.json#/a: a not in null")
        << "remote references are never fetched";
    // These references stand under a and b, which are not schema keywords, and are still found.
    // Both failures are gathered into one message, with a line for each.
    EXPECT_EQ(conversion_error(R"({"a":{"$ref":"x"},"b":{"$ref":"y"}})"),
              "JSON schema conversion failed:\nUnsupported ref: x\nUnsupported ref: y");
    EXPECT_EQ(conversion_error("true"), "JSON schema conversion failed:\nUnrecognized schema: true");
}

TEST(json_schema, builder_and_collisions) {
    EXPECT_EQ(common_build_grammar([](const common_grammar_builder &) {}), "space ::= | \" \" | \"\\n\"{1,2} [ \\t]{0,20}\n");
    // Blank and exclamation mark both become a dash, so "my rule" and "my!rule" meet at "my-rule".
    // A different body gets a number: "b" takes 0 and "c" takes 1. The fourth call finds "a" under
    // my-rule, then its own body under my-rule0, and reuses that.
    const auto r = zbnf_rules_of(common_build_grammar([](const common_grammar_builder & b) {
        EXPECT_EQ(b.add_rule("my rule", "\"a\""), "my-rule");
        EXPECT_EQ(b.add_rule("my!rule", "\"b\""), "my-rule0");
        EXPECT_EQ(b.add_rule("my rule", "\"c\""), "my-rule1");
        EXPECT_EQ(b.add_rule("my rule", "\"b\""), "my-rule0") << "the same body reuses its rule";
        EXPECT_EQ(b.add_rule("root", "my-rule"), "root");
    }));
    // my-rule, my-rule0, my-rule1, root and space.
    EXPECT_EQ(r.size(), 5u);
    EXPECT_EQ(common_zbnf_format_literal("a\tb\nc\r\"\\"), "\"a\tb\\nc\\r\\\"\\\\\"");
    EXPECT_EQ(common_zbnf_format_literal(""), "\"\"");

    // the dot rule is shared and honours dotall
    const json pat = json::parse(R"({"pattern":"^a.b$"})");
    EXPECT_EQ(zbnf_rules_of(common_json_schema_to_grammar(pat)).at("dot"), "[^\\x0A\\x0D]");
    const auto dotall = zbnf_rules_of(common_build_grammar([&](const common_grammar_builder & b) { b.add_schema("", pat); },
                                                      common_grammar_options{ true }));
    EXPECT_EQ(dotall.at("dot"), "[\\U00000000-\\U0010FFFF]");
}

struct error_case {
    std::string schema;
    std::string message;
    const char * why;
};

// An exclusive bound has to move by 1 to the nearest integer it allows, which does not exist at
// the ends of the signed 64-bit range. For a maximum of -9223372036854775808 the digits after the
// minus would be 9223372036854775808, one more than the signed maximum.
const error_case k_error_cases[] = {
    { R"({"pattern":"abc$"})", "Pattern must start with '^' and end with '$'", "unanchored pattern" },
    { R"({"pattern":"^a)$"})", "Unbalanced parentheses", "closing parenthesis at the top" },
    { R"({"pattern":"^[ab$"})", "Unbalanced square brackets", "open class" },
    { R"({"pattern":"^a{2$"})", "Unbalanced curly brackets", "open count" },
    { R"({"pattern":"^a{1,2,3}$"})", "Wrong number of values in curly brackets", "three counts" },
    { R"({"pattern":"^a{x}$"})", "Invalid number in curly brackets", "not a number" },
    { R"({"type":"integer","exclusiveMinimum":9223372036854775807})",
      "Integer bound out of range: exclusiveMinimum 9223372036854775807", "no integer above the bound" },
    { R"({"type":"integer","exclusiveMaximum":-9223372036854775808})",
      "Integer bound out of range: exclusiveMaximum -9223372036854775808", "no integer below the bound" },
    { R"({"type":"integer","minimum":1e30})", "Integer bound out of range: minimum 1e+30", "bound past 64 bits" },
    { R"({"type":"integer","maximum":-9223372036854775808})",
      "Integer bound out of range: maximum -9223372036854775808", "a negation that does not fit" },
};

TEST(json_schema, conversion_errors) {
    for (const error_case & c : k_error_cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(conversion_error(c.schema), "JSON schema conversion failed:\n" + c.message);
    }
    EXPECT_THROW(common_json_schema_to_grammar(json::parse(R"({"type":"string","format":3})")), json::type_error);
    EXPECT_THROW(common_json_schema_to_grammar(json::parse(R"({"oneOf":{}})")), json::type_error);
    EXPECT_THROW(common_json_schema_to_grammar(json::parse(R"({"pattern":"^a{99999999999}$"})")), std::out_of_range);
    // The value that gives a conversion error as maximum ends in a runtime_error as minimum.
    // invalid_argument derives from logic_error, so it would not satisfy this check, and
    // conversion_error would not catch what is thrown here.
    EXPECT_THROW(common_json_schema_to_grammar(json::parse(R"({"type":"integer","minimum":-9223372036854775808})")),
                 std::runtime_error);
    // a warning does not stop the grammar
    EXPECT_NO_THROW(common_json_schema_to_grammar(json::parse(R"({"pattern":"^(?!x)y$"})")));
}

// Deep schemas from a request end in a conversion error, not a crash.
TEST(json_schema, deep_schemas_are_errors) {
    std::string deep;
    for (int i = 0; i < 100000; i++) {
        deep += "{\"items\":";
    }
    deep += "{}" + std::string(100000, '}');
    EXPECT_NE(conversion_error(deep).find("nests deeper than"), std::string::npos);

    // 200 levels lie a little above the limit of 128, so this case pins down the limit itself,
    // where the first one shows that a huge depth is refused.
    std::string moderate;
    for (int i = 0; i < 200; i++) {
        moderate += "{\"type\":\"array\",\"items\":";
    }
    moderate += "{}" + std::string(200, '}');
    EXPECT_NE(conversion_error(moderate).find("nests deeper than 128 levels"), std::string::npos);

    EXPECT_NE(conversion_error(R"({"pattern":"^)" + std::string(1000, '(') + "a" + std::string(1000, ')') + R"($"})")
                  .find("Pattern nests groups deeper"),
              std::string::npos);

    // a long excluded key is written without deep recursion
    const std::string long_name(100000, 'k');
    // The key rule takes a step for each letter of the name, as for "a" and "ab" in object_rules,
    // so here it nests 100000 deep and must end up longer than the name.
    const auto r = convert(R"({"properties":{")" + long_name + R"(":{}},"additionalProperties":{}})");
    EXPECT_GT(r.at("additional-k").size(), long_name.size());
}

// A library rule brings in the rules it refers to, down to the last. A schema with just a
// description allows any value, so v pulls in the whole JSON set. There is no root among the 12
// rules, because the builder adds the schema under the name v.
TEST(json_schema, library_closure) {
    const auto value = zbnf_rules_of(common_build_grammar([](const common_grammar_builder & b) {
        b.add_schema("v", json::parse(R"({"description":"any"})"));
    }));
    for (const char * r : { "object", "array", "string", "char", "number", "integral-part", "decimal-part", "boolean",
                            "null", "value", "v", "space" }) {
        EXPECT_EQ(value.count(r), 1u) << r;
    }
    EXPECT_EQ(value.size(), 12u);
    const auto dt = convert(R"({"type":"string","format":"date-time"})");
    for (const char * r : { "date-time-string", "date-time", "date", "time" }) {
        EXPECT_EQ(dt.count(r), 1u) << r;
    }
}

struct string_case {
    std::string schema;
    bool        expected;
    const char * why;
};

// One alternative that is a string is enough for oneOf, while allOf needs it from each component,
// which an empty allOf meets with nothing to test. A type that fails does not settle the answer:
// with type integer the enum is still searched, and "a" makes it true. A format must match as a
// whole, so "uri-reference" is refused. A cycle of references has to come back as false instead of
// looping.
const string_case k_string_cases[] = {
    { R"({"type":"string"})", true, "type" },
    { R"({"type":["null","string"]})", true, "type list" },
    { R"({"type":"integer","enum":[1,"a"]})", true, "enum still tested after the type" },
    { R"({"format":"uuid4"})", true, "uuid and a digit" },
    { R"({"format":"uri-reference"})", false, "begins with uri only" },
    { R"({"oneOf":[{"type":"integer"},{"const":"x"}]})", true, "an alternative" },
    { R"({"allOf":[{"type":"string"},{"type":"integer"}]})", false, "not every component" },
    { R"({"allOf":[]})", true, "empty allOf" },
    { R"({"maxLength":3})", true, "length" },
    { R"({"$ref":"#/$defs/s"})", true, "through a reference" },
    { R"({"$ref":"#/$defs/loop"})", false, "a cycle of references" },
    { R"({"$ref":"#/$defs/none"})", false, "unresolved reference" },
    { R"(["string"])", false, "not an object" },
};

TEST(json_schema, resolves_to_string) {
    // This document goes through resolve_refs; the schemas in the table do not. Its members a and
    // b hold references that the table uses, so they are met while the document is walked. loop
    // and loop2 point at each other to form the cycle.
    json defs = json::parse(R"({"$defs":{"s":{"type":"string"},"loop":{"$ref":"#/$defs/loop2"},
                                         "loop2":{"$ref":"#/$defs/loop"}},
                                "a":{"$ref":"#/$defs/s"},"b":{"$ref":"#/$defs/loop"}})");
    common_schema_info info;
    info.resolve_refs(defs);
    for (const string_case & c : k_string_cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(info.resolves_to_string(json::parse(c.schema)), c.expected);
    }
    // The resolved references must travel with the move; info is not used again after it.
    common_schema_info moved = std::move(info);
    EXPECT_TRUE(moved.resolves_to_string(json::parse(R"({"$ref":"#/$defs/s"})")));
}

// The text comparison in rule_bodies would also pass for a body the engine cannot read. Here
// unusual forms, such as "()" for the empty enum, have to get through the engine's own parser.
TEST(json_schema, emitted_grammars_parse_in_the_engine) {
    for (const body_case & c : k_body_cases) {
        SCOPED_TRACE(c.why);
        EXPECT_TRUE(zbnf_parses(common_json_schema_to_grammar(json::parse(c.schema))));
    }
}

}  // namespace
