// The schema walk: rule insertion, references, unions, arrays, strings, integers, "allOf" merging,
// object rules with excluded-key rules, and string patterns.

#include "json-schema-converter.h"

#include "json-schema-to-grammar.h"
#include "common.h"
#include "peg-internal.h"

#include <climits>
#include <cmath>
#include <sstream>
#include <stdexcept>

using json = nlohmann::ordered_json;

namespace {

// The object and array bodies below spell this rule name out inside their own text, so changing
// the constant alone would leave those references pointing at no rule.
const std::string k_space = "space";

// Plain comparisons also hold for negative char values, which the C library's isspace must not be
// given uncast. Used when a reference's array index is read, to skip blanks in front of the
// digits.
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A 32-bit count from a JSON number, clamped to the 32-bit range; other values raise the library's type error.
int32_t read_int32(const json & v) {
    if (!v.is_number()) {
        return v.get<int32_t>();
    }
    if (v.is_number_float()) {
        // Both ends are tested before the cast because converting a double outside the target
        // range is undefined behaviour. A value such as 1e12 gives INT32_MAX, and 2.9 inside the
        // range loses its fraction and gives 2.
        const double d = v.get<double>();
        if (d >= static_cast<double>(INT32_MAX)) {
            return INT32_MAX;
        }
        if (d <= static_cast<double>(INT32_MIN)) {
            return INT32_MIN;
        }
        return static_cast<int32_t>(d);
    }
    if (v.is_number_unsigned()) {
        // Compared as unsigned, since a count above the signed range could turn negative if it
        // were converted first. 3000000000 is clamped to 2147483647.
        const uint64_t u = v.get<uint64_t>();
        return u > static_cast<uint64_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(u);
    }
    const int64_t i = v.get<int64_t>();
    return i > INT32_MAX ? INT32_MAX : i < INT32_MIN ? INT32_MIN : static_cast<int32_t>(i);
}

// A 64-bit integer bound cut toward zero; false when the number lies outside the 64-bit range.
bool read_int64(const json & v, int64_t & out) {
    if (!v.is_number()) {
        out = v.get<int64_t>(); // the library's type error
        return true;
    }
    if (v.is_number_float()) {
        // The range test below is negated as a whole so that a NaN, for which both comparisons are
        // false, is refused instead of reaching the cast.
        const double d = std::trunc(v.get<double>());
        // 2^63 is the first double past the range; the smallest value is exact
        if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) {
            return false;
        }
        out = static_cast<int64_t>(d);
        return true;
    }
    if (v.is_number_unsigned()) {
        const uint64_t u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(INT64_MAX)) {
            return false;
        }
        out = static_cast<int64_t>(u);
        return true;
    }
    out = v.get<int64_t>();
    return true;
}

// Accepts "uuid" itself and "uuid1" to "uuid5". Any other spelling, such as "uuid6", gives false,
// and visit goes on to its later string branches.
bool is_uuid_format(const std::string & f) {
    return f == "uuid" || (f.size() == 5 && f.compare(0, 4, "uuid") == 0 && f[4] >= '1' && f[4] <= '5');
}

}  // namespace

common_schema_converter::common_schema_converter(std::function<json(const std::string &)> fetch, bool dotall_) :
    fetch_document(std::move(fetch)),
    dotall(dotall_) {
    // Seeded before any schema is visited, so a schema rule that wants this name with a different
    // body is given a numbered one by _add_rule.
    rules[k_space] = common_schema_space_rule();
}

// Writes out only on success. A value nested too deeply is recorded in errors before dump, which
// recurses once per level, is called. Callers must test the result: most give up on the rule they
// were building, while the "allOf" merge just leaves that literal out.
bool common_schema_converter::checked_dump(const json & value, std::string & out) {
    if (common_json_nesting_exceeds(value, COMMON_SCHEMA_MAX_JSON_DEPTH)) {
        errors.push_back("JSON schema value nests deeper than " + std::to_string(COMMON_SCHEMA_MAX_JSON_DEPTH) +
                         " levels");
        return false;
    }
    out = value.dump();
    return true;
}

// Returns the name the body really got, which can differ from the one asked for, so callers must
// refer to the rule by the result. Adding "item" with bodies A, B, A, B yields item, item0, item,
// item0: an equal body shares its rule and a different one moves to the next free number, so a
// rule is never overwritten with different content.
std::string common_schema_converter::_add_rule(const std::string & name, const std::string & body) {
    const std::string clean = common_peg_sanitize_name(name);
    auto              it    = rules.find(clean);
    if (it == rules.end() || it->second == body) {
        rules[clean] = body;
        return clean;
    }
    for (size_t i = 0;; i++) {
        const std::string candidate = clean + std::to_string(i);
        auto              c         = rules.find(candidate);
        if (c == rules.end() || c->second == body) {
            rules[candidate] = body;
            return candidate;
        }
    }
}

// Inserts a built-in rule together with the rules its body mentions. The rule itself goes in first
// and a dependency is followed only while its name is absent from rules, so built-ins that mention
// each other do not recurse forever. The name may differ from the built-in's own: visit passes
// "root" when the whole schema is one primitive.
std::string common_schema_converter::_add_primitive(const std::string & name, const common_schema_builtin_rule & rule) {
    const std::string n = _add_rule(name, rule.body);
    for (const std::string & dep : rule.dependencies) {
        const common_schema_builtin_rule * dep_rule = nullptr;
        // The primitive table is asked first and the string formats second, so a name found in
        // both would come from the primitives.
        auto                               p        = common_schema_primitive_rules().find(dep);
        if (p != common_schema_primitive_rules().end()) {
            dep_rule = &p->second;
        } else {
            auto f = common_schema_string_format_rules().find(dep);
            if (f != common_schema_string_format_rules().end()) {
                dep_rule = &f->second;
            }
        }
        if (!dep_rule) {
            errors.push_back("Rule " + dep + " not known");
            continue;
        }
        if (rules.find(dep) == rules.end()) {
            _add_primitive(dep, *dep_rule);
        }
    }
    return n;
}

