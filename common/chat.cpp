// Rendering a conversation into chat parameters (the engine's built-in formatter or the template engine),
// the services that render through a templates object, and parsing model output back into a message.

#include "chat.h"
#include "chat-auto-parser.h"
#include "chat-peg-parser.h"
#include "json-schema-to-grammar.h"
#include "jinja/runtime.h"
#include "jinja/value.h"
#include "json-depth.h"
#include "log.h"

#include <ctime>
#include <stdexcept>

using json = nlohmann::ordered_json;

// ---------------------------------------------------------------------------------------------------------------
// names and dates

std::string common_chat_format_name(common_chat_format format) {
    switch (format) {
        case COMMON_CHAT_FORMAT_CONTENT_ONLY:   return "Content-only";
        case COMMON_CHAT_FORMAT_PEG_SIMPLE:     return "peg-simple";
        case COMMON_CHAT_FORMAT_PEG_NATIVE:     return "peg-native";
        case COMMON_CHAT_FORMAT_PEG_GEMMA4:     return "peg-gemma4";
        case COMMON_CHAT_FORMAT_PEG_MINIMAX_M3: return "peg-minimax-m3";
    }
    throw std::runtime_error("Unknown chat format");
}

// One table serves both directions, so that a name written by common_reasoning_format_name is read
// back as the same value. A new format needs its row here, or both functions throw for it.
static const std::pair<common_reasoning_format, const char *> k_reasoning_formats[] = {
    { COMMON_REASONING_FORMAT_NONE, "none" },
    { COMMON_REASONING_FORMAT_AUTO, "auto" },
    { COMMON_REASONING_FORMAT_DEEPSEEK_LEGACY, "deepseek-legacy" },
    { COMMON_REASONING_FORMAT_DEEPSEEK, "deepseek" },
};

std::string common_reasoning_format_name(common_reasoning_format format) {
    for (const auto & f : k_reasoning_formats) {
        if (f.first == format) return f.second;
    }
    throw std::runtime_error("Unknown reasoning format");
}

common_reasoning_format common_reasoning_format_from_name(const std::string & name) {
    for (const auto & f : k_reasoning_formats) {
        if (name == f.second) return f.first;
    }
    throw std::runtime_error("Unknown reasoning format: " + name);
}

std::string common_chat_format_time(const std::chrono::system_clock::time_point & now, const std::string & format) {
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm           local{};
    localtime_r(&t, &local);
    char buf[256];
    // strftime returns 0 when the text does not fit in 256 bytes, and the content of buf is then
    // unspecified; taking n as the length turns that into an empty string.
    const size_t n = std::strftime(buf, sizeof(buf), format.c_str(), &local);
    return std::string(buf, n);
}

// ---------------------------------------------------------------------------------------------------------------
// direct rendering and the generation prompt

std::string common_chat_template_direct_apply_impl(const common_chat_template & tmpl,
                                                   const autoparser::generation_params & params,
                                                   const std::optional<json> & messages_override,
                                                   const std::optional<json> & tools_override,
                                                   const std::optional<json> & additional_context) {
    jinja::context ctx(tmpl.source);

    // Later writes win: the fixed variables come first, then extra_context, then
    // additional_context. An extra_context entry named enable_thinking thus replaces the value the
    // template sees, while params keeps its own.
    json vars          = json::object();
    vars["messages"]   = messages_override ? *messages_override : params.messages;
    vars["bos_token"]  = tmpl.bos_token;
    vars["eos_token"]  = tmpl.eos_token;
    vars["enable_thinking"] = params.enable_thinking;
    if (tools_override) {
        // A null or empty tools value leaves the variable unset here, because a template may test
        // whether tools is defined, and an empty list would pass that test.
        vars["tools"] = *tools_override;
    } else if (!params.tools.is_null() && !((params.tools.is_array() || params.tools.is_object()) && params.tools.empty())) {
        vars["tools"] = params.tools;
    }
    if (params.extra_context.is_object()) {
        for (const auto & [k, v] : params.extra_context.items()) {
            vars[k] = v;
        }
    }
    if (additional_context && additional_context->is_object()) {
        for (const auto & [k, v] : additional_context->items()) {
            vars[k] = v;
        }
    }
    // Written after both contexts, so they cannot override a true. When false, nothing is written
    // here, and the template sees the variable as undefined unless a context supplied it.
    if (params.add_generation_prompt) {
        vars["add_generation_prompt"] = true;
    }
    if (vars.contains("preserve_reasoning") && vars.at("preserve_reasoning").is_boolean()) {
        jinja::caps_apply_preserve_reasoning(ctx, vars.at("preserve_reasoning").get<bool>());
    }
    jinja::global_from_json(ctx, vars, params.mark_input);

    jinja::runtime rt(ctx);
    std::string    text = rt.gather_string_parts(rt.execute(tmpl.program))->val_str.str();

    // When add_bos is set the tokenizer puts the token in front itself, so one leading copy is cut
    // to avoid a doubled one: with "<s>" as the token, "<s>Hi" becomes "Hi".
    if (params.add_bos && !tmpl.bos_token.empty() && text.compare(0, tmpl.bos_token.size(), tmpl.bos_token) == 0) {
        text.erase(0, tmpl.bos_token.size());
    }
    // The length test has to come before the comparison because the subtraction is unsigned: for a
    // text shorter than the token it would wrap round to a huge position and make compare throw.
    if (params.add_eos && !tmpl.eos_token.empty() && text.size() >= tmpl.eos_token.size() &&
        text.compare(text.size() - tmpl.eos_token.size(), tmpl.eos_token.size(), tmpl.eos_token) == 0) {
        text.erase(text.size() - tmpl.eos_token.size());
    }
    return text;
}

