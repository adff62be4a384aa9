// Entry points of the JSON-schema grammars: literal quoting, the grammar builder, one schema to a grammar,
// and the schema questions asked while output parsers are generated.

#include "json-schema-to-grammar.h"

#include "json-schema-converter.h"
#include "peg-internal.h"

#include <stdexcept>
#include <unordered_set>

using json = nlohmann::ordered_json;

namespace {

// Fetch callback passed to both converters built here; whatever the address, the answer is a null
// document.
json fetch_nothing(const std::string &) {
    return json(); // remote references are never fetched
}

// Shared by the two depth checks: the builder collects this text as an error, the single-schema
// entry point throws it.
std::string nesting_error() {
    return "JSON schema nests deeper than " + std::to_string(COMMON_SCHEMA_MAX_JSON_DEPTH) + " levels";
}

}  // namespace

// Works byte by byte, so multi-byte UTF-8 passes through intact. A real line break becomes the two
// characters \n, which keeps the literal on one grammar line; a"b becomes "a\"b".
std::string common_zbnf_format_literal(const std::string & text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            default:
                out += c;
        }
    }
    return out + "\"";
}

std::string common_build_grammar(const std::function<void(const common_grammar_builder &)> & fn,
                                 const common_grammar_options &                               options) {
    common_schema_converter converter(fetch_nothing, options.dotall);
    // The callbacks hold the one converter by reference, so hand-written and schema-derived rules
    // land in the same grammar. The converter lives in this stack frame, hence a kept copy of the
    // builder would dangle once fn has returned.
    common_grammar_builder  builder{
        [&](const std::string & name, const std::string & body) { return converter._add_rule(name, body); },
        [&](const std::string & name, const json & schema) -> std::string {
            // Tested before visit gets the schema. Excess depth is recorded, not thrown, so fn
            // carries on and check_errors reports it.
            if (common_json_nesting_exceeds(schema, COMMON_SCHEMA_MAX_JSON_DEPTH)) {
                converter.get_errors().push_back(nesting_error());
                return "";
            }
            return converter.visit(schema, name == "root" ? "" : name);
        },
        [&](json & schema) { converter.resolve_refs(schema, ""); },
    };
    fn(builder);
    // Must precede format_grammar: after a failed add_schema, fn may have built rules around an
    // empty rule name, and such a grammar must not be returned.
    converter.check_errors();
    return converter.format_grammar();
}

std::string common_json_schema_to_grammar(const json & schema, bool /*force_gbnf*/) {
    // checked before the copy: copying recurses through the document
    if (common_json_nesting_exceeds(schema, COMMON_SCHEMA_MAX_JSON_DEPTH)) {
        throw std::invalid_argument("JSON schema conversion failed:\n" + nesting_error());
    }
    // resolve_refs takes a mutable reference, so it works on a copy and the caller's schema stays
    // as it was.
    json copy = schema;
    return common_build_grammar([&](const common_grammar_builder & b) {
        // References go first, because add_schema can follow only those already recorded.
        b.resolve_refs(copy);
        b.add_schema("", copy);
    });
}

// ---------------------------------------------------------------------------------------------------------------
// schema questions

common_schema_info::common_schema_info() : impl(std::make_unique<common_schema_converter>(fetch_nothing, false)) {}

// Defined here, as are the moves, because unique_ptr needs the converter's full type to delete it
// and the header only declares that class.
common_schema_info::~common_schema_info() = default;

// The source is left with a null impl, so afterwards it may only be destroyed or assigned to.
common_schema_info::common_schema_info(common_schema_info &&) noexcept = default;

common_schema_info & common_schema_info::operator=(common_schema_info &&) noexcept = default;

// The references stay in the converter, where resolves_to_string looks them up. Without this call
// first, a schema that is just a $ref finds no target and gives false.
void common_schema_info::resolve_refs(json & schema) {
    impl->resolve_refs(schema, "");
}

namespace {

// Tries the keywords in turn and stops at the first that proves a string. visited ends reference
// cycles: with a pointing to b and b back to a, the second insert of a fails and the result is
// false. depth also bounds inline nesting, which visited does not see.
bool resolves_to_string_impl(const std::unordered_map<std::string, json> & refs, const json & schema,
                             std::unordered_set<std::string> & visited, int depth) {
    if (!schema.is_object() || depth > COMMON_SCHEMA_MAX_DEPTH) {
        return false;
    }
    // One matching alternative is enough; an empty list or a value that is not an array gives
    // false.
    auto any_of = [&](const char * key) {
        const json & alts = schema.at(key);
        if (!alts.is_array()) {
            return false;
        }
        for (const json & a : alts) {
            if (resolves_to_string_impl(refs, a, visited, depth + 1)) {
                return true;
            }
        }
        return false;
    };
    // A $ref decides alone: its target's result is returned and the keywords beside it are not
    // looked at.
    if (schema.contains("$ref")) {
        const std::string ref = schema.at("$ref").get<std::string>();
        if (!visited.insert(ref).second) {
            return false;
        }
        auto it = refs.find(ref);
        if (it == refs.end()) {
            return false;
        }
        return resolves_to_string_impl(refs, it->second, visited, depth + 1);
    }
    if (schema.contains("type")) {
        const json & type = schema.at("type");
        if (type == "string") {
            return true;
        }
        // A list of types needs just one string, so ["string", "null"] gives true. Other types do
        // not end the search; the keywords below may still match.
        if (type.is_array()) {
            for (const json & t : type) {
                if (t == "string") {
                    return true;
                }
            }
        }
    }
    if (schema.contains("oneOf") && any_of("oneOf")) {
        return true;
    }
    if (schema.contains("anyOf") && any_of("anyOf")) {
        return true;
    }
    // Unlike the two above, each member must resolve to a string, so the first that does not ends
    // the loop.
    if (schema.contains("allOf") && schema.at("allOf").is_array()) {
        bool all = true;
        for (const json & c : schema.at("allOf")) {
            if (!resolves_to_string_impl(refs, c, visited, depth + 1)) {
                all = false;
                break;
            }
        }
        if (all) {
            return true;
        }
    }
    if (schema.contains("const") && schema.at("const").is_string()) {
        return true;
    }
    // One string among the values suffices: [1, "a"] gives true.
    if (schema.contains("enum")) {
        const json & e = schema.at("enum");
        if (e.is_string()) {
            return true;
        }
        if (e.is_array()) {
            for (const json & v : e) {
                if (v.is_string()) {
                    return true;
                }
            }
        }
    }
    // These keywords constrain strings, so their presence counts even when no type is given.
    if (schema.contains("pattern") || schema.contains("minLength") || schema.contains("maxLength")) {
        return true;
    }
    if (schema.contains("format")) {
        const std::string f = schema.at("format").get<std::string>();
        static const char * const k_string_formats[] = { "uri",  "date",  "time",     "ipv4",     "ipv6",
                                                         "uuid", "email", "hostname", "date-time" };
        for (const char * s : k_string_formats) {
            if (f == s) {
                return true;
            }
        }
        // Accepts suffixed forms such as "uuid4". compare clips to the text's length, so a shorter
        // format simply differs.
        return f.compare(0, 4, "uuid") == 0;
    }
    return false;
}

}  // namespace

// Starts with an empty visited set, so one query's references do not affect the next.
bool common_schema_info::resolves_to_string(const json & schema) {
    std::unordered_set<std::string> visited;
    return resolves_to_string_impl(impl->get_refs(), schema, visited, 0);
}