// ---------------------------------------------------------------------------------------------------------------
// references

void common_schema_converter::resolve_refs(json & schema, const std::string & url) {
    // Checked once for the whole document, because the walk recurses per nesting level and does
    // not stop itself.
    if (common_json_nesting_exceeds(schema, COMMON_SCHEMA_MAX_JSON_DEPTH)) {
        errors.push_back("JSON schema nests deeper than " + std::to_string(COMMON_SCHEMA_MAX_JSON_DEPTH) + " levels");
        return;
    }
    // The schema is passed both as the node to walk and as the root that "#/" references start
    // from. They are the same object, so a "$ref" rewritten during the walk is also changed in the
    // root.
    resolve_refs_walk(schema, schema, url, 0);
}

// Fills refs, which maps the full text of a reference to a copy of the schema it names;
// _resolve_ref and the "allOf" merge look references up there later. The walk therefore has to run
// before visit meets a "$ref". The level counts the steps down from the top of the current
// document.
void common_schema_converter::resolve_refs_walk(json & n, json & root, const std::string & url, int level) {
    if (n.is_array()) {
        for (json & x : n) {
            resolve_refs_walk(x, root, url, level + 1);
        }
        return;
    }
    if (!n.is_object()) {
        return;
    }
    // An object with "$ref" is not searched any further, so references inside its other members
    // are not collected. That matches visit, which ignores those members once it sees "$ref".
    if (!n.contains("$ref")) {
        for (auto & kv : n.items()) {
            resolve_refs_walk(kv.value(), root, url, level + 1);
        }
        return;
    }
    std::string ref = n.at("$ref").get<std::string>();
    if (refs.find(ref) != refs.end()) {
        return;
    }
    json target;
    if (ref.compare(0, 8, "https://") == 0) {
        // Whole documents are kept in refs too, under their address without the fragment. Two
        // references that differ only after the '#' share one entry, and the second needs no fetch
        // once the first has been stored.
        const std::string base = ref.substr(0, ref.find('#'));
        auto              it   = refs.find(base);
        if (it == refs.end()) {
            json doc = fetch_document(ref);
            // The document's own references are resolved before it is stored, so the copy in refs
            // already has its local "$ref" texts rewritten with base in front. When the reference
            // sits COMMON_SCHEMA_MAX_DEPTH or more levels down, the document is stored without
            // this step.
            if (level < COMMON_SCHEMA_MAX_DEPTH) {
                resolve_refs(doc, base);
            }
            it = refs.emplace(base, std::move(doc)).first;
        }
        target = it->second;
        // Without a '#', base equals ref, so the entry just stored is already the one that
        // _resolve_ref will ask for and no path has to be followed.
        const size_t hash = ref.find('#');
        if (hash == std::string::npos || hash + 1 >= ref.size()) {
            return;
        }
    } else if (ref.compare(0, 2, "#/") == 0) {
        // The document's address goes in front and is written back into the node, so that visit
        // later looks up exactly the key stored here. Without it, "#/definitions/a" in two
        // documents would name the same entry.
        target = root;
        ref    = url + ref;
        n["$ref"] = ref;
    } else {
        errors.push_back("Unsupported ref: " + ref);
        return;
    }
    const size_t             hash   = ref.find('#');
    const std::string        ptr    = hash == std::string::npos ? std::string() : ref.substr(hash + 1);
    // The path starts with a slash, so the first piece is the empty text before it and the loop
    // begins at 1. For "#/definitions/node" the steps taken are "definitions" and then "node".
    std::vector<std::string> pieces = common_string_split(ptr, "/");
    for (size_t i = 1; i < pieces.size(); i++) {
        const std::string & sel   = pieces[i];
        bool                found = false;
        if (target.is_array()) {
            size_t p = 0;
            while (p < sel.size() && is_blank(sel[p])) {
                p++;
            }
            // Starting at the size makes a piece that is not a number fail the bounds test below.
            // "-1" does not begin with a digit, keeps this value and is reported as not found.
            size_t index = target.size();
            if (p < sel.size() && sel[p] >= '0' && sel[p] <= '9') {
                index = std::stoull(sel.substr(p)); // out_of_range past 64 bits
            }
            if (index < target.size()) {
                // The child lives inside target, so it is copied out before target is overwritten
                // and its old content destroyed.
                json next = target[index];
                target    = std::move(next);
                found     = true;
            }
        } else if (target.is_object()) {
            auto it = target.find(sel);
            if (it != target.end()) {
                json next = *it;
                target    = std::move(next);
                found     = true;
            }
        }
        // Nothing is stored for a path that fails. Even if the dump is refused for its depth,
        // checked_dump has recorded an error of its own, so the failure always reaches
        // check_errors.
        if (!found) {
            std::string text;
            if (checked_dump(target, text)) {
                errors.push_back("Error resolving ref " + ref + ": " + sel + " not in " + text);
            }
            return;
        }
    }
    refs[ref] = std::move(target);
}

