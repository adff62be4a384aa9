// DeepSeek V3.2 and V4: reasoning in think tags, tool calls as DSML invoke elements inside one calls block,
// one parameter element per argument that says whether its value is a raw string or JSON.

#include "chat-family.h"
#include "json-schema-to-grammar.h"

#include <algorithm>
#include <map>

using json = nlohmann::ordered_json;

namespace {

const std::string k_bar       = "\xEF\xBD\x9C"; // U+FF5C, the full-width vertical line of the markers
// The bar stays a separate string because D is a hex digit: written directly after the last escape
// it would be read as part of it. The same holds for the A in the next constant. Both depend on
// k_bar being defined first.
const std::string k_dsml      = k_bar + "DSML" + k_bar;
const std::string k_assistant = "<" + k_bar + "Assistant" + k_bar + ">";

// A message without a role gives an empty string, which matches none of the roles tested below; a
// role that is not a string throws.
std::string role_of(const json & msg) {
    return msg.contains("role") ? msg.at("role").get<std::string>() : std::string();
}

} // namespace

// Puts tool results into the order of the calls they answer. Only tool messages trade places,
// within one unbroken run of user and tool messages: for calls a, b the run "result b, user,
// result a" becomes "result a, user, result b".
json common_chat_deepseek_v4_sort_tool_results(const json & messages) {
    json                          out = messages;
    std::map<std::string, size_t> position;
    size_t                        i = 0;
    while (i < out.size()) {
        const std::string role = role_of(out[i]);
        if (role == "assistant" && out[i].contains("tool_calls") && out[i].at("tool_calls").is_array() &&
            !out[i].at("tool_calls").empty()) {
            // Ids count only for the latest assistant message with calls, so an id reused in a
            // later turn cannot pick up an old position. An assistant message without calls leaves
            // the map as it is.
            position.clear();
            const json & calls = out[i].at("tool_calls");
            for (size_t j = 0; j < calls.size(); j++) {
                if (calls[j].is_object() && calls[j].contains("id") && calls[j].at("id").is_string() &&
                    !calls[j].at("id").get<std::string>().empty()) {
                    position[calls[j].at("id").get<std::string>()] = j;
                }
            }
            i++;
        } else if (role == "user" || role == "tool") {
            std::vector<size_t> tool_at;
            size_t              end = i;
            for (; end < out.size(); end++) {
                const std::string r = role_of(out[end]);
                if (r != "user" && r != "tool") {
                    break;
                }
                if (r == "tool") {
                    tool_at.push_back(end);
                }
            }
            if (tool_at.size() >= 2 && !position.empty()) {
                // A result whose id is missing or unknown gets key 0 and so ties with the result
                // of the first call; the stable sort then keeps tied results in their order of
                // arrival.
                auto key = [&](const json & m) -> size_t {
                    if (!m.contains("tool_call_id") || !m.at("tool_call_id").is_string()) {
                        return 0;
                    }
                    auto it = position.find(m.at("tool_call_id").get<std::string>());
                    return it == position.end() ? 0 : it->second;
                };
                std::vector<json> tools;
                for (size_t at : tool_at) {
                    tools.push_back(out[at]);
                }
                std::stable_sort(tools.begin(), tools.end(),
                                 [&](const json & a, const json & b) { return key(a) < key(b); });
                for (size_t k = 0; k < tool_at.size(); k++) {
                    out[tool_at[k]] = tools[k];
                }
            }
            // The run includes the message at i, so end is larger than i and the loop advances.
            i = end;
        } else {
            i++;
        }
    }
    return out;
}

