// Families whose calls carry JSON or Python-style arguments behind fixed markers: Functionary v3.2,
// Kimi K2, Cohere2 MoE, LFM2 / LFM2.5 and GigaChat V3.

#include "chat-family.h"

using json = nlohmann::ordered_json;

namespace {

// One alternative per tool: the "tool" tag around open(name) + JSON arguments after it.
common_peg_parser json_tool_choice(common_chat_peg_builder & p, const json & tools,
                                   const std::function<common_peg_parser(const common_peg_parser & name)> & open,
                                   const std::function<common_peg_parser()> & close) {
    // Starts as an empty choice and gains one rule per tool. The caller's open() is handed the
    // tagged name, so it can put markers around it.
    common_peg_parser out = p.choice(std::vector<common_peg_parser>{});
    autoparser::foreach_function(tools, [&](const json & tool) {
        const json &      fn   = tool.at("function");
        const std::string name = fn.at("name").get<std::string>();
        // The arguments must satisfy the tool's own schema. The function entry has to have
        // "parameters", because at() throws on a missing key.
        common_peg_parser body = p.tool_open(open(p.tool_name(p.literal(name)))) +
                                 p.tag("tool-args", p.schema(p.json(), "tool-" + name + "-schema", fn.at("parameters")));
        // A family without a closing marker passes nullptr. That makes an empty std::function, and
        // calling it would throw.
        if (close) {
            body = body + close();
        }
        out |= p.rule("tool-" + name, p.tag("tool", body));
    });
    return out;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// Functionary v3.2

common_chat_params common_chat_params_init_functionary_v3_2(const common_chat_template & tmpl,
                                                            const autoparser::generation_params & params) {
    // The output is a chain of segments separated by ">>>". A segment is headed either by "all",
    // followed by text, or by a tool name, followed by JSON arguments.
    common_chat_params out;
    const auto         f = common_chat_family_flags_of(params, true);

    common_chat_family_render(out, tmpl, params);
    out.format           = COMMON_CHAT_FORMAT_PEG_NATIVE;
    out.preserved_tokens = { ">>>all" };
    // A continued message is reopened by hand: header, text segment and the text so far. The same
    // string goes into the prompt and generation_prompt, and it begins with exactly the literal
    // that the parser demands as its start.
    if (common_chat_family_is_continuing(params)) {
        out.generation_prompt = "<|start_header_id|>assistant<|end_header_id|>\n\n>>>all\n" +
                                params.continued_message.render_content("\n\n");
        out.prompt += out.generation_prompt;
    }

    const common_peg_arena arena = common_chat_family_build_parser(out, [&](common_chat_peg_builder & p) {
        const common_peg_parser start    = p.literal("<|start_header_id|>assistant<|end_header_id|>\n\n>>>");
        // Takes everything that is left, even text that contains ">>>", so it suits only output
        // without a call after the text.
        const common_peg_parser all_rest = p.literal("all\n") + p.tag("content", p.until_one_of({}));
        if (!f.tools_active) {
            return start + all_rest + p.end();
        }
        // Stops at the next separator, so that a call can follow.
        const common_peg_parser all_text = p.literal("all\n") + p.tag("content", p.until(">>>"));
        // The name is followed by a line break and then the JSON, as in "get_time\n{}". There is
        // no closing marker, hence the nullptr.
        const common_peg_parser call =
            json_tool_choice(p, params.tools, [&](const common_peg_parser & name) { return name + p.literal("\n"); }, nullptr);
        // every segment after the first opens with ">>>", also a call after text or after another call
        const common_peg_parser sep   = p.literal(">>>");
        const common_peg_parser calls = p.rule("tools", call + p.zero_or_more(sep + call), true);
        const common_peg_parser after = params.parallel_tool_calls ? calls : call;
        common_peg_parser       body  = p.epsilon();
        if (f.required) {
            // Text alone is no alternative here, so a required call cannot be skipped.
            body = p.choice({ all_text + sep + after, calls });
        } else {
            // The order matters. "all\nHi>>>get_time\n{}" matches the first alternative, while in
            // "all\na >>> b" no tool follows the separator, so the second one takes the whole
            // text. If plain text came first, it would swallow every call.
            body = p.choice({ all_text + sep + after, all_rest, params.parallel_tool_calls ? calls : call });
        }
        return start + body + p.end();
    });

    if (f.tools_active) {
        out.grammar_lazy = params.tool_choice == COMMON_CHAT_TOOL_CHOICE_AUTO;
        common_chat_family_build_grammar(out, arena, params, false, true);
        // The separator before a text segment must not start the grammar, which the negative
        // lookahead for "all" ensures.
        out.grammar_triggers = { { COMMON_GRAMMAR_TRIGGER_TYPE_PATTERN, ">>>(?!all)", -1 } };
    }
    return out;
}

// ---------------------------------------------------------------------------------------------------------------
// Kimi K2

common_chat_params common_chat_params_init_kimi_k2(const common_chat_template & tmpl,
                                                   const autoparser::generation_params & params) {
    common_chat_params out;
    const auto         f      = common_chat_family_flags_of(params, true);
    // Used both to reopen a continued message and as the literal at the head of the parser. The
    // two have to be the same, or continued output would not match.
    const std::string  prefix = "<|im_assistant|>assistant<|im_middle|>";

    common_chat_family_render(out, tmpl, params);
    out.format             = COMMON_CHAT_FORMAT_PEG_NATIVE;
    out.supports_thinking  = true;
    out.thinking_start_tag = "<think>";
    out.thinking_end_tags  = { "</think>" };
    out.preserved_tokens   = { "<|tool_calls_section_begin|>", "<|tool_calls_section_end|>", "<|tool_call_begin|>",
                               "<|tool_call_argument_begin|>", "<|tool_call_end|>", "<think>", "</think>" };
    common_chat_family_continue(out, params, prefix + "<think>", "</think>");

    const common_peg_arena arena = common_chat_family_build_parser(out, [&](common_chat_peg_builder & p) {
        common_peg_parser reasoning = p.epsilon();
        if (f.extract_reasoning) {
            // Reasoning also ends at a tool marker, and the closing tag is optional. In
            // "<think>need the time<|tool_call_begin|>..." the call is therefore still found, not
            // lost inside the reasoning.
            reasoning = p.optional(
                p.literal("<think>") +
                p.tag("reasoning", p.until_one_of({ "</think>", "<|tool_calls_section_begin|>", "<|tool_call_begin|>" })) +
                p.optional(p.literal("</think>")));
        }
        const common_peg_parser head = p.literal(prefix) + reasoning;
        if (!f.tools_active) {
            return head + p.tag("content", p.until_one_of({})) + p.end();
        }
        const common_peg_parser call = json_tool_choice(
            p, params.tools,
            [&](const common_peg_parser & name) {
                // The id is the whole text "functions.get_time:0", and the tool name is tagged
                // within it. The number needs at least one digit and is not checked against the
                // position of the call.
                return p.tool_id(p.literal("functions.") + name + p.literal(":") + p.chars("[0-9]", 1, -1)) +
                       p.literal("<|tool_call_argument_begin|>");
            },
            [&]() { return p.tool_close(p.optional(p.literal("<|tool_call_end|>"))); });
        // Calls follow one another inside the section, with a lower bound of 0 when none is
        // required. The section end is optional, and so is the end marker of each call.
        const common_peg_parser one = p.rule(
            "tool-call",
            p.repeat(p.literal("<|tool_call_begin|>") + call, f.required ? 1 : 0, params.parallel_tool_calls ? -1 : 1) +
                p.optional(p.literal("<|tool_calls_section_end|>")),
            true);
        // The section opening may be missing as well, so a bare call marker is enough to start the
        // calls.
        const common_peg_parser calls = p.rule("tool-calls", p.optional(p.literal("<|tool_calls_section_begin|>")) + one);
        // Content stops at whichever marker comes first, matching the two ways in which the calls
        // can begin.
        return head + p.tag("content", p.until_one_of({ "<|tool_calls_section_begin|>", "<|tool_call_begin|>" })) + calls +
               p.end();
    });

    if (f.tools_active) {
        out.grammar_lazy = params.tool_choice == COMMON_CHAT_TOOL_CHOICE_AUTO;
        common_chat_family_build_grammar(out, arena, params, false, true);
        // The trigger is the marker every call opens with, since the section marker around the
        // calls is optional.
        out.grammar_triggers = { { COMMON_GRAMMAR_TRIGGER_TYPE_WORD, "<|tool_call_begin|>", -1 } };
    }
    return out;
}

// ---------------------------------------------------------------------------------------------------------------
// Cohere2 MoE

common_chat_params common_chat_params_init_cohere2moe(const common_chat_template & tmpl,
                                                      const autoparser::generation_params & params) {
    // Every marker of the format, kept in one table and copied into the preserved tokens below.
    // The parser uses some of them through the strings that follow.
    static const char * const k_markers[] = {
        "<|START_OF_TURN_TOKEN|>", "<|END_OF_TURN_TOKEN|>", "<|CHATBOT_TOKEN|>",     "<|USER_TOKEN|>",
        "<|SYSTEM_TOKEN|>",        "<|START_THINKING|>",    "<|END_THINKING|>",      "<|START_TEXT|>",
        "<|END_TEXT|>",            "<|START_ACTION|>",      "<|END_ACTION|>",        "<|START_TOOL_RESULT|>",
        "<|END_TOOL_RESULT|>",
    };
    const std::string turn       = "<|START_OF_TURN_TOKEN|>";
    const std::string prefix     = turn + "<|CHATBOT_TOKEN|>";
    const std::string think_open = "<|START_THINKING|>";
    const std::string think_end  = "<|END_THINKING|>";
    const std::string text_open  = "<|START_TEXT|>";
    const std::string text_end   = "<|END_TEXT|>";
    const std::string action     = "<|START_ACTION|>";

    common_chat_params out;
    const auto         f = common_chat_family_flags_of(params, false);

    common_chat_family_render(out, tmpl, params);
    out.format             = COMMON_CHAT_FORMAT_PEG_NATIVE;
    out.supports_thinking  = true;
    out.thinking_start_tag = think_open;
    out.thinking_end_tags  = { think_end };
    out.preserved_tokens.assign(std::begin(k_markers), std::end(k_markers));
    out.message_delimiters.add(COMMON_CHAT_ROLE_ASSISTANT, prefix);
    out.message_delimiters.add(COMMON_CHAT_ROLE_USER, turn + "<|USER_TOKEN|>");
    // A tool turn opens like a system turn and differs only in the result marker after it, so its
    // delimiter is the longer one and is added before the shorter one.
    out.message_delimiters.add(COMMON_CHAT_ROLE_TOOL, turn + "<|SYSTEM_TOKEN|><|START_TOOL_RESULT|>");
    out.message_delimiters.add(COMMON_CHAT_ROLE_SYSTEM, turn + "<|SYSTEM_TOKEN|>");
    // Closing a continued thought also opens the text block, because the parser reads an answer
    // only behind that marker.
    common_chat_family_continue(out, params, prefix + think_open, think_end + text_open);

    const common_peg_arena arena = common_chat_family_build_parser(out, [&](common_chat_peg_builder & p) {
        // A thought ends at its own end marker or at the start of the text or action block, so a
        // missing end marker does not draw the answer into the reasoning.
        const common_peg_parser thought = p.until_one_of({ think_end, text_open, action });
        // With extraction the markers are dropped. Without it they stay in the content together
        // with the thought.
        const common_peg_parser thinking =
            f.extract_reasoning
                ? p.optional(p.literal(think_open) + p.tag("reasoning", thought) + p.optional(p.literal(think_end)))
                : p.optional(p.tag("content", p.literal(think_open) + thought + p.optional(p.literal(think_end))));
        // For a response format the text block must hold JSON that fits the schema; otherwise it
        // is free text up to the end marker.
        const common_peg_parser answer =
            f.has_response_format ? p.schema(p.json(), "response-format-schema", params.json_schema) : p.until(text_end);
        const common_peg_parser text = p.literal(text_open) + p.tag("content", answer) + p.optional(p.literal(text_end));

        common_peg_parser body = text;
        if (f.tools_active) {
            // The calls are JSON between the action markers, and each names its tool under
            // "tool_name", its arguments under "parameters" and its id under "tool_call_id".
            const common_peg_parser calls = p.standard_json_tools(
                action, "<|END_ACTION|>", params.tools, params.parallel_tool_calls, true, "tool_name", "parameters", true,
                false, "tool_call_id", "", { "tool_call_id", "tool_name", "parameters" }, false);
            // An answer is either an action block or a text block, not both. When a call is
            // required, the text block is no choice.
            body = f.required ? calls : p.choice({ calls, text });
        }
        return p.literal(prefix) + thinking + body + p.optional(p.literal("<|END_OF_TURN_TOKEN|>")) + p.end();
    });

    if (f.has_response_format || f.tools_active) {
        // Without a response format and with tool choice auto, the grammar waits for the action
        // marker, so a plain text block is never constrained.
        out.grammar_lazy = !f.has_response_format && params.tool_choice == COMMON_CHAT_TOOL_CHOICE_AUTO;
        common_chat_family_build_grammar(out, arena, params, f.has_response_format, true);
        out.grammar_triggers = { { COMMON_GRAMMAR_TRIGGER_TYPE_WORD, action, -1 } };
    }
    return out;
}

// ---------------------------------------------------------------------------------------------------------------
// LFM2 and LFM2.5

common_chat_params common_chat_params_init_lfm2(const common_chat_template & tmpl,
                                                const autoparser::generation_params & params, bool is_lfm2) {
    common_chat_params out;
    const auto         f        = common_chat_family_flags_of(params, true);
    // Reasoning is extracted only if the template source itself mentions the tag. For other
    // templates a "<think>" in the output is ordinary content.
    const bool         thinking = f.extract_reasoning && tmpl.source.find("<think>") != std::string::npos;

    json msgs = json::array();
    for (const auto & m : params.messages) {
        json copy = m;
        if (copy.is_object() && copy.contains("reasoning_content") && copy.at("reasoning_content").is_string()) {
            // The reasoning is offered to the template under a second key as well. The original
            // key stays, and the caller's messages are not touched, since this is a copy.
            copy["thinking"] = copy.at("reasoning_content");
        }
        msgs.push_back(std::move(copy));
    }
    common_chat_family_render(out, tmpl, params, msgs);
    out.format            = COMMON_CHAT_FORMAT_PEG_NATIVE;
    out.supports_thinking = true;
    out.preserved_tokens  = { "<|tool_call_start|>", "<|tool_call_end|>", "<think>", "</think>" };
    // The flag only adds the tool list markers to the preserved tokens; prompt, parser and grammar
    // are the same for both variants.
    if (is_lfm2) {
        out.preserved_tokens.push_back("<|tool_list_start|>");
        out.preserved_tokens.push_back("<|tool_list_end|>");
    }
    out.thinking_start_tag = "<think>";
    out.thinking_end_tags  = { "</think>" };
    // The opening repeats the literal with which the parser starts, followed by the think tag, so
    // a continued thought is read like a new one.
    common_chat_family_continue(out, params, "<|im_start|>assistant\n<think>", "</think>");

    const common_peg_arena arena = common_chat_family_build_parser(out, [&](common_chat_peg_builder & p) {
        common_peg_parser reasoning = p.epsilon();
        if (thinking) {
            reasoning = p.optional(p.literal("<think>") + p.tag("reasoning", p.until("</think>")) + p.literal("</think>"));
        }
        common_peg_parser body = p.epsilon();
        // Tools are tested before the response format, so when both are set the body is read as
        // text and a call block.
        if (f.tools_active) {
            // One pair of markers encloses the whole list of calls, as in
            // "<|tool_call_start|>[get_time(zone=\"UTC\")]<|tool_call_end|>". Several calls share
            // the block when parallel calls are on.
            const common_peg_parser block = p.rule(
                "tool-call",
                p.literal("<|tool_call_start|>") + p.python_style_tool_calls(params.tools, params.parallel_tool_calls, true) +
                    p.literal("<|tool_call_end|>"),
                true);
            // What stands before the marker is content, and it may be empty.
            body = p.tag("content", p.until("<|tool_call_start|>")) + p.rule("tool-calls", block);
        } else if (f.has_response_format) {
            body = p.tag("content", p.schema(p.json(), "response-format-schema", params.json_schema));
        } else {
            body = p.tag("content", p.until_one_of({}));
        }
        return p.literal("<|im_start|>assistant\n") + reasoning + body + p.end();
    });

    if (f.has_response_format || f.tools_active) {
        // A response format always makes the grammar apply from the first token, and so does a
        // required call when tools are present.
        out.grammar_lazy = !f.has_response_format && (!f.has_tools || !f.required);
        common_chat_family_build_grammar(out, arena, params, f.has_response_format, true);
        out.grammar_triggers = { { COMMON_GRAMMAR_TRIGGER_TYPE_WORD, "<|tool_call_start|>", -1 } };
    }
    return out;
}

// ---------------------------------------------------------------------------------------------------------------
// GigaChat V3

common_chat_params common_chat_params_init_gigachat_v3(const common_chat_template & tmpl,
                                                       const autoparser::generation_params & params) {
    // This one string both opens a call in the parser and triggers the grammar, so the grammar
    // starts exactly where a call does.
    const std::string header = "<|message_sep|>\n\nfunction call<|role_sep|>\n";

    common_chat_params out;
    const auto         f = common_chat_family_flags_of(params, true);

    common_chat_family_render(out, tmpl, params);
    out.format           = COMMON_CHAT_FORMAT_PEG_NATIVE;
    out.preserved_tokens = { "<|message_sep|>\n\n", "<|role_sep|>\n" };
    // The message is reopened with the literal that the parser expects at its start, followed by
    // the text so far. Prompt and generation_prompt receive the same addition.
    if (common_chat_family_is_continuing(params)) {
        out.generation_prompt = "assistant<|role_sep|>\n" + params.continued_message.render_content("\n\n");
        out.prompt += out.generation_prompt;
    }

    const common_peg_arena arena = common_chat_family_build_parser(out, [&](common_chat_peg_builder & p) {
        const common_peg_parser start = p.literal("assistant<|role_sep|>\n");
        // Without active tools everything after the header is content, separators included.
        if (!f.tools_active) {
            return start + p.tag("content", p.until_one_of({}));
        }
        common_peg_parser tools = p.choice(std::vector<common_peg_parser>{});
        autoparser::foreach_function(params.tools, [&](const json & tool) {
            const json &            fn   = tool.at("function");
            const std::string       name = fn.at("name").get<std::string>();
            // The name is matched with its quotes, so a tool "get" cannot accept the start of
            // "get_time": the closing quote must come next.
            const common_peg_parser m1 =
                p.json_member("name", p.literal("\"") + p.tool_name(p.literal(name)) + p.literal("\""));
            const common_peg_parser open = p.tool_open(p.literal("{") << m1);
            const common_peg_parser args = p.json_member(
                "arguments", p.tag("tool-args", p.schema(p.json(), "tool-" + name + "-schema", fn.at("parameters"))));
            // A call is one object with its members in a fixed order, {"name": "get_time",
            // "arguments": {}}. Arguments placed before the name do not match, because the name
            // decides which schema applies.
            tools |= p.rule("tool-" + name, open << p.literal(",") << args << p.literal("}"));
        });
        const common_peg_parser call = p.rule("tool-call", p.literal(header) + tools);
        // Content ends at the message separator, the first part of the call header. The repeat
        // allows one call at most, whatever the setting for parallel calls, and none only when a
        // call is not required.
        return start + p.tag("content", p.until("<|message_sep|>\n\n")) <<
               p.rule("tool-call-root", p.repeat(call, f.required ? 1 : 0, 1), true);
    });

    if (f.tools_active) {
        // With tools present and tool choice auto, the grammar waits for the full call header; in
        // other cases it constrains the output from the start.
        out.grammar_lazy = f.has_tools && params.tool_choice == COMMON_CHAT_TOOL_CHOICE_AUTO;
        common_chat_family_build_grammar(out, arena, params, false, true);
        out.grammar_triggers = { { COMMON_GRAMMAR_TRIGGER_TYPE_WORD, header, -1 } };
    }
    return out;
}