std::string common_chat_template_direct_apply(const common_chat_template & tmpl, const autoparser::generation_params & params) {
    return common_chat_template_direct_apply_impl(tmpl, params, std::nullopt, std::nullopt, std::nullopt);
}

// Finds what the template appends to open the assistant's turn by rendering the same messages
// twice, without and with the flag, and returning the second text from the point where the two
// part. A template that ignores the flag gives two equal texts and so an empty result.
std::string common_chat_template_generation_prompt_impl(const common_chat_template & tmpl,
                                                        const autoparser::generation_params & params,
                                                        const std::optional<json> & messages_override,
                                                        const std::optional<json> & tools_override,
                                                        const std::optional<json> & additional_context) {
    autoparser::generation_params p = params;
    p.continue_final_message        = COMMON_CHAT_CONTINUATION_NONE;
    const json msgs                 = messages_override ? *messages_override : params.messages;

    p.add_generation_prompt = false;
    const std::string without = common_chat_template_direct_apply_impl(tmpl, p, msgs, tools_override, additional_context);
    p.add_generation_prompt = true;
    const std::string with = common_chat_template_direct_apply_impl(tmpl, p, msgs, tools_override, additional_context);

    size_t common = 0;
    while (common < without.size() && common < with.size() && without[common] == with[common]) {
        common++;
    }
    // the two renderings may part inside a marker ("<|assistant|>" against an end-of-text "<|endoftext|>"):
    // the generation prompt starts with the whole marker
    const size_t open = with.rfind('<', common == 0 ? 0 : common - 1);
    // For "x<|endoftext|>" against "x<|assistant|>" the texts part at 3, inside the marker. The
    // last '<' before that lies at 1 and its '>' comes after 3, so the cut moves back to 1. If the
    // '>' lies before the parting point, the marker is complete in both texts and the cut stays.
    if (common > 0 && open != std::string::npos && common < with.size() && with.find('>', open) >= common) {
        common = open;
    }
    return with.substr(common);
}

std::string common_chat_template_generation_prompt(const common_chat_template & tmpl,
                                                   const autoparser::generation_params & params) {
    return common_chat_template_generation_prompt_impl(tmpl, params, std::nullopt, std::nullopt, std::nullopt);
}

// ---------------------------------------------------------------------------------------------------------------
// builders

static common_chat_params content_only_params(const common_chat_template & tmpl, const autoparser::generation_params & params) {
    common_chat_params out;
    out.prompt            = common_chat_template_direct_apply(tmpl, params);
    out.generation_prompt = common_chat_template_generation_prompt(tmpl, params);
    // Plain chat still uses the native format, with a parser that tags what follows the generation
    // prompt as content. The literal comes first because common_chat_peg_parse joins the
    // generation prompt and the model's output into one input.
    out.format            = COMMON_CHAT_FORMAT_PEG_NATIVE;
    const std::string gen = out.generation_prompt;
    out.parser = common_build_chat_peg_parser([&gen](common_chat_peg_builder & b) {
                     return b.literal(gen) << b.tag("content", b.until_one_of({}));
                 }).save();
    return out;
}

static common_chat_params pure_content_builder(const common_chat_template & tmpl, const autoparser::generation_params & params) {
    LOG_WRN("Forcing pure content template, will not render reasoning or tools separately.");
    return content_only_params(tmpl, params);
}

static bool tools_asked(const autoparser::generation_params & params) {
    return params.tools.is_array() && !params.tools.empty() && params.tool_choice != COMMON_CHAT_TOOL_CHOICE_NONE;
}