// Turns a reference into a rule name and visits its schema at most once at a time. While a
// reference is in progress, meeting it again only returns the name, without a visit. This is how a
// recursive schema becomes a recursive rule: a node whose "child" refers back to the node gets a
// body that mentions the node's own rule name.
std::string common_schema_converter::_resolve_ref(const std::string & ref) {
    const size_t      hash = ref.find('#');
    const std::string frag = hash == std::string::npos ? ref : ref.substr(hash + 1);
    std::string       name = "ref" + common_peg_sanitize_name(frag);
    if (rules.find(name) == rules.end() && refs_in_progress.find(ref) == refs_in_progress.end()) {
        refs_in_progress.insert(ref);
        // A reference that was never stored reads as null here, which visit turns into the generic
        // object rule. The copy keeps the schema independent of refs while the visit runs.
        const json resolved = refs[ref];
        name                = visit(resolved, name);
        refs_in_progress.erase(ref);
    }
    return name;
}

// Returns the body of a union, not the name of a rule, so callers still have to pass it to
// _add_rule. With an empty name the alternatives are called alternative-0, alternative-1 and so
// on; under the name "x" they are x-0 and x-1.
std::string common_schema_converter::_generate_union_rule(const std::string & name, const std::vector<json> & alts) {
    std::vector<std::string> names;
    for (size_t i = 0; i < alts.size(); i++) {
        names.push_back(visit(alts[i], name + (name.empty() ? "alternative-" : "-") + std::to_string(i)));
    }
    return common_string_join(names, " | ");
}

// ---------------------------------------------------------------------------------------------------------------
// the walk