common_chat_params common_chat_params_init_deepseek_v3_2(const common_chat_template & tmpl,
                                                         const autoparser::generation_params & params) {
    common_chat_params out;
    // The template text decides the dialect: the word found here names the calls block in both its
    // opening and closing marker, and also selects the message sorting and the handling of a stray
    // closing tag below.
    const bool         v3_2 = tmpl.source.find("function_calls") != std::string::npos;
    const std::string  word = v3_2 ? "function_calls" : "tool_calls";
    const std::string  O    = "<" + k_dsml + word + ">";
    const std::string  C    = "</" + k_dsml + word + ">";
    const std::string  invoke_open   = "<" + k_dsml + "invoke";
    const std::string  invoke_close  = "</" + k_dsml + "invoke>";
    const std::string  param_open    = "<" + k_dsml + "parameter";
    const std::string  param_close   = "</" + k_dsml + "parameter>";
    const auto         f             = common_chat_family_flags_of(params, true);

    if (v3_2) {
        common_chat_family_render(out, tmpl, params);
    } else {
        common_chat_family_render(out, tmpl, params, common_chat_deepseek_v4_sort_tool_results(params.messages));
    }
    out.format             = COMMON_CHAT_FORMAT_PEG_NATIVE;
    out.supports_thinking  = true;
    out.thinking_start_tag = "<think>";
    // The opening marker of the calls block also ends thinking, since the model may start a call
    // without closing its reasoning first.
    out.thinking_end_tags  = { "</think>", O };
    out.preserved_tokens   = { k_dsml, "<think>", "</think>" };
    common_chat_family_continue(out, params, k_assistant + "<think>", "</think>");

    const common_peg_arena arena = common_chat_family_build_parser(out, [&](common_chat_peg_builder & p) {
        common_peg_parser R = p.epsilon();
        // With thinking on, a closed block is kept as reasoning. With it off, the newer dialect
        // accepts just a lone closing tag, while V3.2 accepts a whole block.
        if (f.extract_reasoning && params.enable_thinking) {
            R = p.optional(p.literal("<think>") + p.tag("reasoning", p.until("</think>")) + p.literal("</think>"));
        } else if (f.extract_reasoning && !v3_2) {
            R = p.optional(p.literal("</think>"));
        } else if (f.extract_reasoning) {
            // thinking switched off: a stray block is read past and kept nowhere
            R = p.optional(p.literal("<think>") + p.until("</think>") + p.literal("</think>"));
        }

        common_peg_parser body = p.epsilon();
        // A response format takes precedence over tools: the body is then the JSON answer after
        // the optional reasoning, and no calls block is accepted.
        if (f.has_response_format) {
            body = R + p.rule("response-format",
                              common_chat_family_fenced_json(p, "response-format-schema", params.json_schema));
        } else if (f.tools_active) {
            // Starts as an empty choice and gains one alternative per function, so a call can only
            // name a listed tool.
            common_peg_parser invoke = p.choice(std::vector<common_peg_parser>{});
            autoparser::foreach_function(params.tools, [&](const json & tool) {
                const json &      fn     = tool.at("function");
                const std::string name   = fn.at("name").get<std::string>();
                json              schema = common_chat_family_parameters_of(fn);
                common_schema_info info;
                info.resolve_refs(schema);
                const std::set<std::string> required = common_chat_family_required_names(schema);
                std::vector<common_peg_parser> req;
                std::vector<common_peg_parser> opt;
                if (schema.is_object() && schema.contains("properties") && schema.at("properties").is_object()) {
                    for (const auto & [key, prop] : schema.at("properties").items()) {
                        const std::string rule_name = "tool-" + name + "-arg-" + key;
                        // This flag sets both the attribute and the value parser, which must
                        // agree. A string property "city" is written with string="true" and its
                        // raw text runs up to the closing marker without quotes; an integer gets
                        // string="false" and JSON checked against its schema.
                        const bool        s         = info.resolves_to_string(prop);
                        const common_peg_parser head =
                            p.tool_arg_open(p.literal(param_open + " name=\"") + p.tool_arg_name(p.literal(key)) +
                                            p.literal(std::string("\" string=\"") + (s ? "true" : "false") + "\">"));
                        const common_peg_parser value =
                            s ? p.tag("tool-arg-string-value", p.until(param_close))
                              : p.tag("tool-arg-value", p.schema(p.json(), rule_name + "-schema", prop));
                        const common_peg_parser arg =
                            p.rule(rule_name, p.tag("tool-arg", head + value + p.tool_arg_close(p.literal(param_close))));
                        (required.count(key) ? req : opt).push_back(arg);
                    }
                }
                // Required arguments come first, in schema order, followed by optional ones in
                // free order, repeats included. With a and b required and c optional, "a b" and "a
                // b c" match but "b a" does not.
                common_peg_parser args = p.epsilon();
                for (size_t k = 0; k < req.size(); k++) {
                    args = k == 0 ? req[k] : args + p.space() + req[k];
                }
                if (!opt.empty()) {
                    args = args + p.zero_or_more(p.space() + p.choice(opt));
                }
                invoke |= p.rule("tool-" + name,
                                 p.tag("tool", p.tool_open(p.literal(invoke_open + " name=\"") + p.tool_name(p.literal(name)) +
                                                           p.literal("\">\n")) +
                                                   args + p.space() + p.tool_close(p.literal(invoke_close))));
            });
            common_peg_parser inner = p.literal(O) + p.space() + invoke;
            // Without parallel calls the block holds exactly one invoke element; with them, one or
            // more.
            if (params.parallel_tool_calls) {
                inner = inner + p.zero_or_more(p.space() + invoke);
            }
            const common_peg_parser block = p.rule("tool-call", inner + p.space() + p.literal(C), true);
            const common_peg_parser calls = f.required ? block : p.optional(block);
            // R is optional, so it matches nothing on a think block that was never closed. The
            // lookahead then makes this branch fail instead of reading the reasoning as content.
            const common_peg_parser B =
                R + p.negative_lookahead(p.literal("<think>")) + p.tag("content", p.until(O)) + calls;
            if (f.extract_reasoning && params.enable_thinking) {
                // The block is required here: an optional one would let this branch win on a closed
                // reasoning block and leave the answer after it unread.
                const common_peg_parser X =
                    p.literal("<think>") + p.tag("reasoning", p.until_one_of({ O, "</think>" })) + block;
                // X covers reasoning that runs straight into a calls block. If the closing tag
                // comes first, X stops in front of it, finds no block there and fails, and B then
                // reads the closed reasoning, the content and any calls.
                body = p.choice({ X, B });
            } else {
                body = B;
            }
        } else {
            // With no stop strings the content takes the whole rest of the text, including
            // anything that looks like a calls block.
            body = R + p.tag("content", p.until_one_of({}));
        }
        // The text to parse must begin with the assistant marker, and nothing may follow the body,
        // so text after a closed calls block makes the parse fail.
        return p.literal(k_assistant) + body + p.end();
    });

    // Plain content needs no grammar. With optional tools the grammar is lazy, leaving reasoning
    // and text unconstrained until the trigger; required calls or a response format make it apply
    // from the start.
    if (f.has_response_format || f.tools_active) {
        // A lazy grammar would wait for a calls block that a JSON answer never writes, leaving the
        // response format unenforced.
        out.grammar_lazy = f.has_tools && !f.required && !f.has_response_format;
        common_chat_family_build_grammar(out, arena, params, f.has_response_format, false);
        // The trigger is the same opening marker that ends the content in the parser, so the
        // constraint and the parsed calls block begin at the same place.
        out.grammar_triggers = { { COMMON_GRAMMAR_TRIGGER_TYPE_WORD, O, -1 } };
    }
    return out;
}
