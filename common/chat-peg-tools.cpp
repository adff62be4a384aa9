// Tool-call parsers of the chat PEG builder: JSON call objects in their layouts, marker-delimited calls
// written argument by argument, and Python-style call lists.

#include "chat-peg-parser.h"

#include <algorithm>

// the builder has a member named json, so the JSON type goes by another name here
using ojson = nlohmann::ordered_json;

// Calls fn with the name and the "function" member of every function of a tool list, in order.
static void for_each_tool_function(const ojson & tools, const std::function<void(const std::string &, const ojson &)> & fn) {
    for (const auto & tool : tools) {
        // Entries that are not objects or have no "function" member are passed over silently, so a
        // mixed list still yields parsers for its functions. A function without a string "name"
        // makes the JSON library throw out of the loop.
        if (!tool.is_object() || !tool.contains("function")) {
            continue;
        }
        const ojson & f = tool.at("function");
        fn(f.at("name").get<std::string>(), f);
    }
}

// The result is a copy. A function that declares no parameters gets {}, which as a JSON schema
// puts no limit on the arguments.
static ojson tool_parameters_of(const ojson & f) {
    return f.contains("parameters") ? f.at("parameters") : ojson::object();
}

// (prefix, key) split at the first dot.
static std::pair<std::string, std::string> parse_key_spec(const std::string & spec) {
    // "function.name" gives ("function", "name") and "name" gives ("", "name"); an empty first
    // half is how the caller tells a plain key from a nested one. Only the first dot counts, so
    // "a.b.c" gives ("a", "b.c").
    const size_t dot = spec.find('.');
    if (dot == std::string::npos) {
        return { "", spec };
    }
    return { spec.substr(0, dot), spec.substr(dot + 1) };
}

namespace {

// Builds the parts that the layouts of standard_json_tools share. It holds only a reference, so it
// must not outlive the builder.
struct json_tool_pieces {
    common_chat_peg_builder & p;

    common_peg_parser q(const std::string & t) { return p.literal("\"" + t + "\""); }
    // White space is allowed around the colon but not taken after the value, so callers add their
    // own space() before a comma or brace.
    common_peg_parser member(const std::string & k, const common_peg_parser & v) {
        return q(k) + p.space() + p.literal(":") + p.space() + v;
    }
    // The quotes stay outside the "tool-name" node but inside the atomic. The closing quote keeps
    // a name from matching as the start of a longer one: with tools get and get_time, the parser
    // for get fails on "get_time" at the underscore, and the choice moves on to the next function.
    common_peg_parser name(const std::string & fn) {
        return p.atomic(p.literal("\"") + p.tool_name(p.literal(fn)) + p.literal("\""));
    }
    common_peg_parser args(const std::string & fn, const ojson & schema) {
        return p.tag("tool-args", p.schema(p.json(), "tool-" + fn + "-schema", schema, false));
    }
    common_peg_parser string_id() { return p.literal("\"") + p.tool_id(p.string_content('"')) + p.literal("\""); }
    // An id may be written as "7" or as 7; the "tool-id" node holds the bare 7 in both cases,
    // because string_id keeps the quotes outside it.
    common_peg_parser any_id() { return p.choice({ string_id(), p.tool_id(p.json_number()) }); }
    // One rule per function, with the "tool" tag around the whole call, so the name, id and
    // arguments found below that node belong to the same call.
    common_peg_parser wrap(const std::string & fn, const common_peg_parser & body) {
        return p.rule("tool-" + fn, p.tag("tool", body));
    }
};

} // namespace