// Turns a demand that cannot be met into a client error: without tool call support in the
// template, the model could not satisfy the required choice. Any other choice, or a request
// without tools, passes.
static void refuse_required_without_calls(const autoparser::generation_params & params) {
    if (tools_asked(params) && params.tool_choice == COMMON_CHAT_TOOL_CHOICE_REQUIRED) {
        throw std::invalid_argument("tool_choice requires a tool call, but this model's chat template cannot write "
                                    "tool calls");
    }
}

// Takes one of three paths: an analysis made at load is shared by the requests, a failed one leads
// to plain chat, and a template left unanalysed at load, because a specialised family was expected
// to handle it, is analysed here for this call alone.
static common_chat_params generic_builder(const common_chat_template & tmpl, const autoparser::generation_params & params) {
    LOG_DBG("%s: using differential autoparser\n", "common_chat_templates_apply_jinja");
    if (tmpl.analysed && !tmpl.analysis) {
        // the start-up analysis failed (and said so once): plain chat only
        refuse_required_without_calls(params);
        return content_only_params(tmpl, params);
    }
    try {
        std::shared_ptr<const autoparser::autoparser> analysis = tmpl.analysis;
        if (!analysis) {
            auto fresh = std::make_shared<autoparser::autoparser>();
            fresh->analyze_template(tmpl);
            analysis = std::move(fresh);
        }
        if (!analysis->caps.supports_tool_calls || analysis->tools.format.mode == autoparser::tool_format::NONE) {
            refuse_required_without_calls(params);
        }
        common_chat_params out = autoparser::peg_generator::generate_parser(tmpl, params, *analysis);

        // A role gets a delimiter only if the analysis found how its messages begin, as an empty
        // text would mark no place.
        out.message_delimiters = common_chat_msg_delimiters();
        if (!analysis->assistant_msg_start.empty()) {
            out.message_delimiters.add(COMMON_CHAT_ROLE_ASSISTANT, analysis->assistant_msg_start);
        }
        if (!analysis->user_msg_start.empty()) {
            out.message_delimiters.add(COMMON_CHAT_ROLE_USER, analysis->user_msg_start);
        }
        out.supports_thinking = analysis->reasoning.mode != autoparser::reasoning_mode::NONE;
        if (out.supports_thinking) {
            // Trimmed, so that line breaks or spaces a template puts around a tag do not become
            // part of it. An end that is only whitespace adds no end tag.
            out.thinking_start_tag  = common_chat_trim_whitespace(analysis->reasoning.start);
            const std::string end   = common_chat_trim_whitespace(analysis->reasoning.end);
            if (!end.empty()) {
                out.thinking_end_tags.push_back(end);
            }
        }
        if (common_log_get_verbosity_thold() >= LOG_LEVEL_DEBUG) {
            common_peg_arena arena;
            arena.load(out.parser);
            LOG_DBG("%s: generated parser:\n%s\n\nparser generation prompt: %s\n", "common_chat_templates_apply_jinja",
                    arena.dump(arena.root).c_str(), out.generation_prompt.c_str());
        }
        return out;
    } catch (const jinja::rethrown_exception &) {
        // Passed on unchanged, because common_chat_templates_apply catches this type to pick the
        // template's own message out of it; the last handler would turn it into a parser failure.
        throw;
    } catch (const std::invalid_argument &) {
        // Refusals such as that of a required tool choice already carry their text for the client
        // and need no prefix about parser generation.
        throw;
    } catch (const std::exception & e) {
        throw std::invalid_argument(std::string("Unable to generate parser for this template. Automatic parser "
                                                "generation failed: ") + e.what());
    }
}

// ---------------------------------------------------------------------------------------------------------------
// the two roads