std::string common_schema_converter::visit(const json & schema, const std::string & name) {
    // Visits nested through references count as well, because depth is a member shared by the
    // whole conversion. An empty return value means that an error was recorded; the walk still
    // carries on with the other parts, so that check_errors can report the problems together.
    if (depth >= COMMON_SCHEMA_MAX_DEPTH) {
        errors.push_back("JSON schema nests deeper than " + std::to_string(COMMON_SCHEMA_MAX_DEPTH) + " levels");
        return "";
    }
    // The destructor undoes the count on every way out, including the many early returns below and
    // exceptions from the JSON library.
    struct depth_guard {
        int & d;
        explicit depth_guard(int & v) : d(v) { d++; }
        ~depth_guard() { d--; }
    } guard(depth);

    const bool        is_obj    = schema.is_object();
    // A null type stands for a missing one. Most branches below accept it, so keywords such as
    // "properties" or "pattern" are enough to select a rule. The order of the branches is part of
    // the behaviour, as the first match decides and the keywords of later ones are not consulted.
    const json        type      = is_obj && schema.contains("type") ? schema.at("type") : json();
    const std::string format    = is_obj && schema.contains("format") ? schema.at("format").get<std::string>() : "";
    // A reserved name gets a trailing dash so that the schema's own rule does not take a built-in
    // one's place, and the empty name of the top schema becomes root. Unions, objects and arrays
    // still build their children's names from name, not from rule_name.
    const std::string rule_name = common_schema_is_reserved_name(name) ? name + "-" : name.empty() ? "root" : name;
    auto type_is = [&](const char * t) { return type.is_string() && type.get<std::string>() == t; };

    if (is_obj && schema.contains("$ref")) {
        return _add_rule(rule_name, _resolve_ref(schema.at("$ref").get<std::string>()));
    }
    if (is_obj && (schema.contains("oneOf") || schema.contains("anyOf"))) {
        // "oneOf" is taken when both are present, and either becomes the same plain union of
        // alternatives.
        const auto alts = schema.at(schema.contains("oneOf") ? "oneOf" : "anyOf").get<std::vector<json>>();
        return _add_rule(rule_name, _generate_union_rule(name, alts));
    }
    if (is_obj && type.is_array()) {
        // Each listed type gets a full copy of the schema with that single type, so the other
        // keywords stay with it. For ["string", "null"] with minLength 3, the string copy still
        // carries its minLength.
        std::vector<json> alts;
        for (const json & t : type) {
            json copy    = schema;
            copy["type"] = t;
            alts.push_back(std::move(copy));
        }
        return _add_rule(rule_name, _generate_union_rule(name, alts));
    }
    if (is_obj && schema.contains("const")) {
        // The literal is the JSON text of the value, so a string constant is matched with its
        // quotes and escapes.
        std::string text;
        if (!checked_dump(schema.at("const"), text)) {
            return "";
        }
        return _add_rule(rule_name, common_zbnf_format_literal(text));
    }
    if (is_obj && schema.contains("enum")) {
        std::vector<std::string> literals;
        for (const json & v : schema.at("enum")) {
            std::string text;
            if (!checked_dump(v, text)) {
                return "";
            }
            literals.push_back(common_zbnf_format_literal(text));
        }
        return _add_rule(rule_name, "(" + common_string_join(literals, " | ") + ")");
    }
    // An "additionalProperties" of true with no "properties" does not select this branch, since it
    // restricts nothing: with type "object" such a schema ends at the generic object rule, and
    // without a type at the rule for any value. A lone false does come here and gives a rule for
    // the empty object only.
    if (is_obj && (type.is_null() || type_is("object")) &&
        (schema.contains("properties") ||
         (schema.contains("additionalProperties") && schema.at("additionalProperties") != json(true)))) {
        std::set<std::string> required;
        if (schema.contains("required") && schema.at("required").is_array()) {
            for (const json & r : schema.at("required")) {
                if (r.is_string()) {
                    required.insert(r.get<std::string>());
                }
            }
        }
        // A vector keeps the declared order, which becomes the order of the keys in the grammar.
        std::vector<std::pair<std::string, json>> properties;
        if (schema.contains("properties") && schema.at("properties").is_object()) {
            for (const auto & kv : schema.at("properties").items()) {
                properties.emplace_back(kv.key(), kv.value());
            }
        }
        // Left null when the keyword is absent. _build_object_rule adds a rule for extra keys only
        // for true or a schema object, so an object with listed properties is closed unless the
        // schema opens it.
        const json additional = schema.contains("additionalProperties") ? schema.at("additionalProperties") : json();
        return _add_rule(rule_name, _build_object_rule(properties, required, name, additional));
    }
    if (is_obj && (type.is_null() || type_is("object") || type_is("string")) && schema.contains("allOf")) {
        return visit_all_of(schema, name, rule_name);
    }
    if (is_obj && (type.is_null() || type_is("array")) && (schema.contains("items") || schema.contains("prefixItems"))) {
        const json &      items  = schema.contains("items") ? schema.at("items") : schema.at("prefixItems");
        const std::string prefix = name + (name.empty() ? "" : "-");
        // An array of schemas describes a tuple in which each position has its own rule and none
        // can be left out. Two entries A and B give "[" space A "," space B space "]".
        if (items.is_array()) {
            std::string body = "\"[\" space ";
            for (size_t i = 0; i < items.size(); i++) {
                if (i > 0) {
                    body += " \",\" space ";
                }
                body += visit(items[i], prefix + "tuple-" + std::to_string(i));
            }
            body += " space \"]\"";
            return _add_rule(rule_name, body);
        }
        const std::string item_rule = visit(items, prefix + "item");
        // INT32_MAX stands for no upper limit. A "maxItems" written as 5.0 is stored as a float
        // and so counts as absent, while a fractional "minItems" is cut by read_int32.
        const int32_t     min_items = schema.contains("minItems") ? read_int32(schema.at("minItems")) : 0;
        const int32_t     max_items = schema.contains("maxItems") && schema.at("maxItems").is_number_integer() ?
                                          read_int32(schema.at("maxItems")) :
                                          INT32_MAX;
        return _add_rule(rule_name, "\"[\" space " +
                                        common_schema_build_repetition(item_rule, min_items, max_items, "\",\" space") +
                                        " space \"]\"");
    }
    // Pattern, format and length are tried in this order and the first that applies decides alone,
    // so a "minLength" next to a "pattern" has no effect.
    if (is_obj && (type.is_null() || type_is("string")) && schema.contains("pattern")) {
        return _visit_pattern(schema.at("pattern").get<std::string>(), rule_name);
    }
    if (is_obj && (type.is_null() || type_is("string")) && is_uuid_format(format)) {
        // No wrapper is added here: the result is the shared rule named after the format, not
        // rule_name. Only the top schema has to keep the name root. The branch for primitive types
        // below works the same way.
        return _add_primitive(rule_name == "root" ? "root" : format, common_schema_primitive_rules().at("uuid"));
    }
    if (is_obj && (type.is_null() || type_is("string")) &&
        common_schema_string_format_rules().count(format + "-string") != 0) {
        // The table is keyed by the format with "-string" appended, so "date" is looked up as
        // "date-string". A format without an entry is not an error; the schema falls through to
        // the branches below.
        const std::string prim = format + "-string";
        return _add_rule(rule_name, _add_primitive(prim, common_schema_string_format_rules().at(prim)));
    }
    if (is_obj && type_is("string") && (schema.contains("minLength") || schema.contains("maxLength"))) {
        // The limits count matches of the char rule between the two quotes. With minLength 2 and
        // maxLength 5 the body is a quote, two to five of them, and a quote.
        const std::string char_rule = _add_primitive("char", common_schema_primitive_rules().at("char"));
        const int32_t     min_len   = schema.contains("minLength") ? read_int32(schema.at("minLength")) : 0;
        const int32_t     max_len   = schema.contains("maxLength") ? read_int32(schema.at("maxLength")) : INT32_MAX;
        return _add_rule(rule_name,
                         "\"\\\"\" " + common_schema_build_repetition(char_rule, min_len, max_len, "") + " \"\\\"\"");
    }
    if (is_obj && type_is("integer") &&
        (schema.contains("minimum") || schema.contains("exclusiveMinimum") || schema.contains("maximum") ||
         schema.contains("exclusiveMaximum"))) {
        return visit_integer_range(schema, rule_name);
    }
    // Null, {} and [] all mean the generic object. An untyped schema that has members but none of
    // the keywords above, such as one with only a description, reaches the rule for any value
    // further down instead.
    if (schema.is_null() || (schema.is_structured() && schema.empty()) || (is_obj && type_is("object"))) {
        return _add_rule(rule_name, _add_primitive("object", common_schema_primitive_rules().at("object")));
    }
    if (is_obj && type.is_string() && common_schema_primitive_rules().count(type.get<std::string>()) != 0) {
        const std::string t = type.get<std::string>();
        return _add_primitive(rule_name == "root" ? "root" : t, common_schema_primitive_rules().at(t));
    }
    if (is_obj && type.is_null()) {
        return _add_rule(rule_name, _add_primitive("value", common_schema_primitive_rules().at("value")));
    }
    // What is left are schemas that are neither null nor an object, such as true or a non-empty
    // array, and objects whose type is not a known name.
    std::string text;
    if (checked_dump(schema, text)) {
        errors.push_back("Unrecognized schema: " + text);
    }
    return "";
}

