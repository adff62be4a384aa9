// A corpus of schemas, each with documents its grammar must accept and documents it must refuse, checked in
// the engine's grammar parser and matcher. Whitespace is allowed only inside containers.

#include "json-schema-to-grammar.h"
#include "peg-fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One schema with the documents for its grammar. The documents are raw JSON text, so a string
// carries its own quotes: R"("hello")" is a string document, while plain hello is not JSON and is
// listed as invalid.
struct corpus_case {
    const char *             schema;
    std::vector<std::string> valid;
    // Some of these satisfy the schema by JSON Schema's own rules and are refused because the
    // grammar is narrower: {"age":3,"name":"x"} has its properties out of declared order, and 1
    // against the empty schema is not an object. Such a document belongs here for as long as the
    // generated grammar keeps that limit.
    std::vector<std::string> invalid;
};

// The range rows pick values on both sides of a limit and of a change in digit count: for 0 to 100
// these are 7, 42, 99 and 100 against 101 and 1000, with 007 for leading zeros. A const is matched
// as one fixed text, so { "k":[1,2]} fails for its blank although other objects may hold one
// there. With additionalProperties a free key may be a prefix of a declared one, as "i" of "id",
// but "id" itself may not come back as a free key.
const corpus_case k_corpus[] = {
    { R"({"type":"string"})", { R"("")", R"("hello")", R"("a\"b\\c\u00e9")", "\"\xC3\xA9t\xC3\xA9\"" },
      { "hello", R"("a\qb")", "\"a\nb\"", R"( "x")" } },
    { R"({"type":"integer"})", { "0", "-12", "1234567890" }, { "01", "1.5", "-", "+1", "" } },
    { R"({"type":"number"})", { "0", "-1.25", "3e10", "2.5E-3" }, { ".5", "1.", "e5", "--1" } },
    { R"({"type":"boolean"})", { "true", "false" }, { "True", "1", "null" } },
    { R"({"type":"null"})", { "null" }, { "nul", "None" } },
    { R"({})", { "{}", R"({"a":1})", R"({ "a": [true, null] })" }, { "[]", "1", R"({"a"})" } },
    { R"({"type":"integer","minimum":0,"maximum":100})", { "0", "7", "42", "99", "100" },
      { "101", "-1", "1000", "007" } },
    { R"({"type":"integer","minimum":-5,"maximum":5})", { "-5", "-1", "0", "5" }, { "-6", "6", "-0x" } },
    { R"({"type":"integer","minimum":10})", { "10", "11", "99", "12345" }, { "9", "0", "-10" } },
    { R"({"type":"integer","maximum":-3})", { "-3", "-10", "-12345" }, { "-2", "0", "3" } },
    { R"({"type":"integer","exclusiveMinimum":1,"exclusiveMaximum":20})", { "2", "10", "19" }, { "1", "20", "0" } },
    { R"({"type":"string","minLength":2,"maxLength":3})", { R"("ab")", R"("abc")" }, { R"("a")", R"("abcd")" } },
    { R"({"type":"string","pattern":"^[a-z]+-[0-9]{2,3}$"})", { R"("ab-12")", R"("x-123")" },
      { R"("ab-1")", R"("AB-12")", R"("ab-1234")" } },
    { R"({"type":"string","pattern":"^(ab|cd)+x?$"})", { R"("ab")", R"("abcdx")" }, { R"("ax")", R"("")" } },
    { R"({"type":"string","pattern":"^a.c$"})", { R"("abc")", R"("a-c")" }, { R"("ac")", R"("abbc")" } },
    { R"({"type":"string","format":"date"})", { R"("2024-02-29")", R"("1999-12-31")" },
      { R"("2024-13-01")", R"("2024-1-01")", R"("2024-00-10")" } },
    { R"({"type":"string","format":"time"})", { R"("23:59:59Z")", R"("00:00:00.123+05:30")" },
      { R"("24:00:00Z")", R"("12:60:00Z")", R"("12:00:00.12Z")" } },
    { R"({"type":"string","format":"date-time"})", { R"("2024-01-02T03:04:05Z")" }, { R"("2024-01-02 03:04:05Z")" } },
    { R"({"type":"string","format":"uuid"})", { R"("123e4567-e89b-12d3-a456-426614174000")" },
      { R"("123e4567e89b12d3a456426614174000")" } },
    { R"({"enum":["red","green",3,null]})", { R"("red")", R"("green")", "3", "null" }, { "red", R"("blue")", "4" } },
    { R"({"const":{"k":[1,2]}})", { R"({"k":[1,2]})" }, { R"({"k":[1,2,3]})", R"({ "k":[1,2]})" } },
    { R"({"type":"array","items":{"type":"integer"}})", { "[]", "[1]", "[1, 2,3]", "[ 1 ]" }, { "[1,]", "[,]", "[1 2]" } },
    { R"({"type":"array","items":{"type":"boolean"},"minItems":1,"maxItems":2})", { "[true]", "[true,false]" },
      { "[]", "[true,true,true]" } },
    { R"({"type":"array","prefixItems":[{"type":"string"},{"type":"integer"}]})", { R"(["a",1])" },
      { R"([1,"a"])", R"(["a"])", R"(["a",1,2])" } },
    { R"({"type":"object","properties":{"name":{"type":"string"},"age":{"type":"integer","minimum":0}},
          "required":["name"]})",
      { R"({"name":"x"})", R"({"name":"x","age":3})", R"({ "name" : "x", "age": 30 })" },
      { R"({"age":3})", R"({"age":3,"name":"x"})", R"({"name":"x","age":-1})", R"({"name":"x","other":1})" } },
    { R"({"type":"object","properties":{"a":{"type":"integer"},"b":{"type":"integer"},"c":{"type":"integer"}}})",
      { "{}", R"({"b":2})", R"({"a":1,"c":3})", R"({"a":1,"b":2,"c":3})" }, { R"({"c":3,"a":1})", R"({"a":1,"a":1})" } },
    { R"({"type":"object","properties":{"id":{"type":"integer"}},"additionalProperties":{"type":"string"}})",
      { R"({"id":1})", R"({"id":1,"x":"y","z":"w"})", R"({"other":"v"})", R"({"i":"prefix of a declared key"})" },
      { R"({"id":"1"})", R"({"x":1})", R"({"id":1,"id":2})" } },
    { R"({"type":"object","additionalProperties":false})", { "{}", "{ }" }, { R"({"a":1})" } },
    { R"({"oneOf":[{"type":"string"},{"type":"array","items":{"type":"number"}}]})",
      { R"("s")", "[1.5,2]" }, { "1", R"(["s"])" } },
    { R"({"$defs":{"item":{"type":"object","properties":{"v":{"type":"integer"},"next":{"$ref":"#/$defs/item"}},
          "required":["v"]}},"$ref":"#/$defs/item"})",
      { R"({"v":1})", R"({"v":1,"next":{"v":2,"next":{"v":3}}})" }, { R"({"next":{"v":2}})", R"({"v":1,"next":{}})" } },
    { R"({"allOf":[{"properties":{"a":{"type":"string"}}},{"properties":{"b":{"type":"boolean"}}}]})",
      { R"({"a":"x","b":true})" }, { R"({"a":"x"})", R"({"b":true,"a":"x"})" } },
    { R"({"type":["integer","null"]})", { "5", "null" }, { R"("5")", "true" } },
};

// A schema is converted once and its grammar is tested in both directions, since a grammar that
// accepts too much would pass the valid list alone, and one that accepts nothing would pass the
// invalid list.
TEST(json_schema_corpus, grammars_accept_valid_and_refuse_invalid_documents) {
    // The table has 32 rows, so this floor fails once more than two are removed.
    EXPECT_GE(std::size(k_corpus), 30u);
    for (const corpus_case & c : k_corpus) {
        SCOPED_TRACE(c.schema);
        const std::string grammar = common_json_schema_to_grammar(nlohmann::ordered_json::parse(c.schema));
        // ASSERT leaves the whole test, so after a grammar that does not parse the later schemas
        // are not tried.
        ASSERT_TRUE(zbnf_parses(grammar)) << grammar;
        for (const std::string & doc : c.valid) {
            // EXPECT carries on, so one run reports every misjudged document of a schema, together
            // with the grammar.
            EXPECT_TRUE(zbnf_accepts(grammar, doc)) << "valid: " << doc << "\n" << grammar;
        }
        for (const std::string & doc : c.invalid) {
            EXPECT_FALSE(zbnf_accepts(grammar, doc)) << "invalid: " << doc << "\n" << grammar;
        }
    }
}

}  // namespace