static common_chat_params apply_builtin(const common_chat_templates * tmpls, const common_chat_templates_inputs & inputs) {
    // All texts are finished before the first pointer is taken: chat borrows c_str pointers, and a
    // vector that grows moves its strings, which can invalidate the pointers of short ones stored
    // in place.
    std::vector<std::string> texts;
    size_t                   alloc = 0;
    for (const auto & msg : inputs.messages) {
        std::string text = msg.content;
        for (const auto & part : msg.content_parts) {
            if (part.type == "text" || part.type == "media_marker") {
                // Parts are joined by line feeds, with none in front while the text is empty:
                // content "a" with text parts "b" and "c" gives "a\nb\nc".
                if (!text.empty()) {
                    text += '\n';
                }
                text += part.text;
            } else {
                LOG_WRN("Ignoring non-text content part: %s\n", part.type.c_str());
            }
        }
        // A first guess at the rendered size, with a quarter extra for markers: role "user" and
        // text "test" make 8 bytes and reserve 10. It may fall short, which the second call below
        // makes good.
        const size_t n = msg.role.size() + text.size();
        alloc += n + n / 4;
        texts.push_back(std::move(text));
    }
    std::vector<vomba_chat_message> chat;
    chat.reserve(inputs.messages.size());
    for (size_t i = 0; i < inputs.messages.size(); i++) {
        chat.push_back({ inputs.messages[i].role.c_str(), texts[i].c_str() });
    }
    const std::string & src = tmpls->template_default->source;
    std::vector<char>   buf(alloc, 0);
    int32_t res = vomba_chat_apply_template(src.c_str(), chat.data(), chat.size(), inputs.add_generation_prompt,
                                            buf.data(), (int32_t) buf.size());
    if (res < 0) {
        throw std::runtime_error("this custom template is not supported, try using --jinja");
    }
    // A result above the buffer's size is the length needed, so one retry with exactly that size
    // follows. Equal sizes need no retry, because the prompt is built from pointer and length and
    // no terminator is read.
    if ((size_t) res > buf.size()) {
        buf.assign((size_t) res, 0);
        res = vomba_chat_apply_template(src.c_str(), chat.data(), chat.size(), inputs.add_generation_prompt,
                                        buf.data(), (int32_t) buf.size());
        if (res < 0 || (size_t) res > buf.size()) {
            throw std::runtime_error("failed to apply chat template, try using --jinja");
        }
    }
    common_chat_params out;
    out.prompt = std::string(buf.data(), (size_t) res);
    if (!inputs.json_schema.empty()) {
        json schema = json::parse(inputs.json_schema);
        if (schema.is_object() && schema.empty()) {
            schema = json{ { "type", "object" } };
        }
        out.grammar = common_json_schema_to_grammar(schema);
    } else {
        out.grammar = inputs.grammar;
    }
    return out;
}

// Works on a copy, so the caller's messages keep their whitespace. Parts of a type other than
// text, such as media markers, are left as they are.
static std::vector<common_chat_msg> trimmed_messages(const std::vector<common_chat_msg> & msgs) {
    std::vector<common_chat_msg> out = msgs;
    for (auto & m : out) {
        m.content           = common_chat_trim_whitespace(m.content);
        m.reasoning_content = common_chat_trim_whitespace(m.reasoning_content);
        for (auto & part : m.content_parts) {
            if (part.type == "text") {
                part.text = common_chat_trim_whitespace(part.text);
            }
        }
    }
    return out;
}

