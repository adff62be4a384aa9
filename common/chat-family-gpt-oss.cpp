// GPT-OSS: every assistant message names a channel (analysis for reasoning, commentary for preambles and
// tool calls, final for the answer); tool calls address "functions.<name>" and carry JSON arguments.

#include "chat-family.h"

using json = nlohmann::ordered_json;

// Prepares the messages, renders them, then describes the output as a run of finished messages
// followed by one closing message: an answer, a call or schema-bound JSON.
common_chat_params common_chat_params_init_gpt_oss(const common_chat_template & tmpl,
                                                   const autoparser::generation_params & params) {
    common_chat_params out;
    const auto         f = common_chat_family_flags_of(params, true);

    json msgs = json::array();
    for (const auto & m : params.messages) {
        // The caller's messages are const, so the changes are made on a copy and only the
        // rendering sees them.
        json copy = m;
        if (copy.is_object() && copy.contains("reasoning_content") && copy.at("reasoning_content").is_string()) {
            copy["thinking"] = copy.at("reasoning_content");
            // Content is dropped only when a message has both reasoning text and calls. A message
            // with calls but no reasoning keeps its content.
            if (copy.contains("tool_calls") && copy.at("tool_calls").is_array() && !copy.at("tool_calls").empty()) {
                copy.erase("content");
            }
        }
        msgs.push_back(std::move(copy));
    }
    common_chat_family_render(out, tmpl, params, msgs);
    if (!params.add_generation_prompt) {
        // a finished conversation is rendered as one that goes on
        const size_t at = out.prompt.rfind("<|return|>");
        // Only the last marker is exchanged, and a prompt without one is left alone:
        // "...final<|message|>Hi<|return|>" becomes "...final<|message|>Hi<|end|>".
        if (at != std::string::npos) {
            out.prompt.replace(at, std::string("<|return|>").size(), "<|end|>");
        }
    }

    out.format             = COMMON_CHAT_FORMAT_PEG_NATIVE;
    out.supports_thinking  = true;
    out.thinking_start_tag = "<|channel|>analysis<|message|>";
    out.thinking_end_tags  = { "<|end|>" };
    out.preserved_tokens   = { "<|channel|>", "<|constrain|>", "<|message|>", "<|start|>", "<|end|>" };
    out.message_delimiters.add(COMMON_CHAT_ROLE_ASSISTANT, "<|start|>assistant");
    out.message_delimiters.add(COMMON_CHAT_ROLE_USER, "<|start|>user");
    // Developer and system headers are both registered under the system role.
    out.message_delimiters.add(COMMON_CHAT_ROLE_SYSTEM, "<|start|>developer");
    out.message_delimiters.add(COMMON_CHAT_ROLE_SYSTEM, "<|start|>system");
    out.message_delimiters.add(COMMON_CHAT_ROLE_TOOL, "<|start|>functions");
    common_chat_family_continue(out, params, "<|start|>assistant<|channel|>analysis<|message|>",
                                "<|end|><|start|>assistant<|channel|>final<|message|>");

    const common_peg_arena arena = common_chat_family_build_parser(out, [&](common_chat_peg_builder & p) {
        const common_peg_parser start   = p.rule("start", p.literal("<|start|>assistant"));
        const common_peg_parser end     = p.rule("end", p.literal("<|end|>"));
        const common_peg_parser text    = p.rule("message-content", p.until("<|end|>"));
        // Matches an empty commentary header that may stand before the real channel header. Each
        // part is optional, so it also matches nothing.
        const common_peg_parser comment = p.optional(p.literal("<|channel|>commentary") + p.optional(p.literal(" to=assistant")));

        const common_peg_parser analysis_open = comment + p.literal("<|channel|>analysis<|message|>");
        // registered by name: "any" and the response-format root refer to it
        if (f.extract_reasoning) {
            // Only the text is tagged as reasoning; header and end marker are consumed without a
            // tag.
            p.rule("analysis", analysis_open + p.tag("reasoning", text) + end);
        } else {
            // Here the tag encloses the whole message, so the markers show up in the content too.
            p.rule("analysis", p.tag("content", analysis_open + text + end));
        }
        const common_peg_parser preamble =
            p.rule("preamble", p.literal("<|channel|>commentary<|message|>") + p.tag("content", text) + end);
        // No end marker is demanded, since this is the last message and the output may stop right
        // after its text.
        const common_peg_parser final_msg =
            p.rule("final", comment + p.literal("<|channel|>final<|message|>") + p.tag("content", text));
        // Reads a message addressed to some recipient when no tool is active. Nothing in it is
        // tagged, so "<|channel|>commentary to=foo<|message|>{}<|end|>" adds no content.
        const common_peg_parser unsolicited = p.rule(
            "unsolicited",
            p.atomic(p.optional(p.literal("<|channel|>") + p.choice({ p.literal("commentary"), p.literal("analysis") })) +
                     p.literal(" to=") + text + end));
        const common_peg_parser any = p.rule("any", p.choice({ preamble, p.ref("analysis") }));

        const common_peg_parser channel = p.literal("<|channel|>") + p.choice({ p.literal("commentary"), p.literal("analysis") });
        // Covers " <|constrain|>json", " json" and no type at all.
        auto content_type = [&]() {
            return p.optional(p.space() + p.optional(p.literal("<|constrain|>")) + p.chars("[a-zA-Z0-9_-]", 1, -1));
        };

        // Takes finished messages only. Given an analysis message and then a final one, the second
        // round matches the header, fails on "final" and gives the header back, so the explicit
        // start below can match it.
        const common_peg_parser past = p.zero_or_more(start + any);
        if (f.has_response_format) {
            const common_peg_parser rf = p.rule(
                "response-format", p.literal("<|channel|>final") + content_type() + p.literal("<|message|>") +
                                       p.tag("content", p.schema(p.json(), "response-format-schema", params.json_schema)));
            // Only analysis may come before the JSON answer; a preamble would add its own text to
            // the content.
            return p.zero_or_more(start + p.ref("analysis")) + start + rf;
        }
        if (!f.tools_active) {
            return past + start + p.choice({ final_msg, unsolicited });
        }
        common_peg_parser tools = p.choice(std::vector<common_peg_parser>{});
        autoparser::foreach_function(params.tools, [&](const json & tool) {
            const json &      fn   = tool.at("function");
            const std::string name = fn.at("name").get<std::string>();
            auto args = [&]() {
                return p.tag("tool-args", p.schema(p.json(), "tool-" + name + "-schema", fn.at("parameters")));
            };
            // The recipient can stand before or after the channel. This form reads "
            // to=functions.get_time<|channel|>commentary json<|message|>{}".
            const common_peg_parser a = p.tag(
                "tool", p.tool_open(p.literal(" to=functions.") + p.tool_name(p.literal(name)) + channel + content_type() +
                                    p.literal("<|message|>")) +
                            args());
            // The second form reads "<|channel|>commentary to=functions.get_time
            // <|constrain|>json<|message|>{}".
            const common_peg_parser b = p.tag(
                "tool", p.tool_open(channel + p.literal(" to=functions.") + p.tool_name(p.literal(name)) + content_type() +
                                    p.literal("<|message|>")) +
                            args());
            tools |= p.rule("tool-" + name, p.choice({ a, b }));
        });
        const common_peg_parser call = p.rule("tool-call", tools, true);
        // With a required call the final message is no alternative, so reasoning and preambles may
        // come first but the output has to end in a call.
        if (f.required) {
            return past + start + call;
        }
        return past + start + p.choice({ call, final_msg });
    });

    if (f.has_response_format || f.tools_active) {
        out.grammar_lazy = !f.has_response_format && (!f.has_tools || !f.required);
        common_chat_family_build_grammar(out, arena, params, f.has_response_format, true);
        // The patterns that begin with "^" serve output that continues straight after the
        // assistant header in the prompt. The others find a later header, after reasoning for
        // instance, and their group starts behind that header.
        for (const char * pattern : { "^\\s+to$", "^<\\|channel\\|>(?:commentary|analysis)\\s+to=functions$",
                                      "<\\|start\\|>assistant(\\s+to)",
                                      "<\\|start\\|>assistant(<\\|channel\\|>(?:commentary|analysis)\\s+to)" }) {
            out.grammar_triggers.push_back({ COMMON_GRAMMAR_TRIGGER_TYPE_PATTERN, pattern, -1 });
        }
    }
    return out;
}