// Works out an inclusive range and leaves the digits to common_schema_build_min_max_int. A missing
// bound stays at its end of the 64-bit range. An exclusiveMinimum of 5 and an exclusiveMaximum of
// 10 become 6 and 9.
std::string common_schema_converter::visit_integer_range(const json & schema, const std::string & rule_name) {
    int64_t min_value = INT64_MIN;
    int64_t max_value = INT64_MAX;
    // Returns false so that it can close the || chains below. It only sees numbers, as read_int64
    // throws for other values, so the dump here needs no depth check.
    auto    refuse    = [&](const char * key) {
        errors.push_back(std::string("Integer bound out of range: ") + key + " " + schema.at(key).dump());
        return false;
    };
    auto bound = [&](const char * key, int64_t & out) { return read_int64(schema.at(key), out) || refuse(key); };
    // an exclusive bound moves one step inwards; at the very end of the range no integer lies beyond it
    auto exclusive = [&](const char * key, int64_t edge, int64_t step, int64_t & out) {
        int64_t v = 0;
        if (!bound(key, v)) {
            return false;
        }
        if (v == edge) {
            return refuse(key);
        }
        out = v + step;
        return true;
    };
    // "minimum" takes precedence, and "exclusiveMinimum" is read only in its absence; the maximum
    // below follows the same rule. In both cases a failed bound has already been recorded in
    // errors.
    if (schema.contains("minimum") ? !bound("minimum", min_value) :
        schema.contains("exclusiveMinimum") && !exclusive("exclusiveMinimum", INT64_MAX, 1, min_value)) {
        return "";
    }
    if (schema.contains("maximum") ? !bound("maximum", max_value) :
        schema.contains("exclusiveMaximum") && !exclusive("exclusiveMaximum", INT64_MIN, -1, max_value)) {
        return "";
    }
    // Also catches an exclusiveMaximum one above the smallest value, which passes the edge test
    // and is then moved down onto it.
    if (max_value == INT64_MIN) { // its negation does not fit
        errors.push_back("Integer bound out of range: maximum " + std::to_string(max_value));
        return "";
    }
    std::ostringstream out;
    out << "(";
    common_schema_build_min_max_int(min_value, max_value, out, 16, true);
    out << ")";
    return _add_rule(rule_name, out.str());
}

// Folds the components into one property list and one count of enum literals, then builds a single
// rule. Only where a property comes from decides whether it is required: those of a direct item
// are, those seen only in "anyOf" alternatives are optional. The "required" lists of the
// components are not read.
std::string common_schema_converter::visit_all_of(const json & schema, const std::string & name,
                                                  const std::string & rule_name) {
    std::vector<std::pair<std::string, json>> properties;
    std::set<std::string>                     required;
    std::map<std::string, size_t>             literal_counts;
    std::set<std::string> following; // the references being merged, so a cycle of them ends
    auto merge = [&](const json & comp, bool is_required, auto & self) -> void {
        if (!comp.is_object()) {
            return;
        }
        if (comp.contains("$ref")) {
            const std::string ref = comp.at("$ref").get<std::string>();
            // The reference is erased again after its merge, so the same one can be merged by two
            // separate items; only meeting it inside itself stops the descent.
            if (following.insert(ref).second) {
                const json target = refs[ref];
                self(target, is_required, self);
                following.erase(ref);
            }
            return;
        }
        if (comp.contains("properties")) {
            if (comp.at("properties").is_object()) {
                for (const auto & kv : comp.at("properties").items()) {
                    properties.emplace_back(kv.key(), kv.value());
                    if (is_required) {
                        required.insert(kv.key());
                    }
                }
            }
            // A component with "properties" is done here, so an "enum" beside them is not counted.
            return;
        }
        if (comp.contains("enum")) {
            for (const json & v : comp.at("enum")) {
                std::string text;
                if (checked_dump(v, text)) {
                    literal_counts[common_zbnf_format_literal(text)]++;
                }
            }
        }
    };
    const json & all_of = schema.at("allOf");
    for (const json & item : all_of) {
        if (item.is_object() && item.contains("anyOf")) {
            for (const json & alt : item.at("anyOf")) {
                merge(alt, false, merge);
            }
        } else {
            merge(item, true, merge);
        }
    }
    if (!literal_counts.empty()) {
        std::vector<std::string> common;
        for (const auto & [lit, count] : literal_counts) {
            // A literal is kept when its count equals the number of "allOf" items, which gives the
            // intersection of their enums. For ["a", "b"] and ["b", "c"] the counts are 1, 2 and
            // 1, so only "b" remains. A non-empty intersection replaces the object rule entirely.
            if (count == all_of.size()) {
                common.push_back(lit);
            }
        }
        if (!common.empty()) {
            return _add_rule(rule_name, "(" + common_string_join(common, " | ") + ")");
        }
    }
    return _add_rule(rule_name, _build_object_rule(properties, required, name, json()));
}

// ---------------------------------------------------------------------------------------------------------------
// objects