// Turns a request into what the builders need. The order matters: limits first, then the choice of
// template, whose capabilities steer the later steps, then the messages, and last the extra
// variables and the schema. *chosen points into tmpls and is valid only as long as that object
// lives.
autoparser::generation_params common_chat_templates_generation_params(const common_chat_templates *        tmpls,
                                                                      const common_chat_templates_inputs & inputs,
                                                                      const common_chat_template **        chosen) {
    if (inputs.tools.size() > COMMON_CHAT_MAX_TOOLS) {
        throw std::invalid_argument("too many tools: " + std::to_string(inputs.tools.size()) + " (at most " +
                                    std::to_string(COMMON_CHAT_MAX_TOOLS) + ")");
    }
    size_t tool_bytes = 0;
    for (const auto & t : inputs.tools) {
        tool_bytes += t.name.size() + t.description.size() + t.parameters.size();
    }
    if (tool_bytes > COMMON_CHAT_MAX_TOOLS_BYTES) {
        throw std::invalid_argument("the tools' names, descriptions and schemas are too large: " +
                                    std::to_string(tool_bytes) + " bytes (at most " +
                                    std::to_string(COMMON_CHAT_MAX_TOOLS_BYTES) + ")");
    }
    autoparser::generation_params params;
    params.tools = common_chat_tools_to_json_oaicompat(inputs.tools);

    // The tool_use template serves only requests whose tools came out as a JSON array. The
    // capabilities are read from the template chosen here, so messages are shaped for the one that
    // will render them.
    const common_chat_template & tmpl =
        params.tools.is_array() && tmpls->template_tool_use ? *tmpls->template_tool_use : *tmpls->template_default;
    const std::string & src  = tmpl.source;
    const jinja::caps & caps = tmpl.caps;
    *chosen                  = &tmpl;

    if (src.find("You have access to the following functions in JSONSchema format") != std::string::npos) {
        params.messages = common_chat_render_message_to_json(trimmed_messages(inputs.messages), caps);
    } else {
        params.messages = common_chat_render_message_to_json(inputs.messages, caps);
    }
    // templates tell a message without content from an empty one ("content is none")
    for (size_t i = 0; i < inputs.messages.size() && i < params.messages.size(); i++) {
        // Index i means the same message in both lists only at this point: continuing the last
        // message and merging the system prompt remove entries later, so this step must stay ahead
        // of them.
        const common_chat_msg & m = inputs.messages[i];
        if (m.content_none && m.content.empty() && m.content_parts.empty()) {
            params.messages[i]["content"] = nullptr;
        }
    }

    params.tool_choice            = inputs.tool_choice;
    params.reasoning_format       = inputs.reasoning_format;
    params.enable_thinking        = inputs.enable_thinking;
    params.grammar                = inputs.grammar;
    params.add_generation_prompt  = inputs.add_generation_prompt;
    params.continue_final_message = inputs.continue_final_message;
    params.parallel_tool_calls    = inputs.parallel_tool_calls;
    params.add_bos                = tmpls->add_bos;
    params.add_eos                = tmpls->add_eos;

    if (params.continue_final_message != COMMON_CHAT_CONTINUATION_NONE) {
        // A continued message is left open, so no new assistant turn may be started after it. It
        // leaves the list and is kept in continued_message, so that the template does not render
        // it as a closed turn.
        params.add_generation_prompt = false;
        if (!inputs.messages.empty()) {
            params.continued_message = inputs.messages.back();
            params.messages.erase(params.messages.size() - 1);
            // The general request is narrowed to the part to go on with: reasoning "First," with
            // no content continues the reasoning, while a message with content or content parts,
            // or with nothing at all, continues the content. A more specific request is kept.
            if (params.continue_final_message == COMMON_CHAT_CONTINUATION_FINAL_MESSAGE) {
                const auto & m = params.continued_message;
                params.continue_final_message = !m.reasoning_content.empty() && m.content.empty() && m.content_parts.empty()
                                                    ? COMMON_CHAT_CONTINUATION_REASONING_CONTENT
                                                    : COMMON_CHAT_CONTINUATION_CONTENT;
            }
        }
    }

    // Templates with this marker get the developer role as it is; for others it becomes system.
    // This has to precede the merge below, which looks for system alone, so that a leading
    // developer message is merged too.
    if (src.find("<|channel|>") == std::string::npos) {
        for (auto & m : params.messages) {
            if (m.is_object() && m.contains("role") && m.at("role") == "developer") {
                m["role"] = "system";
            }
        }
    }

    auto & msgs = params.messages;
    // Only a leading system message is handled. Its text is put before that of the next message,
    // whatever the role there: "Be brief" and "Hi" become "Be brief\nHi". A null content counts as
    // empty, and with no next message the system text is dropped.
    if (!caps.supports_system_role && !msgs.empty() && msgs[0].is_object() && msgs[0].contains("role") &&
        msgs[0].at("role") == "system") {
        if (msgs.size() >= 2) {
            LOG_DBG("Merging system prompt into next message\n");
            const auto text    = [](const json & c) { return c.is_null() ? std::string() : c.get<std::string>(); };
            msgs[1]["content"] = text(msgs[0].at("content")) + "\n" + text(msgs[1].at("content"));
        } else {
            LOG_WRN("Removing system prompt due to template not supporting system role\n");
        }
        msgs.erase(0);
    }

    // These templates take the arguments as an object, while a request may carry them as JSON
    // text: the string {"a":1} is replaced by the object it describes. Arguments that are no
    // string, and calls without a function object, are passed over.
    if (caps.supports_object_arguments) {
        for (auto & m : msgs) {
            if (!m.is_object() || !m.contains("tool_calls") || !m.at("tool_calls").is_array()) {
                continue;
            }
            for (auto & call : m["tool_calls"]) {
                if (!call.is_object() || !call.contains("function") || !call.at("function").is_object()) {
                    continue;
                }
                auto & fn = call["function"];
                if (!fn.contains("arguments") || !fn.at("arguments").is_string()) {
                    continue;
                }
                // a string inside the body escaped the body's own depth check
                common_json_check_depth(fn.at("arguments").get<std::string>());
                try {
                    fn["arguments"] = json::parse(fn.at("arguments").get<std::string>());
                } catch (const std::exception & e) {
                    throw std::runtime_error(std::string("Failed to parse tool call arguments as JSON: ") + e.what());
                }
            }
        }
    }

    const auto now       = std::chrono::system_clock::now();
    // Both dates come from one clock reading, so they cannot disagree at midnight; they differ in
    // order, as in "Jan 05 2025" for datetime and "05 Jan 2025" for date_string.
    params.extra_context = json::object();
    params.extra_context["datetime"]    = common_chat_format_time(now, "%b %d %Y");
    params.extra_context["date_string"] = common_chat_format_time(now, "%d %b %Y");
    // Each value is JSON text, so a string needs its own quotes: "low" with them gives a string,
    // while a bare low makes json::parse throw. A key named like one of the dates replaces it.
    for (const auto & [key, value] : inputs.chat_template_kwargs) {
        params.extra_context[key] = json::parse(value);
    }

    if (!inputs.json_schema.empty()) {
        params.json_schema = json::parse(inputs.json_schema);
        // an empty schema asks for JSON without saying more: any object, not unconstrained text
        if (params.json_schema.is_object() && params.json_schema.empty()) {
            params.json_schema = json{ { "type", "object" } };
        }
    }

    if (params.tools.is_array()) {
        // A caller's grammar could forbid the very calls the tools invite, so the pair is refused.
        // With tool choice none no call is asked for, and the grammar may stay.
        if (!inputs.grammar.empty() && inputs.tool_choice != COMMON_CHAT_TOOL_CHOICE_NONE) {
            throw std::runtime_error("Cannot specify grammar with tools");
        }
        if (caps.supports_tool_calls && !caps.supports_tools) {
            LOG_WRN("Template supports tool calls but does not natively describe tools. The fallback behaviour used "
                    "may produce bad results, inspect prompt w/ --verbose & consider overriding the template.\n");
        }
    }

    return params;
}

