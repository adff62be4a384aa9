// Gemma4: turns between "<|turn>" and "<turn|>", reasoning in a thought channel, tool calls written as
// "<|tool_call>call:" name, arguments in the family's own object notation, "<tool_call|>". Older templates
// read a whole tool-call turn from one assistant message (the rewrite below).

#include "chat-family.h"
#include "json-depth.h"

using json = nlohmann::ordered_json;

// ---------------------------------------------------------------------------------------------------------------
// the message rewrite for older templates

namespace {

// A message that is no object, or whose role is missing or not a string, yields an empty string.
// The comparisons below then simply fail instead of throwing.
std::string gemma4_role_of(const json & msg) {
    return msg.contains("role") && msg.at("role").is_string() ? msg.at("role").get<std::string>() : std::string();
}

// The non-empty check matters twice: an assistant message with an empty call list is copied
// through as plain text, and collect() may read "tool_calls" with at() because this test has
// already passed.
bool opens_tool_turn(const json & msg) {
    return gemma4_role_of(msg) == "assistant" && msg.contains("tool_calls") && msg.at("tool_calls").is_array() &&
           !msg.at("tool_calls").empty();
}

} // namespace

namespace workaround {

// Null content, an empty string and an empty array all count as no content, so such a message is
// not drawn into the tool turn.
bool gemma4_model_turn_builder::has_content(const json & msg) {
    if (!msg.is_object() || !msg.contains("content")) {
        return false;
    }
    const json & c = msg.at("content");
    return (c.is_string() && !c.get<std::string>().empty()) || (c.is_array() && !c.empty());
}

// Turns one tool message into a {name, response} entry. The name is found by position: the k-th
// result belongs to the k-th call, so tool_calls must be filled before the first result is
// collected.
void gemma4_model_turn_builder::collect_result(const json & msg) {
    json response = nullptr;
    if (msg.contains("content")) {
        const json & c = msg.at("content");
        if (c.is_string()) {
            try {
                // a deeper text stays text, like one that is not JSON
                common_json_check_depth(c.get<std::string>());
                // Text that parses becomes a JSON value: "42" turns into the number 42 and
                // "{\"t\":3}" into an object, while "sunny" makes the parser throw and is kept as
                // a string.
                response = json::parse(c.get<std::string>());
            } catch (const std::exception &) {
                response = c;
            }
        } else {
            response = c;
        }
    }
    std::string  name;
    // Read before the push below, so the size is the index of this result. With two calls and
    // three results, the third has k = 2, finds no call and falls back to its tool_call_id.
    const size_t k = tool_responses.size();
    if (k < tool_calls.size() && tool_calls[k].is_object() && tool_calls[k].contains("function")) {
        const json & fn = tool_calls[k].at("function");
        if (fn.contains("name") && fn.at("name").is_string()) {
            name = fn.at("name").get<std::string>();
        }
    }
    // Last resort for the name. If there is no id either, the entry keeps an empty name and is
    // still added, which keeps later results at their positions.
    if (name.empty() && msg.contains("tool_call_id") && msg.at("tool_call_id").is_string()) {
        name = msg.at("tool_call_id").get<std::string>();
    }
    json entry         = json::object();
    entry["name"]      = name;
    entry["response"]  = response;
    tool_responses.push_back(std::move(entry));
}

// Expects index to stand on a message that opens_tool_turn accepted, and leaves it on the first
// message that is not part of the turn. For user, assistant with calls, tool, tool, assistant
// "done", user, it goes from 1 to 5.
void gemma4_model_turn_builder::collect() {
    const json & first = messages.at(index);
    if (first.is_object() && first.contains("reasoning_content") && first.at("reasoning_content").is_string()) {
        reasoning_content = first.at("reasoning_content");
    }
    for (const auto & call : first.at("tool_calls")) {
        tool_calls.push_back(call);
    }
    // The first increment steps over the assistant message itself, so index moves forward even
    // when no result follows. The caller's loop depends on that to end.
    for (index++; index < messages.size() && gemma4_role_of(messages.at(index)) == "tool"; index++) {
        collect_result(messages.at(index));
    }
    if (index >= messages.size()) {
        return;
    }
    const json & next = messages.at(index);
    // An assistant message with calls of its own starts another turn. It is left where it is, so
    // that the next builder can collect it together with its results.
    if (gemma4_role_of(next) != "assistant" || opens_tool_turn(next)) {
        return;
    }
    // Index moves only if the text was taken. An assistant message without content stays in place
    // and is later copied to the output as it stands.
    if (has_content(next)) {
        content = next.at("content");
        index++;
    }
}

// Optional keys are written only when something was collected, so a template that tests for their
// presence sees no null or empty entries.
json gemma4_model_turn_builder::build() {
    collect();
    json msg          = json::object();
    msg["role"]       = "assistant";
    msg["tool_calls"] = tool_calls;
    if (!tool_responses.empty()) {
        msg["tool_responses"] = tool_responses;
    }
    if (!content.is_null()) {
        msg["content"] = content;
    }
    if (!reasoning_content.is_null()) {
        msg["reasoning_content"] = reasoning_content;
    }
    return msg;
}

// Replaces the list with one where each tool-call turn is a single assistant message; all other
// messages keep their content and order.
void convert_tool_responses_gemma4(json & messages) {
    json   out = json::array();
    size_t i   = 0;
    while (i < messages.size()) {
        if (!opens_tool_turn(messages.at(i))) {
            out.push_back(messages.at(i));
            i++;
            continue;
        }
        gemma4_model_turn_builder b(messages, i);
        out.push_back(b.build());
        // Must be read after build(), which is what moves the builder's index past the messages it
        // used up.
        i = b.index;
    }
    messages = std::move(out);
}

} // namespace workaround