std::string common_schema_converter::_build_object_rule(const std::vector<std::pair<std::string, json>> & properties,
                                                        const std::set<std::string> & required,
                                                        const std::string & name, const json & additional) {
    // Puts the required keys first and the optional ones after them, each group in the order of
    // properties. A text must follow that order to match, even where the schema mixes the two
    // groups.
    const std::string                            prefix = name.empty() ? "" : name + "-";
    std::unordered_map<std::string, std::string> kv_rules;
    std::vector<std::string>                     required_props;
    std::vector<std::string>                     optional_props;
    std::vector<std::string>                     all_names;
    for (const auto & [prop_name, prop_schema] : properties) {
        const std::string value_rule = visit(prop_schema, prefix + prop_name);
        // Dumping the key as JSON adds its quotes and escapes, so the literal matches the key as
        // it appears in the text.
        kv_rules[prop_name]          = _add_rule(prefix + prop_name + "-kv",
                                                 common_zbnf_format_literal(json(prop_name).dump()) + " space \":\" space " +
                                                     value_rule);
        (required.count(prop_name) != 0 ? required_props : optional_props).push_back(prop_name);
        all_names.push_back(prop_name);
    }
    if (additional == json(true) || additional.is_object()) {
        const std::string sub_name   = prefix + "additional";
        const std::string value_rule = additional.is_object() ?
                                           visit(additional, sub_name + "-value") :
                                           _add_primitive("value", common_schema_primitive_rules().at("value"));
        // With no named properties any string may be the key. Otherwise the key must differ from
        // each listed name, or an extra member could repeat a named property with a value of the
        // wrong type.
        const std::string key_rule   = properties.empty() ?
                                           _add_primitive("string", common_schema_primitive_rules().at("string")) :
                                           _add_rule(sub_name + "-k", _not_strings(all_names));
        kv_rules["*"]                = _add_rule(sub_name + "-kv", key_rule + " \":\" space " + value_rule);
        // The "*" entry stands for the extra members. It goes last, so they follow the named keys,
        // and own repeats it where a named key occurs at most once.
        optional_props.push_back("*");
    }

    std::string rule = "\"{\" space ";
    for (size_t i = 0; i < required_props.size(); i++) {
        if (i > 0) {
            rule += " \",\" space ";
        }
        rule += kv_rules[required_props[i]];
    }
    if (!optional_props.empty()) {
        // own(i, optional): key i alone; rest[i]: the rule for every subset of the keys after i
        auto own = [&](size_t i, bool first_optional) {
            const std::string & k     = optional_props[i];
            const std::string & kv    = kv_rules[k];
            const std::string   comma = "( \",\" space " + kv + " )";
            if (first_optional) {
                return comma + (k == "*" ? "*" : "?");
            }
            return kv + (k == "*" ? " " + comma + "*" : "");
        };
        // Each alternative starts with a different first key and continues with the rule for what
        // may follow, so a comma appears only between keys that are present. For a, b and c,
        // a-rest is an optional b followed by b-rest, b-rest is an optional c, and the group reads
        // ( a-kv a-rest | b-kv b-rest | c-kv )?.
        const size_t             n = optional_props.size();
        std::vector<std::string> rest(n);
        // Runs from the last key but one down to the first, because each body mentions the name of
        // the next rest rule. With a single key it does not run at all, and rest[n - 1] stays
        // empty and unused.
        for (size_t i = n - 1; i-- > 0;) {
            std::string body = own(i + 1, true);
            if (i + 2 < n) {
                body += " " + rest[i + 1];
            }
            rest[i] = _add_rule(prefix + optional_props[i] + "-rest", body);
        }
        rule += " (";
        // The comma after the required keys sits inside the optional group, so it is only written
        // when an optional key really follows.
        if (!required_props.empty()) {
            rule += " \",\" space ( ";
        }
        for (size_t i = 0; i < n; i++) {
            if (i > 0) {
                rule += " | ";
            }
            rule += own(i, false);
            if (i + 1 < n) {
                rule += " " + rest[i];
            }
        }
        if (!required_props.empty()) {
            rule += " )";
        }
        rule += " )?";
    }
    rule += " space \"}\"";
    return rule;
}

// Builds the body for a quoted string that equals none of the given ones. For "ab" alone it is ["]
// ( [a] ([b] char+ | [^"b] char*)? | [^"a] char* )? ["]. This takes "a" and "abc" but not "ab".
std::string common_schema_converter::_not_strings(const std::vector<std::string> & strings) {
    // byte trie, children ordered by the byte as a signed 8-bit value
    struct trie_node {
        std::map<int8_t, size_t> children;
        bool                     ends_here = false;
    };
    std::vector<trie_node> nodes(1);
    for (const std::string & s : strings) {
        size_t cur = 0;
        for (const char c : s) {
            const auto key = static_cast<int8_t>(c);
            auto       it  = nodes[cur].children.find(key);
            if (it == nodes[cur].children.end()) {
                // Growing the vector may move the nodes, so the link is made through nodes[cur]
                // afterwards. Children are held as indexes for the same reason.
                nodes.emplace_back();
                it = nodes[cur].children.emplace(key, nodes.size() - 1).first;
            }
            cur = it->second;
        }
        nodes[cur].ends_here = true;
    }
    const std::string char_rule = _add_primitive("char", common_schema_primitive_rules().at("char"));

    // written with an explicit stack: a long property name would otherwise nest the calls as deep as it is long
    std::string out = "[\"] ( ";
    struct frame {
        size_t                                   node;
        std::map<int8_t, size_t>::const_iterator next;
        bool                                     first;
    };
    // The frames hold iterators into the nodes' child maps, so the trie must be complete before
    // this walk starts.
    std::vector<frame> stack;
    stack.push_back({ 0, nodes[0].children.begin(), true });
    while (!stack.empty()) {
        frame &           f = stack.back();
        const trie_node & n = nodes[f.node];
        if (f.next != n.children.end()) {
            if (!f.first) {
                out += " | ";
            }
            // The frame is advanced before a child is pushed, because push_back may move the
            // frames and leave f dangling. Nothing uses f between the push and the continue.
            f.first                      = false;
            const auto [byte, child]     = *f.next;
            ++f.next;
            out += '[';
            out += static_cast<char>(byte);
            out += ']';
            if (!nodes[child].children.empty()) {
                out += " (";
                stack.push_back({ child, nodes[child].children.begin(), true });
            } else if (nodes[child].ends_here) {
                // The excluded string ends here, so at least one more character must follow to
                // make the key different.
                out += " " + char_rule + "+";
            }
            continue;
        }
        // The way out of the trie: a byte that continues no excluded string, and is not the
        // closing quote, may be followed by anything.
        if (!n.children.empty()) {
            out += " | [^\"";
            for (const auto & [byte, child] : n.children) {
                out += static_cast<char>(byte);
            }
            out += "] " + char_rule + "*";
        }
        const bool ends_here = n.ends_here;
        stack.pop_back();
        if (!stack.empty()) {
            // a key that stops at a proper prefix of an excluded string is allowed
            out += ends_here ? ")" : ")?";
        }
    }
    out += " )";
    // Without an empty string among the excluded ones, the whole content may be missing, which
    // allows the empty key.
    if (!nodes[0].ends_here) {
        out += "?";
    }
    out += " [\"]";
    return out;
}