// The builders are tried in a fixed order: forced pure content skips the others, then a
// specialised family may take the request, and an empty result from it hands over to the generic
// one. chosen is set by the parameter step unless that throws, so it is not null when read.
static common_chat_params common_chat_templates_apply_jinja(const common_chat_templates * tmpls,
                                                            const common_chat_templates_inputs & inputs) {
    const common_chat_template *  chosen = nullptr;
    autoparser::generation_params params = common_chat_templates_generation_params(tmpls, inputs, &chosen);
    const common_chat_template &  tmpl   = *chosen;
    const std::string &           src    = tmpl.source;

    if (inputs.force_pure_content) {
        return pure_content_builder(tmpl, params);
    }
    if (auto specialized = common_chat_try_specialized_template(tmpl, src, params)) {
        return *specialized;
    }
    return generic_builder(tmpl, params);
}

// Only a rethrown_exception is turned into invalid_argument here; other exceptions, such as the
// runtime_error of the built-in formatter, reach the caller as they are.
common_chat_params common_chat_templates_apply(const common_chat_templates * tmpls,
                                               const common_chat_templates_inputs & inputs) {
    ZARN_ASSERT(tmpls != nullptr);
    // one operation budget for every rendering of this request
    jinja::budget_scope budget;
    try {
        return inputs.use_jinja ? common_chat_templates_apply_jinja(tmpls, inputs) : apply_builtin(tmpls, inputs);
    } catch (const jinja::rethrown_exception & e) {
        // the template's own words (raise_exception, a failing expression) are the client's answer; where in
        // the template they arose goes to the log
        LOG_WRN("%s: the chat template refused the request:%s\n", "common_chat_templates_apply", e.what());
        const std::string text = e.what();
        // The marker "\nError: " is 8 characters long, hence at + 8: a text ending in "\nError: no
        // tools" gives "no tools". Without the marker the whole text is used.
        const size_t      at   = text.find("\nError: ");
        throw std::invalid_argument(at == std::string::npos ? text : text.substr(at + 8));
    }
}

// ---------------------------------------------------------------------------------------------------------------
// services that render through a templates object

static common_chat_templates_inputs test_inputs() {
    common_chat_templates_inputs in;
    common_chat_msg              msg;
    msg.role    = "user";
    msg.content = "test";
    in.messages = { msg };
    in.add_generation_prompt = true;
    in.enable_thinking       = true;
    return in;
}

bool common_chat_verify_template(const std::string & tmpl, bool use_jinja) {
    if (!use_jinja) {
        const vomba_chat_message chat[] = { { "user", "test" } };
        // With a null buffer of size 0 there is no room for output; the sign of the result alone
        // tells whether the built-in formatter accepts the template.
        return vomba_chat_apply_template(tmpl.c_str(), chat, 1, true, nullptr, 0) >= 0;
    }
    try {
        // Beyond parsing, one message is really rendered, since a template can parse and still
        // fail when run. The null model makes tmpl the only source and leaves both token texts
        // empty.
        common_chat_templates_ptr    tmpls = common_chat_templates_init(nullptr, tmpl, "", "");
        common_chat_templates_inputs in    = test_inputs();
        in.use_jinja                       = true;
        common_chat_templates_apply(tmpls.get(), in);
        return true;
    } catch (const std::exception & e) {
        LOG_ERR("%s: failed to apply template: %s\n", "common_chat_verify_template", e.what());
        return false;
    }
}