common_peg_parser common_chat_peg_builder::standard_json_tools(
    const std::string & section_start, const std::string & section_end, const ojson & tools, bool parallel_tool_calls,
    bool force_tool_calls, const std::string & name_field, const std::string & args_field, bool array_wrapped,
    bool function_is_key, const std::string & id_field, const std::string & gen_id_field,
    const std::vector<std::string> & parameter_order, bool function_type_prefix) {
    if (!tools.is_array() || tools.empty()) {
        return epsilon();
    }
    // The defaults are filled in here, yet the branch for function names used as keys still tests
    // args_field itself, because there an empty field means that the arguments have no key at all.
    const std::string name_key = name_field.empty() ? "name" : name_field;
    const std::string args_key = args_field.empty() ? "arguments" : args_field;
    json_tool_pieces  j{ *this };
    // Starts as a choice without alternatives. Whichever layout applies adds one per function, and
    // the code after the branches wraps the result in the same way for all layouts.
    common_peg_parser c  = add(common_peg_choice_parser{});
    common_peg_parser sp = space();

    // The function name is the key here. With an empty args_field and no id fields the value is
    // the arguments object itself, as in {"get_time": {"zone": "UTC"}}; with args_field
    // "arguments" it becomes {"get_time": {"arguments": {"zone": "UTC"}}}.
    if (function_is_key) {
        for_each_tool_function(tools, [&](const std::string & fn, const ojson & f) {
            std::vector<common_peg_parser> parts;
            if (!id_field.empty()) {
                parts.push_back(optional(atomic(j.member(id_field, j.string_id())) + space() + optional(literal(",") + space())));
            }
            if (!gen_id_field.empty()) {
                // Unlike the id above, this one may also be a bare number.
                parts.push_back(optional(atomic(j.member(gen_id_field, j.any_id())) + space() + optional(literal(",") + space())));
            }
            const common_peg_parser a = args_field.empty() ? j.args(fn, tool_parameters_of(f)) : j.member(args_key, j.args(fn, tool_parameters_of(f)));
            parts.push_back(a);
            common_peg_parser value = a;
            if (!(args_field.empty() && parts.size() == 1)) {
                value = literal("{") + space();
                for (size_t i = 0; i < parts.size(); i++) {
                    value = i == 0 ? value + parts[i] : value + space() + parts[i];
                }
                value = value + space() + literal("}");
            }
            common_peg_parser body = tool_open(literal("{")) + space() + literal("\"") + tool_name(literal(fn)) +
                                     literal("\"") + space() + literal(":") + space() + value + space() + tool_close(literal("}"));
            c |= j.wrap(fn, body);
        });
    } else if (!parse_key_spec(name_key).first.empty() || !parse_key_spec(args_key).first.empty()) {
        // A dotted key moves name and arguments into one nested object: "function.name" and
        // "function.arguments" give the outer key "function" and a call such as {"function":
        // {"name": "get", "arguments": {}}}.
        const auto [name_prefix, name_inner] = parse_key_spec(name_key);
        const auto [args_prefix, args_inner] = parse_key_spec(args_key);
        // The prefix of the name key wins; that of the arguments key is used only when the name
        // has none. A key without a prefix keeps its full text and still goes inside the outer
        // object, so "function.name" with plain "arguments" gives the same layout.
        const std::string outer      = !name_prefix.empty() ? name_prefix : args_prefix;
        const std::string inner_name = !name_prefix.empty() ? name_inner : name_key;
        const std::string inner_args = !args_prefix.empty() ? args_inner : args_key;
        for_each_tool_function(tools, [&](const std::string & fn, const ojson & f) {
            common_peg_parser inner = literal("{") + space() + j.member(inner_name, j.name(fn)) + space() + literal(",") +
                                      space() + j.member(inner_args, j.args(fn, tool_parameters_of(f))) + space() + literal("}");
            common_peg_parser body = tool_open(literal("{")) + space();
            // Ids are read in the outer object, ahead of the nested one; a field with a dot gets
            // no parser in this layout. The comma belongs to the optional group, so a call without
            // the id has no comma to account for.
            if (!id_field.empty() && id_field.find('.') == std::string::npos) {
                body = body + optional(atomic(j.member(id_field, j.string_id())) + space() + literal(",") + space());
            }
            if (!gen_id_field.empty() && gen_id_field.find('.') == std::string::npos) {
                body = body + optional(atomic(j.member(gen_id_field, j.any_id())) + space() + literal(",") + space());
            }
            body = body + j.q(outer) + space() + literal(":") + space() + inner + space() + tool_close(literal("}"));
            c |= j.wrap(fn, body);
        });
    } else {
        for_each_tool_function(tools, [&](const std::string & fn, const ojson & f) {
            std::vector<std::pair<common_peg_parser, std::string>> members = {
                { j.member(name_key, j.name(fn)), name_key },
                { j.member(args_key, j.args(fn, tool_parameters_of(f))), args_key },
            };
            if (!id_field.empty()) {
                members.push_back({ optional(atomic(j.member(id_field, j.any_id()))), id_field });
            }
            if (!gen_id_field.empty()) {
                members.push_back({ optional(atomic(j.member(gen_id_field, j.any_id()))), gen_id_field });
            }
            // A key missing from parameter_order ranks at the size of the list, behind every
            // listed one. With the order {"id", "name"}, the keys name, arguments and id rank 1, 2
            // and 0, so the id comes first and arguments last.
            auto rank = [&parameter_order](const std::string & key) {
                return (size_t) (std::find(parameter_order.begin(), parameter_order.end(), key) - parameter_order.begin());
            };
            // Stability matters for equal ranks: with an empty parameter_order all keys rank 0 and
            // keep the order in which they were pushed, name first and arguments second.
            std::stable_sort(members.begin(), members.end(),
                             [&rank](const auto & a, const auto & b) { return rank(a.second) < rank(b.second); });
            common_peg_parser prefix = epsilon();
            if (function_type_prefix) {
                // The type member is optional as a group with its comma, so a call may also start
                // straight with its first sorted member.
                prefix = optional(j.q("type") + space() + literal(":") + space() + j.q("function") + space() + literal(",") + space());
            }
            common_peg_parser body = tool_open(literal("{")) + space() + prefix;
            for (size_t i = 0; i < members.size(); i++) {
                body = i == 0 ? body + members[i].first : body + space() + literal(",") + space() + members[i].first;
            }
            body = body + space() + tool_close(literal("}"));
            c |= j.wrap(fn, body);
        });
    }

    common_peg_parser calls = c;
    // Each further call must follow a comma, and the first call is not optional, so with
    // array_wrapped an empty [] does not match.
    if (parallel_tool_calls) {
        calls = c + zero_or_more(sp + literal(",") + sp + c);
    }
    if (array_wrapped) {
        calls = literal("[") + sp + calls + sp + literal("]");
    }
    common_peg_parser section = literal(section_start) + sp + calls + sp + literal(section_end);
    common_peg_parser r       = rule("tool-call", section, true);
    return force_tool_calls ? r : optional(r);
}

