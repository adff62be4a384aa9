// Qwen3-Coder and MiniCPM5: ChatML turns, reasoning in think tags, tool calls as one element per function
// with one element per argument; string arguments are raw text, the others JSON.

#include "chat-family.h"
#include "json-schema-to-grammar.h"


using json = nlohmann::ordered_json;

namespace {

// Registers the texts that open a turn for each role. Tool results may arrive inside a user turn,
// and their marker starts with the plain user marker, so the longer one is added first.
// tool_response_role adds a second tool marker for templates that give results a role of their
// own.
void add_chatml_delimiters(common_chat_msg_delimiters & d, bool tool_response_role) {
    d.add(COMMON_CHAT_ROLE_ASSISTANT, "<|im_start|>assistant");
    d.add(COMMON_CHAT_ROLE_TOOL, "<|im_start|>user\n<tool_response>");
    if (tool_response_role) {
        d.add(COMMON_CHAT_ROLE_TOOL, "<|im_start|>tool_response");
    }
    d.add(COMMON_CHAT_ROLE_USER, "<|im_start|>user");
    d.add(COMMON_CHAT_ROLE_SYSTEM, "<|im_start|>system");
}

// Serves both as the start of a continued generation prompt and as the literal each parser below
// begins with, so the two uses have to stay identical, trailing newline included.
const char * const k_chatml_assistant = "<|im_start|>assistant\n";

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// Qwen3-Coder

common_chat_params common_chat_params_init_qwen3_coder(const common_chat_template & tmpl,
                                                       const autoparser::generation_params & params) {
    common_chat_params out;
    // Thinking support is read off the template text: without a "<think>" in it, no thinking tags
    // are set and the reasoning parser stays empty.
    const bool         thinking = tmpl.source.find("<think>") != std::string::npos;
    const auto         f        = common_chat_family_flags_of(params, false);

    common_chat_family_render(out, tmpl, params);
    out.format            = COMMON_CHAT_FORMAT_PEG_NATIVE;
    out.supports_thinking = thinking;
    out.preserved_tokens  = { "<tool_call>", "</tool_call>" };
    if (thinking) {
        out.thinking_start_tag = "<think>";
        // "<tool_call>" counts as an end tag too, because the reasoning parser below accepts a
        // call that starts before the reasoning was closed.
        out.thinking_end_tags  = { "</think>", "<tool_call>" };
        out.preserved_tokens.push_back("<think>");
        out.preserved_tokens.push_back("</think>");
    }
    add_chatml_delimiters(out.message_delimiters, true);

    // Built here instead of through common_chat_family_continue because the think block depends on
    // the template. Continuing content "C" after reasoning "R" yields "<think>\nR\n</think>\n\nC"
    // behind the assistant header; without thinking, just "C" follows the header. In reasoning
    // mode the block is left open after "R" so the model can go on with it.
    if (common_chat_family_is_continuing(params)) {
        const common_chat_msg & m = params.continued_message;
        out.generation_prompt     = k_chatml_assistant;
        if (thinking) {
            out.generation_prompt += "<think>\n" + m.reasoning_content;
            if (params.continue_final_message == COMMON_CHAT_CONTINUATION_CONTENT) {
                out.generation_prompt += "\n</think>\n\n";
            }
        }
        if (params.continue_final_message == COMMON_CHAT_CONTINUATION_CONTENT) {
            out.generation_prompt += m.render_content("\n\n");
        }
        // The generation prompt was replaced above, not extended, and the prompt has to end with
        // the same text, so this must run after rendering.
        out.prompt += out.generation_prompt;
    }

    const common_peg_arena arena = common_chat_family_build_parser(out, [&](common_chat_peg_builder & p) {
        const common_peg_parser L = p.literal(k_chatml_assistant);
        common_peg_parser       R = p.epsilon();
        if (thinking && f.extract_reasoning) {
            // Reasoning ends at "</think>", which is consumed, or just before "<tool_call>", which
            // the lookahead leaves in place for the call rule to match.
            R = p.optional(p.literal("<think>") + p.space() +
                           p.tag("reasoning", p.until_one_of({ "</think>", "<tool_call>" })) +
                           p.choice({ p.literal("</think>"), p.lookahead(p.literal("<tool_call>")) }));
        }
        if (f.has_response_format) {
            return L + (R << p.tag("content", p.schema(p.json(), "response-format", params.json_schema)));
        }
        if (!f.tools_active) {
            return L + (R << p.tag("content", p.until_one_of({})));
        }

        const std::string close    = "\n</parameter>\n";
        common_peg_parser str_arg  = p.rule("xml-arg-string",
                                            p.ac(p.tag("tool-arg-string-value", p.until(close)) + p.tool_arg_close(p.literal(close)),
                                                 close));
        common_peg_parser tools    = p.choice(std::vector<common_peg_parser>{});
        autoparser::foreach_function(params.tools, [&](const json & tool) {
            const json &      fn     = tool.at("function");
            const std::string name   = fn.at("name").get<std::string>();
            // A tool without parameters gets an empty object here, which skips the property loop
            // and leaves both argument lists empty.
            json              schema = common_chat_family_parameters_of(fn);
            std::vector<common_peg_parser> req;
            std::vector<common_peg_parser> opt;
            if (schema.is_object() && schema.contains("properties") && schema.at("properties").is_object()) {
                common_schema_info info;
                // References are resolved before the loop so that a property defined through one
                // can still be recognised as a string.
                info.resolve_refs(schema);
                const auto required = common_chat_family_required_names(schema);
                for (const auto & [key, prop] : schema.at("properties").items()) {
                    // The tool name is part of the rule name because two tools may share an
                    // argument name with different schemas.
                    const std::string rule_name = "tool-" + name + "-arg-" + key;
                    common_peg_parser value     = info.resolves_to_string(prop)
                                                      ? str_arg
                                                      : p.tag("tool-arg-value", p.schema(p.json(), rule_name + "-schema", prop)) +
                                                        p.tool_arg_close(p.literal(close));
                    common_peg_parser arg = p.rule(
                        rule_name,
                        p.tag("tool-arg", p.tool_arg_open(p.literal("<parameter=") + p.tool_arg_name(p.literal(key)) +
                                                          p.literal(">\n")) +
                                              value));
                    (required.count(key) ? req : opt).push_back(arg);
                }
            }
            // Required arguments may come in any order but must precede the optional ones, which
            // may follow in any order and number. With a and b required and c optional, "b a c"
            // matches and "a c b" does not.
            common_peg_parser args = p.permute("tool-" + name + "-args", req);
            if (!opt.empty()) {
                args = args + p.zero_or_more(p.choice(opt));
            }
            tools |= p.rule("tool-" + name,
                            p.tag("tool", p.tool_open(p.literal("<function=") + p.tool_name(p.literal(name)) + p.literal(">\n")) +
                                              p.tag("tool-args", args) + p.tool_close(p.literal("</function>\n"))));
        });
        const common_peg_parser body  = tools + p.literal("</tool_call>") + p.space();
        // The first call may leave out its opening "<tool_call>" and start at "<function=", though
        // the closing tag is still needed. Later parallel calls must have the opening tag.
        const common_peg_parser first = p.rule("tool-call-first", p.optional(p.literal("<tool_call>\n")) + body);
        common_peg_parser       calls = first;
        if (params.parallel_tool_calls) {
            calls = first + p.zero_or_more(p.rule("tool-call", p.literal("<tool_call>\n") + body));
        }
        // The upper bound is 1 even for parallel calls, since the chain of further calls is
        // already inside calls.
        const common_peg_parser root = p.rule("tool-call-root", p.repeat(calls, f.required ? 1 : 0, 1), true);
        // Content stops at either tag because the first call can begin with either one.
        return L + (R << p.tag("content", p.until_one_of({ "<tool_call>", "<function=" })) << root);
    });

    if (f.has_response_format || f.tools_active) {
        // the response-format branch has no call rule for a lazy grammar to wake up on
        out.grammar_lazy = f.has_tools && params.tool_choice == COMMON_CHAT_TOOL_CHOICE_AUTO && !f.has_response_format;
        // The final false goes with common_chat_family_parameters_of above: a tool without
        // parameters is accepted, not an error.
        common_chat_family_build_grammar(out, arena, params, f.has_response_format, false);
        // Two trigger words cover a first call with and without its opening tag. When a call is
        // required the grammar is not lazy, so it needs no trigger.
        if (f.has_tools && params.tool_choice == COMMON_CHAT_TOOL_CHOICE_AUTO) {
            out.grammar_triggers = { { COMMON_GRAMMAR_TRIGGER_TYPE_WORD, "<tool_call>", -1 },
                                     { COMMON_GRAMMAR_TRIGGER_TYPE_WORD, "<function", -1 } };
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------------------------
// MiniCPM5

common_chat_params common_chat_params_init_minicpm5(const common_chat_template & tmpl,
                                                    const autoparser::generation_params & params) {
    common_chat_params out;
    const auto         f = common_chat_family_flags_of(params, false);

    common_chat_family_render(out, tmpl, params);
    out.format             = COMMON_CHAT_FORMAT_PEG_NATIVE;
    out.supports_thinking  = true;
    out.thinking_start_tag = "<think>";
    out.thinking_end_tags  = { "</think>" };
    // "<function" and "<param" are kept as prefixes because the name attribute follows before the
    // tag closes.
    out.preserved_tokens   = { "<function", "<param", "</function>", "</param>", "<think>", "</think>" };
    add_chatml_delimiters(out.message_delimiters, false);
    // The think block is opened even when the continued message has no reasoning: content "C"
    // alone gives "<think>\n\n</think>\n\nC" after the header. That matches the parser below,
    // where the block is not optional once reasoning is extracted.
    common_chat_family_continue(out, params, std::string(k_chatml_assistant) + "<think>\n", "\n</think>\n\n");

    const common_peg_arena arena = common_chat_family_build_parser(out, [&](common_chat_peg_builder & p) {
        const common_peg_parser L = p.literal(k_chatml_assistant);
        common_peg_parser       M = p.epsilon();
        if (f.extract_reasoning) {
            M = (p.literal("<think>") << p.tag("reasoning", p.until("</think>")) << p.literal("</think>")) + p.space();
        }
        if (f.has_response_format) {
            return L + M + p.tag("content", p.schema(p.json(), "response-format", params.json_schema));
        }
        if (!f.tools_active) {
            return L + M + p.tag("content", p.until_one_of({})) + p.end();
        }

        const common_peg_parser param_close = p.tool_arg_close(p.literal("</param>"));
        // A CDATA value runs to "]]>" and may therefore contain the closing tag:
        // "<![CDATA[a</param>b]]></param>" yields "a</param>b", without the CDATA markers.
        const common_peg_parser cdata =
            p.literal("<![CDATA[") +
            p.ac(p.tag("tool-arg-string-value", p.until("]]>")) + p.literal("]]>"), "]]>") + param_close;
        // The lookahead keeps the two forms apart. Without it, a CDATA value that failed to match
        // above could be taken as plain text, with the marker as part of the argument.
        const common_peg_parser plain =
            p.negative_lookahead(p.literal("<![CDATA[")) +
            p.ac(p.tag("tool-arg-string-value", p.until("</param>")) + p.tool_arg_close(p.literal("</param>")), "</param>");
        const common_peg_parser S = p.choice({ cdata, plain });

        common_peg_parser tools = p.choice(std::vector<common_peg_parser>{});
        autoparser::foreach_function(params.tools, [&](const json & tool) {
            const json &      fn     = tool.at("function");
            const std::string name   = fn.at("name").get<std::string>();
            json              schema = common_chat_family_parameters_of(fn);
            common_peg_parser args   = p.epsilon();
            // An empty properties object is skipped as well, so args stays empty and no choice is
            // built without alternatives.
            if (schema.is_object() && schema.contains("properties") && schema.at("properties").is_object() &&
                !schema.at("properties").empty()) {
                common_schema_info info;
                info.resolve_refs(schema);
                std::vector<common_peg_parser> alts;
                for (const auto & [key, prop] : schema.at("properties").items()) {
                    const common_peg_parser value =
                        info.resolves_to_string(prop)
                            ? S
                            : p.tag("tool-arg-value", p.schema(p.json(), "tool-" + name + "-arg-" + key + "-schema", prop)) +
                                  p.tool_arg_close(p.literal("</param>"));
                    alts.push_back(p.tag("tool-arg", p.tool_arg_open(p.literal("<param name=\"") + p.tool_arg_name(p.literal(key)) +
                                                                     p.literal("\">")) +
                                                         value));
                }
                // Arguments are accepted in any order and number, with whitespace such as line
                // breaks allowed after each.
                args = p.zero_or_more(p.choice(alts) + p.space());
            }
            tools |= p.rule("tool-" + name,
                            p.tag("tool", (p.tool_open(p.literal("<function name=\"") + p.tool_name(p.literal(name)) +
                                                       p.literal("\">")) << p.tag("tool-args", args))
                                              << p.tool_close(p.literal("</function>"))));
        });
        const common_peg_parser call = p.rule("tool-call", p.repeat(tools + p.space(), 1, params.parallel_tool_calls ? -1 : 1), true);
        // Requiring the end of input means text left over after the last call is not silently
        // dropped.
        return L + M + p.tag("content", p.until("<function")) + call + p.end();
    });

    if (f.has_response_format || f.tools_active) {
        // Inside this branch, no response format implies active tools, so a lazy grammar has a
        // call rule to start from. Until "<function" appears, reasoning and content are then
        // unconstrained.
        out.grammar_lazy = !f.has_response_format && !f.required;
        common_chat_family_build_grammar(out, arena, params, f.has_response_format, false);
        out.grammar_triggers = { { COMMON_GRAMMAR_TRIGGER_TYPE_WORD, "<function", -1 } };
    }
    return out;
}