// Answers by a full trial request and reads supports_thinking from its result, so each call costs
// renderings and may throw whatever common_chat_templates_apply throws.
bool common_chat_templates_support_enable_thinking(const common_chat_templates * tmpls) {
    common_chat_templates_inputs in = test_inputs();
    in.use_jinja                    = true;
    in.reasoning_format             = COMMON_REASONING_FORMAT_DEEPSEEK;
    return common_chat_templates_apply(tmpls, in).supports_thinking;
}

// Gives the text a new message adds to a conversation: it renders the past alone, then the past
// with the message, and cuts the first length off the second. A past of 20 bytes and a whole of 35
// leave the last 15. This needs a template whose rendering of the past is a prefix of the longer
// one; the two are not compared.
std::string common_chat_format_single(const common_chat_templates * tmpls, const std::vector<common_chat_msg> & past_msg,
                                      const common_chat_msg & new_msg, bool add_ass, bool use_jinja) {
    common_chat_templates_inputs in;
    in.use_jinja = use_jinja;

    std::string past;
    if (!past_msg.empty()) {
        in.messages              = past_msg;
        in.add_generation_prompt = false;
        past                     = common_chat_templates_apply(tmpls, in).prompt;
    }
    std::string out;
    // A line feed that ends the past text lies before the cut, so it is put out again here when an
    // assistant turn is to follow.
    if (add_ass && !past.empty() && past.back() == '\n') {
        out += '\n';
    }
    in.messages.push_back(new_msg);
    in.add_generation_prompt = add_ass;
    const std::string now    = common_chat_templates_apply(tmpls, in).prompt;
    out += now.substr(past.size()); // shorter than the past text: std::out_of_range
    return out;
}

// The sample has a system message and a finished assistant turn, so the result shows how the
// template writes each of these roles and then opens the next answer.
std::string common_chat_format_example(const common_chat_templates * tmpls, bool use_jinja,
                                       const std::map<std::string, std::string> & chat_template_kwargs) {
    common_chat_templates_inputs in;
    in.use_jinja             = use_jinja;
    in.add_generation_prompt = true;
    in.chat_template_kwargs  = chat_template_kwargs;
    const std::pair<const char *, const char *> k_msgs[] = {
        { "system", "You are a helpful assistant" },
        { "user", "Hello" },
        { "assistant", "Hi there" },
        { "user", "How are you?" },
    };
    for (const auto & [role, content] : k_msgs) {
        common_chat_msg m;
        m.role    = role;
        m.content = content;
        in.messages.push_back(m);
    }
    return common_chat_templates_apply(tmpls, in).prompt;
}

// ---------------------------------------------------------------------------------------------------------------
// parsing model output

common_chat_msg common_chat_parse(const std::string & output, bool is_partial, const common_chat_parser_params & params) {
    return common_chat_peg_parse(params.parser, output, is_partial, params);
}

// The pure-content parser stands in for an empty arena.
static const common_peg_arena & chat_output_parser(const common_peg_arena & arena) {
    if (!arena.parsers.empty()) {
        return arena;
    }
    // Built on first use and kept for the whole run, which is what allows returning a reference to
    // it.
    static const common_peg_arena pure = common_build_chat_peg_parser(
        [](common_chat_peg_builder & b) { return b.tag("content", b.until_one_of({})) + b.end(); });
    LOG_DBG("No parser definition detected, assuming pure content parser.");
    return pure;
}

// Accepts or refuses a finished parse of generation prompt + output and maps its tree to the message.
static common_chat_msg chat_message_of(const common_peg_parse_context & ctx, const common_peg_parse_result & result,
                                       bool is_partial, const common_chat_parser_params & params) {
    const std::string & text     = ctx.input;
    // A growing output can fail at a place that later text would settle, so a partial parse that
    // got past position 0 still yields a message. A finished output must parse without failure.
    const bool          accepted = !result.fail() || (is_partial && result.end > 0);
    if (!accepted) {
        const std::string name = common_chat_format_name(params.format);
        LOG_WRN("%s: unparsed %s output: %s\n", "common_chat_peg_parse", name.c_str(),
                text.substr(std::min(result.end, text.size())).c_str());
        LOG_DBG("%s: full %s output triggering error:\n=== BEGIN ===\n%s\n=== END ===\n", "common_chat_peg_parse",
                name.c_str(), text.c_str());
        throw std::runtime_error("The model produced output that does not match the expected " + name + " format");
    }

    common_chat_msg msg;
    msg.role = "assistant";
    // The format must be the one the parser was built for, since it selects the mapper that reads
    // the tree's tags into msg. Formats without a mapper of their own share the general one.
    if (params.format == COMMON_CHAT_FORMAT_PEG_GEMMA4) {
        common_chat_peg_gemma4_mapper mapper(msg);
        mapper.from_ast(ctx.ast, result);
    } else if (params.format == COMMON_CHAT_FORMAT_PEG_MINIMAX_M3) {
        common_chat_peg_minimax_m3_mapper mapper(msg);
        mapper.from_ast(ctx.ast, result);
    } else {
        common_chat_peg_mapper mapper(msg);
        mapper.from_ast(ctx.ast, result);
    }

    if (!is_partial && common_log_get_verbosity_thold() >= LOG_LEVEL_DEBUG) {
        jinja::caps caps;
        caps.supports_string_content = true;
        caps.supports_typed_content  = true;
        LOG_DBG("Parsed message: %s\n", common_chat_render_message_to_json({ msg }, caps).at(0).dump().c_str());
    }
    return msg;
}