// ---------------------------------------------------------------------------------------------------------------
// the handler

static bool ends_turn(const std::string & prompt) {
    const std::string end = "<turn|>\n";
    // The size test has to come first: the subtraction is unsigned and would wrap around for a
    // prompt shorter than the marker, and compare() throws on a start beyond the end.
    return prompt.size() >= end.size() && prompt.compare(prompt.size() - end.size(), end.size(), end) == 0;
}

// Renders the prompt, makes sure it opens a model turn, then builds one parser that reads the
// output and, for tools or a response format, also yields the grammar.
common_chat_params common_chat_params_init_gemma4(const common_chat_template & tmpl,
                                                  const autoparser::generation_params & params) {
    common_chat_params out;
    const auto         f = common_chat_family_flags_of(params, true);

    common_chat_family_render(out, tmpl, params);
    if (params.add_generation_prompt && ends_turn(out.prompt)) {
        // templates that do not open the model turn themselves
        out.generation_prompt = "<|turn>model\n";
        // The prompt and generation_prompt have to receive the same text, so that the prompt
        // really ends with what is recorded as its generated opening.
        out.prompt += out.generation_prompt;
    }
    out.format             = COMMON_CHAT_FORMAT_PEG_GEMMA4;
    out.supports_thinking  = true;
    out.thinking_start_tag = "<|channel>thought";
    out.thinking_end_tags  = { "<channel|>" };
    out.preserved_tokens   = { "<|channel>", "<channel|>", "<|tool_call>", "<tool_call|>", "<|turn>" };
    out.message_delimiters.add(COMMON_CHAT_ROLE_USER, "<|turn>user");
    out.message_delimiters.add(COMMON_CHAT_ROLE_ASSISTANT, "<|turn>model");
    // If the header was appended above, the prompt now ends in "model\n" and the test is false, so
    // the header is not given twice. It is added only while the prompt still ends in a closed
    // turn.
    common_chat_family_continue(out, params, std::string(ends_turn(out.prompt) ? "<|turn>model\n" : "") + "<|channel>thought\n",
                                "<channel|>");

    const common_peg_arena arena = common_chat_family_build_parser(out, [&](common_chat_peg_builder & p) {
        const common_peg_parser start = p.rule("start", p.optional(p.literal("<|turn>model\n")));
        const common_peg_parser open  = p.literal("<|channel>thought") + p.space();
        // With extraction only the inner text is tagged as reasoning and the markers drop out.
        // Otherwise the whole block, markers included, becomes content.
        const common_peg_parser thought =
            f.extract_reasoning
                ? p.rule("thought", open + p.tag("reasoning", p.until("<channel|>")) + p.literal("<channel|>"))
                : p.rule("thought", p.tag("content", open + p.until("<channel|>") + p.literal("<channel|>")));
        // stray channel markers that open no thought are read past; the grammar never writes them
        const common_peg_parser stray =
            p.zbnf(p.zero_or_more(p.literal("<|channel>") + p.negative_lookahead(p.literal("thought"))), "");
        // Either a marker is ahead and must lead to a thought, or none is ahead and nothing is
        // consumed. In "<|channel><|channel>thought" the first marker is stray, and the second
        // stops the repetition and opens the thought.
        const common_peg_parser thought_part =
            p.choice({ p.lookahead(p.literal("<|channel>")) + stray + thought,
                       p.negative_lookahead(p.literal("<|channel>")) });

        // A response format is handled before tools, so when both are set the output is parsed as
        // JSON and no call is looked for.
        if (f.has_response_format) {
            return start + p.optional(thought_part) +
                   common_chat_family_fenced_json(p, "response-format-schema", params.json_schema);
        }
        if (!f.tools_active) {
            // Content stops at either channel marker, which lets the next round of "message" pick
            // up a further thought.
            const common_peg_parser content =
                p.rule("content", p.tag("content", p.until_one_of({ "<|channel>", "<channel|>" })));
            const common_peg_parser message = p.rule("message", thought_part + content);
            return start + p.one_or_more(message);
        }

        // Strings are enclosed in this marker instead of quotes, so a quote inside needs no
        // escape: {city:<|"|>Paris<|"|>,days:3}.
        const std::string       delim   = "<|\"|>";
        const common_peg_parser str_txt = p.rule("gemma4-string-content", p.until(delim));
        const common_peg_parser str     = p.rule("gemma4-string", p.literal(delim) + str_txt + p.literal(delim));
        const common_peg_parser boolean = p.rule("gemma4-bool", p.json_bool());
        const common_peg_parser null    = p.rule("gemma4-null", p.json_null());
        const common_peg_parser number  = p.rule("gemma4-number", p.json_number());
        const common_peg_parser kname   = p.rule("gemma4-dict-key-name", p.chars("[^:}]", 1, -1));
        const common_peg_parser key     = p.rule("gemma4-dict-key", kname + p.literal(":"));
        // The value is named by reference because it is registered only further down, and because
        // values contain dicts that contain values again.
        const common_peg_parser kv      = p.rule("gemma4-dict-kv", key + p.space() + p.ref("gemma4-value"));
        const common_peg_parser dict    = p.rule("gemma4-dict", [&]() {
            return p.literal("{") + p.space() +
                   p.choice({ p.literal("}"),
                              kv + p.zero_or_more(p.literal(",") + p.space() + kv) + p.space() + p.literal("}") });
        });
        const common_peg_parser array = p.rule("gemma4-array", [&]() {
            const common_peg_parser v = p.ref("gemma4-value");
            return p.literal("[") + p.space() +
                   p.choice({ p.literal("]"), v + p.zero_or_more(p.literal(",") + p.space() + v) + p.space() + p.literal("]") });
        });
        // Closes the recursion. The name must stay the one used by the references in the dict and
        // array rules.
        p.rule("gemma4-value", [&]() { return p.choice({ str, dict, array, number, boolean, null }); });

        common_peg_parser tools = p.choice(std::vector<common_peg_parser>{});
        autoparser::foreach_function(params.tools, [&](const json & tool) {
            // The lookahead for "{" forces the whole name to match. Without it a tool "get" would
            // also accept the start of "get_time{".
            const std::string name = tool.at("function").at("name").get<std::string>();
            tools |= p.rule("tool-" + name,
                            p.tag("tool", p.tool_open(p.tool_name(p.literal(name)) + p.lookahead(p.literal("{"))) +
                                              p.tag("tool-args", dict)));
        });
        // The lower bound is 1 only when a call is required, and the upper bound is open only with
        // parallel calls.
        const common_peg_parser call = p.rule(
            "tool-call",
            p.repeat(p.literal("<|tool_call>call:") + tools + p.literal("<tool_call|>"), f.required ? 1 : 0,
                     params.parallel_tool_calls ? -1 : 1),
            true);
        const common_peg_parser scan = p.rule("scan-to-toolcall", p.until("<|tool_call>"));
        const common_peg_parser content =
            p.rule("content", p.tag("content", p.until_one_of({ "<|channel>", "<channel|>", "<|tool_call>" })));
        const common_peg_parser message = p.rule("message", thought_part + content);
        return start + p.zero_or_more(message) + scan + call;
    });

    if (f.has_response_format || f.tools_active) {
        // A lazy grammar leaves the model free until the trigger appears. A response format, or a
        // tool choice other than auto, has to be enforced from the first token.
        out.grammar_lazy = !f.has_response_format && params.tool_choice == COMMON_CHAT_TOOL_CHOICE_AUTO;
        common_chat_family_build_grammar(out, arena, params, f.has_response_format, true);
        out.grammar_triggers = { { COMMON_GRAMMAR_TRIGGER_TYPE_WORD, "<|tool_call>", -1 } };
    }
    return out;
}