static std::string marker_or(const std::map<std::string, std::string> & markers, const std::string & key,
                             const std::string & fallback) {
    // An entry in the map wins even when its text is empty; the fallback covers absent keys only.
    auto it = markers.find(key);
    return it == markers.end() ? fallback : it->second;
}

// One argument parser per declared property, in declaration order; none without a non-empty "properties".
static std::vector<common_peg_parser> per_property(const ojson & f,
                                                   const std::function<common_peg_parser(const std::string &, const ojson &)> & make) {
    // The properties are walked in a local copy of the parameters. The references handed to make
    // end with this function, so make must copy whatever it wants to keep.
    std::vector<common_peg_parser> out;
    const ojson                    params = tool_parameters_of(f);
    if (!params.is_object() || !params.contains("properties") || !params.at("properties").is_object()) {
        return out;
    }
    for (const auto & [k, prop] : params.at("properties").items()) {
        out.push_back(make(k, prop));
    }
    return out;
}

common_peg_parser common_chat_peg_builder::standard_constructed_tools(const std::map<std::string, std::string> & markers,
                                                                      const ojson & tools, bool parallel_tool_calls,
                                                                      bool force_tool_calls) {
    if (!tools.is_array() || tools.empty()) {
        return epsilon();
    }
    const std::string start      = marker_or(markers, "tool_call_start_marker", "<tool_call>");
    const std::string stop       = marker_or(markers, "tool_call_end_marker", "</tool_call>");
    const std::string opener     = marker_or(markers, "function_opener", "<function=");
    const std::string name_sfx   = marker_or(markers, "function_name_suffix", ">");
    const std::string closer     = marker_or(markers, "function_closer", "</function>");
    const std::string key_prefix = marker_or(markers, "parameter_key_prefix", "<param=");
    const std::string key_suffix = marker_or(markers, "parameter_key_suffix", ">");
    const std::string par_closer = marker_or(markers, "parameter_closer", "</param>");

    common_peg_parser c = add(common_peg_choice_parser{});
    for_each_tool_function(tools, [&](const std::string & fn, const ojson & f) {
        // The property's schema is ignored: a value is plain text up to the closing marker,
        // whatever its declared type.
        const auto each = per_property(f, [&](const std::string & k, const ojson &) {
            // The key may come bare or in either kind of quotes, and the quotes then lie inside
            // the "tool-arg-name" node. The suffix that follows tells keys apart: with ">" the
            // parser for zone fails on "zone_id>" and the next property is tried.
            common_peg_parser names = choice({ literal(k), literal("\"" + k + "\""), literal("'" + k + "'") });
            return tag("tool-arg", sequence({ tool_arg_open(literal(key_prefix)), tool_arg_name(names), literal(key_suffix),
                                              tag("tool-arg-value", until(par_closer)), tool_arg_close(literal(par_closer)) }));
        });
        // Properties may come in any order, repeatedly or not at all; the schema's "required" list
        // plays no part in this parser.
        common_peg_parser args = each.empty() ? epsilon() : zero_or_more(choice(each) + space());
        common_peg_parser call = tool_open(literal(opener) + tool_name(literal(fn)) + literal(name_sfx)) + space() +
                                 tag("tool-args", args) + space() + tool_close(literal(closer));
        c |= rule("tool-" + fn, tag("tool", call));
    });
    // Both forms need at least one call between the section markers. Parallel calls are divided by
    // white space alone, without a comma.
    common_peg_parser section = parallel_tool_calls
                                    ? literal(start) + space() + one_or_more(c + space()) + literal(stop)
                                    : literal(start) + space() + c + space() + literal(stop);
    common_peg_parser r = rule("tool-call", section, true);
    return force_tool_calls ? r : optional(r);
}

