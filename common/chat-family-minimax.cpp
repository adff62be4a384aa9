// MiniMax-M3: every structural marker carries the prefix "]<]minimax[>["; reasoning between "<mm:think>"
// and "</mm:think>", tool calls as invoke elements inside one block, one element per argument whose value
// is raw text, nested elements (objects, arrays) or JSON.

#include "chat-family.h"
#include "json-schema-to-grammar.h"

#include <stdexcept>

using json = nlohmann::ordered_json;

namespace {

// The literals, the preserved tokens and the grammar trigger are all built from this one string,
// so they cannot drift apart. The think tags are matched without it.
const std::string k_m = "]<]minimax[>[";

// Builds the argument parsers of one tool; depth counts nested object, array and alternative schemas.
struct minimax_args_builder {
    // The builder only borrows these, so it must not outlive the parser builder, the schema info
    // or the tool name.
    common_chat_peg_builder & p;
    common_schema_info &      info;
    const std::string &       tool_name;

    // The limit itself is still allowed; only a greater depth throws. Since args() and value()
    // call each other, this also bounds the recursion on deeply nested schemas.
    void check_depth(int depth) const {
        if (depth > COMMON_CHAT_MINIMAX_M3_MAX_SCHEMA_DEPTH) {
            throw std::invalid_argument("The parameters of tool '" + tool_name + "' nest deeper than " +
                                        std::to_string(COMMON_CHAT_MINIMAX_M3_MAX_SCHEMA_DEPTH) + " levels");
        }
    }

    // Matches the properties of one object schema. Required ones come first, each once and in
    // schema order; optional ones follow in any order and number. The schema must have a
    // "properties" key, which both callers check.
    common_peg_parser args(const json & schema, const std::string & prefix, int depth) {
        check_depth(depth);
        const std::set<std::string> required = common_chat_family_required_names(schema);
        std::vector<common_peg_parser> req;
        std::vector<common_peg_parser> opt;
        if (schema.at("properties").is_object()) {
            for (const auto & [key, prop] : schema.at("properties").items()) {
                // The path becomes part of the rule name, which keeps equal keys at different
                // levels apart: "city" inside "place" of tool "w" gives "tool-w-arg-place-city".
                const std::string name = prefix + "-" + key;
                const common_peg_parser arg =
                    p.rule(name, p.tag("tool-arg", p.tool_arg_open(p.literal(k_m + "<") + p.tool_arg_name(p.literal(key)) +
                                                                   p.literal(">")) +
                                                       value(prop, name, k_m + "</" + key + ">", depth + 1)));
                (required.count(key) ? req : opt).push_back(arg);
            }
        }
        // Stays empty when the schema has no properties, so an object without arguments still
        // matches.
        common_peg_parser out = p.epsilon();
        for (size_t i = 0; i < req.size(); i++) {
            // The first parser replaces the empty one, so whitespace is expected only between
            // arguments; the callers deal with the space around them.
            out = i == 0 ? req[i] : out + p.space() + req[i];
        }
        // With a and b required and c optional, "a b", "a b c" and "a b c c" match, but "b a" does
        // not.
        if (!opt.empty()) {
            out = out + p.zero_or_more(p.space() + p.choice(opt));
        }
        return out;
    }

    // Every path through here also consumes the closing tag, so callers must not add it again. The
    // order of the tests decides the form: string, alternatives, object, array, then plain JSON.
    common_peg_parser value(const json & schema, const std::string & name, const std::string & close_text, int depth) {
        check_depth(depth);
        const common_peg_parser close = p.tool_arg_close(p.literal(close_text));
        // A string is raw text up to its closing tag, without quotes or escapes, so quotes and
        // line breaks in it are kept as written.
        if (info.resolves_to_string(schema)) {
            return p.ac(p.tag("tool-arg-string-value", p.until(close_text)) + close, close_text);
        }
        for (const char * key : { "oneOf", "anyOf" }) {
            if (schema.is_object() && schema.contains(key) && schema.at(key).is_array() && !schema.at(key).empty()) {
                std::vector<common_peg_parser> alts;
                const json &                   list = schema.at(key);
                for (size_t i = 0; i < list.size(); i++) {
                    // Each alternative ends in the same closing tag, so it wins only if it reads
                    // the value to its end. The index keeps the rule names distinct.
                    alts.push_back(value(list[i], name + "-" + std::to_string(i), close_text, depth + 1));
                }
                return p.choice(alts);
            }
        }
        // A "type" that is a list, such as ["integer", "null"], is not a string. It leaves the
        // name empty and the value is read as JSON.
        const bool typed = schema.is_object() && schema.contains("type") && schema.at("type").is_string();
        const std::string type = typed ? schema.at("type").get<std::string>() : "";
        // A nested object costs two levels: its value is checked at depth 1, its properties at 2
        // and their values at 3. An object without "properties" has no known keys and is read as
        // JSON.
        if (type == "object" && schema.contains("properties")) {
            return p.tag("tool-arg-object", args(schema, name, depth + 1)) + p.space() + close;
        }
        if (type == "array" && schema.contains("items")) {
            const std::string item_name = name + "-item";
            const common_peg_parser item =
                p.rule(item_name, p.tag("tool-arg-item", p.literal(k_m + "<item>") +
                                                             value(schema.at("items"), item_name, k_m + "</item>", depth + 1)));
            // No items at all also match, which is how an empty array is read.
            return p.tag("tool-arg-array", p.zero_or_more(p.space() + item)) + p.space() + close;
        }
        return p.tag("tool-arg-value", p.schema(p.json(), name + "-schema", schema)) + close;
    }
};

} // namespace

