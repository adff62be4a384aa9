// Ministral 3 and Magistral Large 3: bracketed control words, reasoning between "[THINK]" and "[/THINK]",
// tool calls as "[TOOL_CALLS]" name "[ARGS]" JSON arguments, without call ids.

#include "chat-family.h"

using json = nlohmann::ordered_json;

// Rewrites the message history into typed blocks, renders the prompt from it, then builds a parser
// for the answer and, when the answer is constrained, a grammar from that same parser. A response
// format takes precedence over tools; with neither active, the rest of the output is plain content
// and no grammar is built. Rendering has to come before the continuation step, which appends to
// the rendered prompt.
common_chat_params common_chat_params_init_ministral_3(const common_chat_template & tmpl,
                                                       const autoparser::generation_params & params) {
    common_chat_params out;
    const auto         f = common_chat_family_flags_of(params, false);

    // the template reads reasoning and text of system and assistant messages from typed blocks
    json msgs = json::array();
    for (const auto & m : params.messages) {
        const std::string role = m.contains("role") ? m.at("role").get<std::string>() : std::string();
        if (role != "system" && role != "assistant") {
            msgs.push_back(m);
            continue;
        }
        // Reasoning goes in ahead of text: content "hi" with reasoning_content "r" becomes a
        // thinking block "r" followed by a text block "hi". Null or missing content adds no block,
        // so an assistant message holding just tool calls ends up with an empty array.
        json blocks = json::array();
        if (m.contains("reasoning_content") && m.at("reasoning_content").is_string()) {
            blocks.push_back({ { "type", "thinking" }, { "thinking", m.at("reasoning_content") } });
        }
        if (m.contains("content")) {
            const json & c = m.at("content");
            if (c.is_string()) {
                blocks.push_back({ { "type", "text" }, { "text", c } });
            } else if (c.is_array()) {
                for (const auto & b : c) {
                    blocks.push_back(b);
                }
            }
        }
        json copy       = m;
        copy["content"] = std::move(blocks);
        // The reasoning now sits in a thinking block; keeping the field as well would hand it to
        // the template twice. Other fields, such as tool calls, stay in the copy.
        copy.erase("reasoning_content");
        msgs.push_back(std::move(copy));
    }
    common_chat_family_render(out, tmpl, params, msgs);

    out.format             = COMMON_CHAT_FORMAT_PEG_NATIVE;
    out.supports_thinking  = true;
    out.thinking_start_tag = "[THINK]";
    out.thinking_end_tags  = { "[/THINK]" };
    out.preserved_tokens   = { "[THINK]", "[/THINK]", "[TOOL_CALLS]", "[ARGS]" };
    common_chat_family_continue(out, params, "[THINK]", "[/THINK]");

    // Cleared by reference inside the lambda below, so its value is final once the parser has been
    // built.
    bool                   include_grammar = true;
    const common_peg_arena arena = common_chat_family_build_parser(out, [&](common_chat_peg_builder & p) {
        common_peg_parser reasoning = p.epsilon();
        if (f.extract_reasoning) {
            reasoning = p.optional(p.literal("[THINK]") + p.tag("reasoning", p.until("[/THINK]")) + p.literal("[/THINK]"));
        }
        if (f.has_response_format) {
            return reasoning << common_chat_family_fenced_json(p, "response-format", params.json_schema);
        }
        if (!f.tools_active) {
            include_grammar = false;
            return reasoning << p.tag("content", p.until_one_of({}));
        }
        common_peg_parser tools = p.choice(std::vector<common_peg_parser>{});
        autoparser::foreach_function(params.tools, [&](const json & tool) {
            const json &      fn   = tool.at("function");
            const std::string name = fn.at("name").get<std::string>();
            tools |= p.rule("tool-" + name,
                            p.tool_open(p.tool_name(p.literal(name))) + p.literal("[ARGS]") +
                                p.tag("tool-args", p.schema(p.json(), "tool-" + name + "-schema", fn.at("parameters"))));
        });
        // The marker is inside the repeat, so parallel calls each bring their own "[TOOL_CALLS]".
        // Required with parallel calls gives bounds 1 and -1 (no upper limit); auto without them
        // gives 0 and 1.
        const common_peg_parser calls = p.rule(
            "tool-call",
            p.repeat(p.literal("[TOOL_CALLS]") + tools, f.required ? 1 : 0, params.parallel_tool_calls ? -1 : 1), true);
        return reasoning << p.tag("content", p.until("[TOOL_CALLS]")) << calls;
    });

    if (include_grammar) {
        // the response-format branch has no call rule for a lazy grammar to wake up on
        out.grammar_lazy = f.has_tools && params.tool_choice == COMMON_CHAT_TOOL_CHOICE_AUTO && !f.has_response_format;
        // The last argument matches the tool rules above, which read "parameters" with at() and so
        // throw when a tool lacks it.
        common_chat_family_build_grammar(out, arena, params, f.has_response_format, true);
        out.grammar_triggers = { { COMMON_GRAMMAR_TRIGGER_TYPE_WORD, "[TOOL_CALLS]", -1 } };
    }
    return out;
}
