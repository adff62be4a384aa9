#pragma once

// The converter behind the JSON-schema grammars: walks schemas keyword by keyword into a rule table,
// with the primitive rule library and the integer-range and repetition text builders. Internal to the
// common layer.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

// Deepest nesting of schemas the walk follows (through properties, items, unions and references), and of
// groups in a pattern; deeper schemas are refused with a conversion error instead of exhausting the stack.
constexpr int    COMMON_SCHEMA_MAX_DEPTH      = 128;
// Deepest nesting of arrays and objects accepted in a schema document (it is copied and written out by
// routines that recurse).
constexpr size_t COMMON_SCHEMA_MAX_JSON_DEPTH = 512;

struct common_schema_builtin_rule {
    std::string              body;
    std::vector<std::string> dependencies;
};

const std::string & common_schema_space_rule();
// name -> rule; the tables are constant and shared by every converter
const std::unordered_map<std::string, common_schema_builtin_rule> & common_schema_primitive_rules();
const std::unordered_map<std::string, common_schema_builtin_rule> & common_schema_string_format_rules();
bool common_schema_is_reserved_name(const std::string & name);

// item repeated min to max times (max INT32_MAX: unbounded), with an optional separator between them.
std::string common_schema_build_repetition(const std::string & item, int32_t min_count, int32_t max_count,
                                           const std::string & separator);
// A ZBNF expression for exactly the decimal integers from min_value to max_value (INT64_MIN / INT64_MAX
// for no bound). Throws std::runtime_error when neither bound is set.
void common_schema_build_min_max_int(int64_t min_value, int64_t max_value, std::ostream & out,
                                     int decimals_left = 16, bool top_level = true);

class common_schema_converter {
  public:
    using json = nlohmann::ordered_json;

    common_schema_converter(std::function<json(const std::string &)> fetch_document, bool dotall);

    void        resolve_refs(json & schema, const std::string & url);
    std::string visit(const json & schema, const std::string & name);
    std::string _add_rule(const std::string & name, const std::string & body);
    std::string _add_primitive(const std::string & name, const common_schema_builtin_rule & rule);

    void        check_errors();
    std::string format_grammar() const;

    const std::unordered_map<std::string, json> & get_refs() const { return refs; }
    std::vector<std::string> &                    get_errors() { return errors; }

  private:
    std::function<json(const std::string &)> fetch_document;
    bool                                     dotall;
    std::map<std::string, std::string>       rules; // std::string orders by unsigned bytes
    std::unordered_map<std::string, json>    refs;
    std::unordered_set<std::string>          refs_in_progress;
    std::vector<std::string>                 errors;
    std::vector<std::string>                 warnings;
    int                                      depth = 0; // nesting of visit calls

    void        resolve_refs_walk(json & n, json & root, const std::string & url, int level);
    std::string _resolve_ref(const std::string & ref);
    std::string _generate_union_rule(const std::string & name, const std::vector<json> & alt_schemas);
    std::string _build_object_rule(const std::vector<std::pair<std::string, json>> & properties,
                                   const std::set<std::string> & required, const std::string & name,
                                   const json & additional_properties);
    std::string _not_strings(const std::vector<std::string> & strings);
    std::string _visit_pattern(const std::string & pattern, const std::string & name);
    std::string visit_all_of(const json & schema, const std::string & name, const std::string & rule_name);
    std::string visit_integer_range(const json & schema, const std::string & rule_name);
    // The compact JSON text of a value, or an error recorded (and "") when it nests too deeply to write.
    bool        checked_dump(const json & value, std::string & out);
};