// Keeps no state: the whole output is cleaned and parsed anew on each call. is_partial does not
// change the parse flag; it decides whether a cut last character is kept raw in tail or replaced,
// and how a failure is judged.
common_chat_msg common_chat_peg_parse(const common_peg_arena & arena, const std::string & output, bool is_partial,
                                      const common_chat_parser_params & params) {
    const common_peg_arena & parser = chat_output_parser(arena);
    // A byte-level vocabulary lets a model write bytes that are no UTF-8 (a stray continuation byte, a
    // character cut by the token limit), which the parser refuses; the answer shows them as U+FFFD, so
    // they are parsed as that. A character cut at the end of a growing text may still be completed.
    std::string                   tail;
    const std::string             clean = common_utf8_replace_invalid(output, is_partial ? &tail : nullptr);
    common_peg_parse_context      ctx(params.generation_prompt + clean + tail, COMMON_PEG_PARSE_FLAG_PARTIAL);
    const common_peg_parse_result result = parser.parse(ctx, 0);
    return chat_message_of(ctx, result, is_partial, params);
}

// Keeps the input between calls so that a stream mostly appends. n_clean_ + n_tail_ is the length
// of the last output taken in, and the last n_tail_ bytes of ctx_->input are its cut character.
// Callers pass the whole output so far, each beginning with the previous one, and keep params the
// same: the generation prompt is read only when a context is made.
common_chat_msg common_chat_stream_parser::parse(const std::string & output, bool is_partial,
                                                 const common_chat_parser_params & params) {
    const common_peg_arena & parser = chat_output_parser(params.parser);
    // An output shorter than what was taken in cannot be a continuation, so it starts a new
    // context that holds just the generation prompt.
    if (!ctx_ || output.size() < n_clean_ + n_tail_) {
        ctx_     = std::make_unique<common_peg_parse_context>(params.generation_prompt, COMMON_PEG_PARSE_FLAG_PARTIAL,
                                                              true);
        n_clean_ = 0;
        n_tail_  = 0;
    }
    // The cleaning decides each byte from the bytes of its own character, so what it made of the output
    // before a cut character at the end stays; only that character (the raw tail ending the input) may
    // turn out otherwise. Input that would not grow by appending starts over.
    std::string       tail;
    const std::string clean = common_utf8_replace_invalid(output.substr(n_clean_), &tail);
    const std::string grown = clean + tail;
    // Say the tail was E2 82. If AC follows, grown is E2 82 AC, its first two bytes match the end
    // of the input, and AC alone is appended. If "A" follows, the cut character becomes U+FFFD,
    // the bytes EF BF BD, which do not match, and the input is rebuilt from the whole output.
    if (grown.compare(0, n_tail_, ctx_->input, ctx_->input.size() - n_tail_, n_tail_) != 0) {
        std::string       whole_tail;
        const std::string whole = common_utf8_replace_invalid(output, &whole_tail);
        ctx_      = std::make_unique<common_peg_parse_context>(params.generation_prompt + whole + whole_tail,
                                                          COMMON_PEG_PARSE_FLAG_PARTIAL, true);
        n_clean_  = output.size() - whole_tail.size();
        n_tail_   = whole_tail.size();
    } else {
        ctx_->append(std::string_view(grown).substr(n_tail_));
        // Counted in output, not in the cleaned text: one bad byte becomes the three bytes of
        // U+FFFD, so the two lengths may differ, and the next call uses this count to cut output.
        n_clean_ = output.size() - tail.size();
        n_tail_  = tail.size();
    }
    if (!is_partial && n_tail_ > 0) {
        // a finished output shows its cut character as U+FFFD, which the growing input does not hold
        return common_chat_peg_parse(params.parser, output, is_partial, params);
    }
    // The parse starts at 0 each time, over all the input kept so far, so the message returned is
    // the whole one and not a difference from the last.
    const common_peg_parse_result result = parser.parse(*ctx_, 0);
    return chat_message_of(*ctx_, result, is_partial, params);
}