common_peg_parser common_chat_peg_builder::python_style_tool_calls(const ojson & tools, bool parallel_tool_calls,
                                                                   bool allow_json_literals) {
    if (!tools.is_array() || tools.empty()) {
        return epsilon();
    }
    common_peg_parser c = add(common_peg_choice_parser{});
    for_each_tool_function(tools, [&](const std::string & fn, const ojson & f) {
        const auto each = per_property(f, [&](const std::string & k, const ojson & prop) {
            // Only a type that is exactly "string" counts; a list such as ["string", "null"]
            // compares unequal and takes the literal parser instead.
            const bool        is_string = prop.is_object() && prop.contains("type") && prop.at("type") == "string";
            // The quotes are kept inside the "tool-arg-value" node, so the string "3" stays
            // distinct from the number 3.
            common_peg_parser value =
                is_string ? tag("tool-arg-value", choice({ literal("\"") + string_content('"') + literal("\""),
                                                           literal("'") + string_content('\'') + literal("'") }))
                          : tag("tool-arg-value", allow_json_literals ? python_or_json_value() : python_value());
            // This syntax has no markers around an argument, so open and close wrap epsilon: they
            // take no text but give the argument the same tags as in the marker-delimited format.
            return tag("tool-arg", sequence({ tool_arg_open(epsilon()), tool_arg_name(literal(k)), literal("="), value,
                                              tool_arg_close(epsilon()) }));
        });
        common_peg_parser args = epsilon();
        // A function without properties has no alternatives to choose from, so its arguments stay
        // epsilon and the call matches as get_time().
        if (!each.empty()) {
            common_peg_parser a = choice(each);
            args                = a + zero_or_more(literal(",") + space() + a);
        }
        // The parenthesis is part of the atomic opening, so get does not match the start of
        // "get_time(".
        common_peg_parser call = tool_open(tool_name(literal(fn)) + literal("(")) + space() + tag("tool-args", args) +
                                 space() + tool_close(literal(")"));
        c |= rule("tool-" + fn, tag("tool", call));
    });
    if (parallel_tool_calls) {
        return literal("[") + space() + c + zero_or_more(literal(",") + space() + c) + space() + literal("]");
    }
    return literal("[") + space() + c + space() + literal("]");
}