// Sets up markers and delimiters, then reads the output as start, optional reasoning and one body,
// which is schema JSON, text with calls, or text alone.
common_chat_params common_chat_params_init_minimax_m3(const common_chat_template & tmpl,
                                                      const autoparser::generation_params & params) {
    common_chat_params out;
    const auto         f = common_chat_family_flags_of(params, true);

    common_chat_family_render(out, tmpl, params);
    // Taken before the later calls are handed "out", so the continuation and the start of the
    // parser work from the same rendered text.
    const std::string G = out.generation_prompt;
    out.format             = COMMON_CHAT_FORMAT_PEG_MINIMAX_M3;
    out.supports_thinking  = true;
    out.thinking_start_tag = "<mm:think>";
    out.thinking_end_tags  = { "</mm:think>" };
    out.preserved_tokens   = { k_m, "<tool_call>", "</tool_call>", "<mm:think>", "</mm:think>" };
    out.message_delimiters.add(COMMON_CHAT_ROLE_ASSISTANT, "]~b]ai");
    out.message_delimiters.add(COMMON_CHAT_ROLE_USER, "]~b]user");
    out.message_delimiters.add(COMMON_CHAT_ROLE_TOOL, "]~b]tool");
    out.message_delimiters.add(COMMON_CHAT_ROLE_SYSTEM, "]~b]developer");
    out.message_delimiters.add(COMMON_CHAT_ROLE_SYSTEM, "]~b]system");
    common_chat_family_continue(out, params, G + "<mm:think>", "</mm:think>");

    const common_peg_arena arena = common_chat_family_build_parser(out, [&](common_chat_peg_builder & p) {
        const common_peg_parser start     = p.prefix(G, "<mm:think>");
        common_peg_parser       reasoning = p.epsilon();
        if (f.extract_reasoning) {
            const std::string       close = "</mm:think>";
            // If thinking is turned off, a think block is still read, but without a tag, so its
            // text reaches neither the reasoning nor the content.
            const common_peg_parser think =
                params.enable_thinking
                    ? p.literal("<mm:think>") + p.space() +
                          p.ac(p.tag("reasoning", p.until(close)) + p.literal(close), close)
                    : p.literal("<mm:think>") + p.ac(p.until(close) + p.literal(close), close);
            // A closing tag alone is accepted as well, for output in which the block was already
            // open or left empty.
            reasoning = p.optional(p.choice({ think, p.literal(close) }));
        }

        common_peg_parser body = p.epsilon();
        if (f.has_response_format) {
            body = p.rule("response-format",
                          common_chat_family_fenced_json(p, "response-format-schema", params.json_schema));
        } else if (f.tools_active) {
            common_peg_parser invoke = p.choice(std::vector<common_peg_parser>{});
            autoparser::foreach_function(params.tools, [&](const json & tool) {
                const json &      fn     = tool.at("function");
                const std::string name   = fn.at("name").get<std::string>();
                json              schema = common_chat_family_parameters_of(fn);
                common_schema_info info;
                // References have to be resolved before the builder asks whether a schema comes
                // down to a string.
                info.resolve_refs(schema);
                minimax_args_builder b{ p, info, name };
                // A tool without "properties" gets an empty argument parser, so its invoke element
                // matches with nothing but whitespace inside.
                const common_peg_parser args = schema.is_object() && schema.contains("properties")
                                                   ? b.args(schema, "tool-" + name + "-arg", 0)
                                                   : p.epsilon();
                invoke |= p.rule("tool-" + name,
                                 p.tag("tool", p.tool_open(p.literal(k_m + "<invoke name=\"") + p.tool_name(p.literal(name)) +
                                                           p.literal("\">")) +
                                                   p.space() + args + p.space() +
                                                   p.tool_close(p.literal(k_m + "</invoke>"))));
            });
            // One block holds at least one invoke element. Parallel calls are further invoke
            // elements in the same block, not further blocks.
            common_peg_parser inner = p.literal(k_m + "<tool_call>") + p.space() + invoke;
            if (params.parallel_tool_calls) {
                inner = inner + p.zero_or_more(p.space() + invoke);
            }
            common_peg_parser calls = p.rule("tool-call", inner + p.space() + p.literal(k_m + "</tool_call>"), true);
            if (!f.required) {
                calls = p.optional(calls);
            }
            // Text before the block is content. The marker used here is the one the block itself
            // opens with, so the call starts exactly where the text stops.
            body = p.tag("content", p.until(k_m + "<tool_call>")) + calls;
        } else {
            // With no stop strings this takes everything to the end of the output.
            body = p.tag("content", p.until_one_of({}));
        }
        return start + reasoning + body + p.end();
    });

    if (f.has_response_format || f.tools_active) {
        out.grammar_lazy = !f.has_response_format && (!f.has_tools || !f.required);
        common_chat_family_build_grammar(out, arena, params, f.has_response_format, false);
        // The trigger is the opening of the call block, so text and reasoning before it stay
        // unconstrained while the grammar is lazy.
        out.grammar_triggers = { { COMMON_GRAMMAR_TRIGGER_TYPE_WORD, k_m + "<tool_call>", -1 } };
    }
    return out;
}