// ---------------------------------------------------------------------------------------------------------------
// patterns

std::string common_schema_converter::_visit_pattern(const std::string & pattern, const std::string & name) {
    // Both anchors are demanded because the rule always covers the whole string between its
    // quotes. They are stripped before parsing, so "^$" leaves an empty pattern.
    if (pattern.size() < 2 || pattern.front() != '^' || pattern.back() != '$') {
        errors.push_back("Pattern must start with '^' and end with '$'");
        return "";
    }
    const std::string sub    = pattern.substr(1, pattern.size() - 2);
    const size_t      length = sub.size();
    // One read position shared by all levels of transform: a nested call consumes its group and
    // the caller carries on right after it.
    size_t            i      = 0;
    // Maps the text of a repeated item to the helper rule made for it, so equal items within one
    // pattern share a rule.
    std::unordered_map<std::string, std::string> sub_rule_ids;

    static const std::string non_literal = "|.()[]{}*+?";
    static const std::string regex_only  = "^$.[]()|{}*+?";
    auto is_non_literal = [](char c) { return non_literal.find(c) != std::string::npos; };

    using item = std::pair<std::string, bool>; // text, is literal
    auto to_rule = [](const item & it) { return it.second ? "\"" + it.first + "\"" : it.first; };
    auto get_dot = [&]() { return _add_rule("dot", dotall ? "[\\U00000000-\\U0010FFFF]" : "[^\\x0A\\x0D]"); };

    // Neighbouring literals are joined again because the scanner splits them in front of special
    // characters. In "ab(" it yields "a" and "b", which end up as one literal "ab".
    auto join_seq = [&](const std::vector<item> & seq) -> item {
        std::vector<item> merged;
        for (const item & it : seq) {
            if (it.second && !merged.empty() && merged.back().second) {
                merged.back().first += it.first;
            } else {
                merged.push_back(it);
            }
        }
        std::vector<std::string> rendered;
        for (const item & it : merged) {
            rendered.push_back(to_rule(it));
        }
        return { common_string_join(rendered, " "), false };
    };

    auto transform = [&](int level, auto & self) -> item {
        std::vector<item> seq;
        if (level > COMMON_SCHEMA_MAX_DEPTH) {
            errors.push_back("Pattern nests groups deeper than " + std::to_string(COMMON_SCHEMA_MAX_DEPTH) + " levels");
            // Moving to the end makes the loops of all the enclosing levels stop too, so this
            // error is recorded once.
            i = length;
            return { "", false };
        }
        while (i < length) {
            const char c = sub[i];
            if (c == '(') {
                i++;
                if (i < length && sub[i] == '?') {
                    if (i + 1 < length && sub[i + 1] == ':') {
                        i += 2;
                    } else {
                        // Other "(?" groups are skipped up to their matching parenthesis and
                        // contribute nothing to the rule. The count starts at 1 for the
                        // parenthesis already consumed, and an escaped one is stepped over without
                        // being counted.
                        warnings.push_back("Unsupported pattern syntax");
                        int d = 1;
                        while (i < length) {
                            if (sub[i] == '\\') {
                                i = std::min(i + 2, length);
                                continue;
                            }
                            if (sub[i] == '(') {
                                d++;
                            } else if (sub[i] == ')') {
                                d--;
                            }
                            i++;
                            if (d == 0) {
                                break;
                            }
                        }
                        continue;
                    }
                }
                // The group is stored as one non-literal item, so a quantifier behind it applies
                // to all of it.
                seq.push_back({ "(" + to_rule(self(level + 1, self)) + ")", false });
            } else if (c == ')') {
                i++;
                if (level == 0) {
                    errors.push_back("Unbalanced parentheses");
                }
                return join_seq(seq);
            } else if (c == '*' || c == '+' || c == '?') {
                if (seq.empty()) {
                    errors.push_back(std::string("Nothing to repeat before '") + c + "'");
                } else {
                    // Only the last item is repeated, and a literal gets its quotes before the
                    // operator is added: for "abc+" the items "ab" and "c" become "ab" "c"+.
                    seq.back() = { to_rule(seq.back()) + c, false };
                }
                i++;
            } else if (c == '.') {
                seq.push_back({ get_dot(), false });
                i++;
            } else if (c == '[') {
                std::string cls = "[";
                i++;
                while (i < length && sub[i] != ']') {
                    if (sub[i] == '\\') {
                        // An escape is copied as a pair, so an escaped closing bracket does not
                        // end the class.
                        cls += sub.substr(i, 2);
                        i = std::min(i + 2, length);
                    } else {
                        cls += sub[i];
                        i++;
                    }
                }
                if (i >= length) {
                    errors.push_back("Unbalanced square brackets");
                }
                cls += "]";
                i = std::min(i + 1, length);
                seq.push_back({ cls, false });
            } else if (c == '{') {
                std::string counts;
                i++;
                while (i < length && sub[i] != '}') {
                    counts += sub[i];
                    i++;
                }
                if (i >= length) {
                    errors.push_back("Unbalanced curly brackets");
                }
                i = std::min(i + 1, length);
                const std::vector<std::string> nums      = common_string_split(counts, ",");
                int32_t                        min_times = 0;
                // These defaults fill an empty side: {2,} means at least 2 and {,5} means 0 to 5.
                // A single number sets both, so {3} means exactly 3.
                int32_t                        max_times = INT32_MAX;
                bool                           bad       = false;
                auto read_num = [&](const std::string & s, int32_t & out) {
                    try {
                        out = std::stoi(s); // out_of_range propagates
                    } catch (const std::invalid_argument &) {
                        bad = true;
                    }
                };
                if (nums.size() == 1) {
                    read_num(nums[0], min_times);
                    max_times = min_times;
                } else if (nums.size() == 2) {
                    if (!nums[0].empty()) {
                        read_num(nums[0], min_times);
                    }
                    if (!nums[1].empty()) {
                        read_num(nums[1], max_times);
                    }
                } else {
                    errors.push_back("Wrong number of values in curly brackets");
                }
                if (bad) {
                    errors.push_back("Invalid number in curly brackets");
                    return { "", false };
                }
                if (seq.empty()) {
                    errors.push_back("Nothing to repeat before '{'");
                    continue;
                }
                item &      last = seq.back();
                std::string sub_item;
                if (last.second) {
                    sub_item = "\"" + last.first + "\"";
                } else {
                    // A literal is repeated in place, but anything else first gets a rule of its
                    // own, numbered after the pattern's name. For "(ab){2}" that rule holds ("ab")
                    // and the repetition refers to it.
                    auto it = sub_rule_ids.find(last.first);
                    if (it == sub_rule_ids.end()) {
                        const std::string id = _add_rule(name + "-" + std::to_string(sub_rule_ids.size() + 1), last.first);
                        it                   = sub_rule_ids.emplace(last.first, id).first;
                    }
                    sub_item = it->second;
                }
                last = { common_schema_build_repetition(sub_item, min_times, max_times, ""), false };
            } else if (c == '|') {
                // Passed on as grammar text, where it separates alternatives too. The parentheses
                // around each group, and around the whole pattern at the end, limit how far it
                // reaches.
                seq.push_back({ "|", false });
                i++;
            } else if (c == ']' || c == '}') {
                // a closing bracket nothing opened stands for itself
                seq.push_back({ std::string(1, c), true });
                i++;
            } else {
                // A character directly before a special one, other than a dot, is left for the
                // next round unless it is the first of its literal. This gives a following
                // quantifier one character to act on instead of the whole run.
                std::string lit;
                while (i < length) {
                    if (sub[i] == '\\' && i + 1 < length) {
                        const char next = sub[i + 1];
                        // An escaped regex operator is an ordinary character inside a grammar
                        // literal, so its backslash is dropped; other escapes are kept as they
                        // are. A bare quote gains a backslash below, since it would otherwise end
                        // the literal.
                        if (regex_only.find(next) != std::string::npos) {
                            lit += next;
                        } else {
                            lit += sub.substr(i, 2);
                        }
                        i += 2;
                    } else if (sub[i] == '"') {
                        lit += "\\\"";
                        i++;
                    } else if (!is_non_literal(sub[i]) &&
                               (i == length - 1 || lit.empty() || sub[i + 1] == '.' || !is_non_literal(sub[i + 1]))) {
                        lit += sub[i];
                        i++;
                    } else {
                        break;
                    }
                }
                if (!lit.empty()) {
                    seq.push_back({ lit, true });
                }
            }
        }
        return join_seq(seq);
    };
    const item result = transform(0, transform);
    // Without the inner parentheses a top-level '|' would split the quotes between its
    // alternatives: "^a|b$" would take an opening quote with a, or b with a closing quote.
    return _add_rule(name, "\"\\\"\" (" + to_rule(result) + ") \"\\\"\"");
}

// ---------------------------------------------------------------------------------------------------------------
// results

void common_schema_converter::check_errors() {
    // Has to run before the grammar is used, since a part that failed leaves an empty name in the
    // rules around it. Errors are thrown together in one message, and in that case the warnings
    // are not printed.
    if (!errors.empty()) {
        throw std::invalid_argument("JSON schema conversion failed:\n" + common_string_join(errors, "\n"));
    }
    if (!warnings.empty()) {
        fprintf(stderr, "WARNING: JSON schema conversion was incomplete: %s\n",
                common_string_join(warnings, "; ").c_str());
    }
}

// Writes one line per rule in the iteration order of rules, whatever the order in which they were
// added. It does not look at errors.
std::string common_schema_converter::format_grammar() const {
    std::string out;
    for (const auto & [name, body] : rules) {
        out += name + " ::= " + body + "\n";
    }
    return out;
}
