// From a finished template analysis to the chat parameters of one request: prompt, generation prompt,
// the saved output parser, the grammar with its lazy trigger, preserved tokens and stops.

#include "chat-auto-parser.h"
#include "json-schema-to-grammar.h"
#include "log.h"

#include <set>
#include <stdexcept>

namespace autoparser {

using json = nlohmann::ordered_json;

// An empty tools array counts as no tools, so such a request gets neither tool parsing nor a tool
// grammar.
static bool tools_present(const generation_params & params) {
    return params.tools.is_array() && !params.tools.empty();
}

// An empty schema object counts as no schema. Otherwise a request with {} would be forced into a
// JSON-only answer.
static bool schema_present(const generation_params & params) {
    return params.json_schema.is_object() && !params.json_schema.empty();
}

// The callback gets the whole tool entry, not the inner function object, so callers read
// tool.at("function") themselves. That key is checked here, but the name inside it is not. A null
// list gives no calls at all.
void foreach_function(const json & tools, const std::function<void(const json &)> & fn) {
    if (!tools.is_array() && !tools.is_object()) {
        return;
    }
    for (const auto & tool : tools) {
        if (tool.is_object() && tool.contains("type") && tool.at("type") == "function" && tool.contains("function")) {
            fn(tool);
        } else if (common_log_get_verbosity_thold() >= LOG_LEVEL_INFO) {
            // The verbosity test comes first so that the tool is not dumped to a string for a
            // message nobody will see.
            LOG_INF("Skipping tool without function: %s\n", tool.dump(2).c_str());
        }
    }
}

// A function that declares no parameters gets an empty object schema, so callers need no null
// case.
static json parameters_of(const json & fn) {
    return fn.is_object() && fn.contains("parameters") ? fn.at("parameters") : json::object();
}

// ---------------------------------------------------------------------------------------------------------------
// generation

common_chat_params peg_generator::generate_parser(const common_chat_template & tmpl, const generation_params & params) {
    // This overload analyses the template anew on each call. A caller that serves many requests
    // with one template can keep the analysis and use the other overload.
    autoparser analysis;
    analysis.analyze_template(tmpl);
    return generate_parser(tmpl, params, analysis);
}

// The analysis must be complete, since build_parser throws otherwise. Prompt and continuation are
// settled first, then the parser, then the grammar, which is written from the same parser arena so
// that both accept the same calls.
common_chat_params peg_generator::generate_parser(const common_chat_template & tmpl, const generation_params & params,
                                                  const autoparser & analysis) {
    common_chat_params out;
    out.prompt            = common_chat_template_direct_apply(tmpl, params);
    out.generation_prompt = common_chat_template_generation_prompt(tmpl, params);
    out.format            = COMMON_CHAT_FORMAT_PEG_NATIVE;
    out.preserved_tokens  = analysis.preserved_tokens;
    out.additional_stops.insert(out.additional_stops.end(), analysis.additional_stops.begin(),
                                analysis.additional_stops.end());
    // Copied before a continuation extends out.generation_prompt. The parser is built on the
    // template's own generation prompt: with "A:" and a continued answer "Hel",
    // out.generation_prompt becomes "A:Hel" while the parser still gets "A:".
    const std::string parser_prompt = out.generation_prompt;

    const common_chat_msg & cont = params.continued_message;
    // A continuation with a default-constructed message has nothing to resume and is handled like
    // a normal request.
    if (params.continue_final_message != COMMON_CHAT_CONTINUATION_NONE && !(cont == common_chat_msg())) {
        // the continued answer follows the template's own rendering with the generation prompt: the one
        // without it may end differently (an end-of-text the template writes when no answer follows)
        generation_params with = params;
        // Cleared so that this second rendering is a plain one. The continued text is appended by
        // hand further down.
        with.continue_final_message = COMMON_CHAT_CONTINUATION_NONE;
        with.add_generation_prompt  = true;
        const std::string full      = common_chat_template_direct_apply(tmpl, with);
        // The size test must come first, because the unsigned subtraction would wrap for a shorter
        // prompt. The generation prompt is cut off here and put back, with the continued text, at
        // the end of the block: "U: hi A:" becomes "U: hi " and finally "U: hi A:Hel".
        if (full.size() >= out.generation_prompt.size() &&
            full.compare(full.size() - out.generation_prompt.size(), std::string::npos, out.generation_prompt) == 0) {
            out.prompt = full.substr(0, full.size() - out.generation_prompt.size());
        }
        const std::string & rstart = analysis.reasoning.start;
        if (!rstart.empty()) {
            // The template may already open the reasoning in its generation prompt. Everything
            // from the marker on is dropped, so the marker is not written twice: "A:<think>\n"
            // with the start "<think>" becomes "A:", then "A:<think>" plus the earlier reasoning.
            const size_t at = out.generation_prompt.find(rstart);
            if (at != std::string::npos) {
                out.generation_prompt.erase(at);
            }
            out.generation_prompt += rstart + cont.reasoning_content;
            // When the content is continued, the reasoning is over and has to be closed before the
            // content follows. In the other case the block stays open, so the model goes on
            // reasoning.
            if (params.continue_final_message == COMMON_CHAT_CONTINUATION_CONTENT) {
                out.generation_prompt += analysis.reasoning.end;
            }
        }
        if (params.continue_final_message == COMMON_CHAT_CONTINUATION_CONTENT) {
            out.generation_prompt += cont.render_content("\n\n");
        }
        // Must stay last in this block: by now the generation prompt holds the continued reasoning
        // and content, and the prompt has to end with all of it.
        out.prompt += out.generation_prompt;
    }

    const common_peg_arena arena = analysis.build_parser(params, parser_prompt);
    out.parser                   = arena.save();

    const auto &        f       = analysis.tools.format;
    const bool          active  = f.mode != tool_format::NONE && tools_present(params);
    // The section marker comes before the first call marker in the output, so it wins when both
    // exist. Triggering on the call marker would start the grammar after the section had already
    // been opened.
    const std::string & trigger = !f.section_start.empty() ? f.section_start : f.per_call_start;
    bool                build   = false;
    // The order matters. A schema or a required call constrains the output from its first token.
    // With the automatic choice the model may also answer in plain text, so the grammar waits for
    // the trigger; a format without a marker gets no grammar here and its output is just parsed.
    if (schema_present(params)) {
        build = true;
    } else if (active && params.tool_choice == COMMON_CHAT_TOOL_CHOICE_REQUIRED) {
        build = true;
    } else if (active && params.tool_choice == COMMON_CHAT_TOOL_CHOICE_AUTO && !trigger.empty()) {
        build            = true;
        out.grammar_lazy = true;
    }
    if (build) {
        const bool lazy = out.grammar_lazy;
        out.grammar     = common_build_grammar([&](const common_grammar_builder & b) {
            // References are resolved before the arena writes its rules, since those rules embed
            // the same schemas. The work is done on local copies because the request is const.
            foreach_function(params.tools, [&b](const json & tool) {
                json schema = parameters_of(tool.at("function"));
                b.resolve_refs(schema);
            });
            if (schema_present(params)) {
                json schema = params.json_schema;
                b.resolve_refs(schema);
            }
            arena.build_grammar(b, lazy);
        });
    }
    if (out.grammar_lazy) {
        out.grammar_triggers.push_back({ COMMON_GRAMMAR_TRIGGER_TYPE_WORD, trigger, -1 });
        // In this format a call may also begin as bare JSON without the marker, so its opening
        // text is a second trigger.
        if (f.name_parameters_instruction) {
            out.grammar_triggers.push_back({ COMMON_GRAMMAR_TRIGGER_TYPE_WORD, "{\"type\": \"function\",", -1 });
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------------------------
// the parser

common_peg_arena autoparser::build_parser(const generation_params & params, const std::string & generation_prompt) const {
    // The markers and modes read below are filled in by analyze_template, so a parser built
    // earlier would rest on unset values.
    if (!analysis_complete) {
        throw std::invalid_argument("Cannot call build_parser on autoparser without performing analysis first, call "
                                    "analyze_template(...)");
    }
    // The first matching case wins: a response schema, then tool calls, then plain content. A
    // request with both a schema and tools is therefore parsed as a schema answer.
    return common_build_chat_peg_parser([&](common_chat_peg_builder & p) {
        parser_build_context ctx(p, params);
        // Extraction needs both a request that asks for it and a template that has reasoning.
        // Otherwise the reasoning parser is empty and the text of the reasoning is left to the
        // content.
        ctx.extracting_reasoning = params.reasoning_format != COMMON_REASONING_FORMAT_NONE && reasoning.mode != reasoning_mode::NONE;
        ctx.reasoning            = &reasoning;
        ctx.content              = &content;
        // Has to come after extracting_reasoning is set, which it reads, and before the content
        // and tool parsers are built, which splice the result in.
        ctx.reasoning_parser     = reasoning.build_parser(ctx);

        const common_peg_parser prompt_prefix = p.prefix(generation_prompt, common_chat_trim_whitespace(reasoning.start));
        if (schema_present(params)) {
            // The tag encloses just the JSON value, so a code fence around it does not end up in
            // the content.
            common_peg_parser r = p.rule("response-format",
                                         p.tag("content", p.schema(p.json(), "response-format-schema", params.json_schema, false)));
            // The fenced form is tried first, then bare JSON. Because of the closing end, text
            // after the JSON makes the parse fail.
            common_peg_parser body =
                ctx.reasoning_parser + p.space() +
                p.choice({ p.literal("```json") + p.space() + r + p.space() + p.literal("```"), p.space() + r + p.space() }) +
                p.end();
            return prompt_prefix << body;
        }
        if (tools_present(params) && params.tool_choice != COMMON_CHAT_TOOL_CHOICE_NONE && caps.supports_tool_calls &&
            tools.format.mode != tool_format::NONE) {
            return prompt_prefix << tools.build_parser(ctx);
        }
        if (tools_present(params) && params.tool_choice != COMMON_CHAT_TOOL_CHOICE_NONE && caps.supports_tool_calls) {
            // still logs that tool calls will not work; the answer itself is kept as content
            tools.build_parser(ctx);
        }
        common_peg_parser c = content.build_parser(ctx);
        return reasoning.mode == reasoning_mode::NONE ? prompt_prefix + c : prompt_prefix << c;
    });
}

common_peg_parser analyze_reasoning::build_parser(parser_build_context & ctx) const {
    common_chat_peg_builder & p = ctx.builder;
    // Without an end marker there is nothing to stop the reasoning at, so no extraction is tried.
    if (ctx.extracting_reasoning && (mode == reasoning_mode::TAG_BASED || mode == reasoning_mode::TOOLS_ONLY) && !end.empty()) {
        // The search uses the trimmed marker, so an end of "\n</think>\n" is also found in
        // "ok</think>hi", where the model left out the line breaks.
        common_peg_parser body = p.tag("reasoning", p.until(common_chat_trim_whitespace(end))) + p.optspace(end);
        if (!start.empty()) {
            body = p.optspace(start) + body;
        }
        // The block as a whole is optional, so an answer that skips the reasoning still parses.
        return p.optional(body);
    }
    // Matches without consuming input, which lets the callers put the reasoning parser in front
    // unconditionally.
    return p.epsilon();
}

common_peg_parser analyze_content::build_parser(parser_build_context & ctx) const {
    common_chat_peg_builder & p = ctx.builder;
    if (is_always_wrapped()) {
        if (ctx.extracting_reasoning) {
            return ctx.reasoning_parser + p.literal(start) + p.tag("content", p.until(end)) + p.literal(end) + p.end();
        }
        // Without extraction, the text before the start marker is kept as content too:
        // "hm<r>hi</r>" yields the content pieces "hm" and "hi", and the markers are dropped.
        return p.tag("content", p.until(start)) + p.literal(start) + p.tag("content", p.until(end)) + p.literal(end) + p.end();
    }
    // With no delimiters to stop at, the rest of the output is content.
    return ctx.reasoning_parser + p.tag("content", p.until_one_of({})) + p.end();
}

// Unlike build_parser, this adds neither the reasoning parser nor the end, because the tool parser
// that uses it places its calls between this part and the end.
common_peg_parser analyze_content::build_optional_wrapped(parser_build_context & ctx) const {
    common_chat_peg_builder & p = ctx.builder;
    if (is_always_wrapped()) {
        return p.optional(p.literal(start) + p.tag("content", p.until(end)) + p.literal(end));
    }
    return p.epsilon();
}

// ---------------------------------------------------------------------------------------------------------------
// tool-call shapes

common_peg_parser analyze_tools::build_parser(parser_build_context & ctx) const {
    switch (format.mode) {
        case tool_format::TAG_WITH_TAGGED: return build_tool_parser_tag_tagged(ctx);
        case tool_format::TAG_WITH_JSON:   return build_tool_parser_tag_json(ctx);
        case tool_format::JSON_NATIVE:     return build_tool_parser_json_native(ctx);
        // Any other mode ends up here. The empty parser consumes nothing, so the caller has to
        // take the answer as content by another route.
        default: break;
    }
    LOG_ERR("[ERROR] Template seems to support tool calls, but failed to determine tool format. Tool calling will not "
            "work properly. Check for a fixed template for your model in the models/templates directory of your "
            "vombakit installation or report an issue at https://github.com/vombakit/vombakit/issues\n");
    return ctx.builder.epsilon();
}

common_peg_parser analyze_tools::build_tool_parser_json_native(parser_build_context & ctx) const {
    common_chat_peg_builder & p   = ctx.builder;
    const generation_params & in  = ctx.inputs;
    std::string               n   = format.name_field;
    std::string               a   = format.args_field;
    const std::string &       w   = format.function_field;
    // A wrapper key other than "function" turns both fields into dotted paths: wrapper "call" with
    // "name" and "args" gives "call.name" and "call.args". A name field that already contains a
    // dot is a full path and stays as it is.
    if (!w.empty() && w != "function" && n.find('.') == std::string::npos) {
        n = w + "." + n;
        a = w + "." + a;
    }
    const bool forced = in.tool_choice == COMMON_CHAT_TOOL_CHOICE_REQUIRED;
    auto       tools_parser = [&](const std::string & open, const std::string & close, bool force) {
        return p.standard_json_tools(open, close, in.tools, in.parallel_tool_calls, force, n, a, format.tools_array_wrapped,
                                     format.fun_name_is_key, format.id_field, format.gen_id_field, format.parameter_order,
                                     format.name_parameters_instruction);
    };
    common_peg_parser calls = p.epsilon();
    // Also taken when the format has no markers at all; the open and close strings are then empty
    // and the calls are bare JSON.
    if (!format.section_start.empty() || format.per_call_start.empty()) {
        calls = tools_parser(format.section_start, format.section_end, forced);
    } else {
        // each block is required inside the repetition: an optional block repeated is a loop without
        // progress, which the engine's grammar refuses; the repetition as a whole is optional instead
        common_peg_parser one = tools_parser(format.per_call_start, format.per_call_end, true);
        calls = p.rule("tool-calls", in.parallel_tool_calls ? p.one_or_more(one + p.space()) : one + p.space(), true);
        if (!forced) {
            calls = p.optional(calls);
        }
    }
    if (forced) {
        // a required call is the whole answer: free text before it lets a model talk instead of calling
        return ctx.reasoning_parser + p.space() + calls + p.end();
    }
    // Here the content has its own markers, so it needs no tool marker as a delimiter.
    if (ctx.content && ctx.content->is_always_wrapped()) {
        return ctx.reasoning_parser + ctx.content->build_optional_wrapped(ctx) + calls + p.end();
    }
    // Free text ends where the calls can begin. With no marker that is the first brace, so for
    // 'Sure. {"name": ...' the content is "Sure. ".
    const std::string d = !format.section_start.empty() ? format.section_start
                          : !format.per_call_start.empty() ? format.per_call_start
                                                           : "{";
    return ctx.reasoning_parser + p.optional(p.tag("content", p.until(d))) + calls + p.end();
}

// Builds one call from its opening, id, arguments and close. The result ends in a tool_close node
// in every branch, even when the format has no closing marker.
common_peg_parser analyze_tools::build_func_parser(common_chat_peg_builder & p, const std::string & name,
                                                   const common_peg_parser & id, bool id_expected,
                                                   const common_peg_parser & args,
                                                   const std::optional<common_peg_parser> & lookahead) const {
    common_peg_parser open =
        p.tool_open(p.literal(function.name_prefix) + p.tool_name(p.literal(name)) + p.literal(function.name_suffix));
    if (!function.args_separator.empty()) {
        open = open + p.space() + p.literal(function.args_separator);
    }
    common_peg_parser head     = p.epsilon();
    bool              complete = true;
    // A suffix shows where the name ends. Without one, the literal "get" also matches the start of
    // "get_time", so the opening is bound in an atomic group to the id or the lookahead that
    // follows. With neither at hand, the whole call becomes the atomic group.
    if (!function.name_suffix.empty()) {
        head = open + id + p.space();
    } else if (id_expected) {
        head = p.atomic(open + id) + p.space();
    } else if (lookahead) {
        head = p.atomic(open + id + p.space() + *lookahead);
    } else {
        head     = open + id + p.space();
        complete = false;
    }
    common_peg_parser call = head + args;
    if (!function.close.empty()) {
        call = call + p.space() + p.tool_close(p.literal(function.close));
    } else if (!format.per_call_end.empty()) {
        // The per-call end marker is consumed by the caller, so it is just looked at here. Taking
        // it would make the caller's own literal fail.
        call = arguments.markers_trimmed ? call + p.tool_close(p.lookahead(p.space() + p.literal(format.per_call_end)))
                                         : call + p.tool_close(p.lookahead(p.literal(format.per_call_end)));
    } else {
        call = call + p.tool_close(p.space());
    }
    return complete ? call : p.atomic(call);
}

// The call id of one function, and whether a call id is expected.
static std::pair<common_peg_parser, bool> call_id_parser(common_chat_peg_builder & p, const tool_id_analysis & call_id,
                                                         const tool_arguments_analysis & arguments, bool suffix_inside) {
    // An id can be read only if something marks its end: its own suffix or, failing that, the
    // start of the arguments.
    if (call_id.pos == call_id_position::BETWEEN_FUNC_AND_ARGS && !call_id.prefix.empty() &&
        (!call_id.suffix.empty() || !arguments.start.empty())) {
        if (!call_id.suffix.empty()) {
            // With prefix "#" and suffix ":", "#7:" yields the id "7" either way. The flag decides
            // what happens without an id: inside the optional group the suffix may be missing too,
            // outside it is still required.
            if (suffix_inside) {
                return { p.optional(p.literal(call_id.prefix) + p.tool_id(p.until(call_id.suffix)) + p.literal(call_id.suffix)),
                         true };
            }
            return { p.optional(p.literal(call_id.prefix) + p.tool_id(p.until(call_id.suffix))) + p.literal(call_id.suffix),
                     true };
        }
        // The arguments' start marker is left unread, because the arguments parser matches it
        // itself.
        return { p.optional(p.literal(call_id.prefix) + p.tool_id(p.until(arguments.start))), true };
    }
    // The false tells build_func_parser that no id can guard the end of the name, so it has to
    // rely on something else.
    return { p.epsilon(), false };
}

static common_peg_parser content_then_calls(parser_build_context & ctx, const tool_format_analysis & format,
                                            const tool_function_analysis & function, common_peg_parser calls) {
    common_chat_peg_builder & p = ctx.builder;
    if (ctx.inputs.tool_choice == COMMON_CHAT_TOOL_CHOICE_REQUIRED) {
        // a required call is the whole answer: free text before it lets a model talk instead of calling
        return ctx.reasoning_parser + p.space() + calls + p.end();
    }
    // Optional, so that a plain answer without calls still parses.
    calls = p.optional(calls);
    // without section or call markers the text before the function name ends the content; with no
    // delimiter at all content could never be taken and every plain answer would be refused
    const std::string & d = !format.section_start.empty()  ? format.section_start
                            : !format.per_call_start.empty() ? format.per_call_start
                                                             : function.name_prefix;
    return ctx.reasoning_parser + p.optional(p.tag("content", d.empty() ? p.epsilon() : p.until(d))) + calls + p.end();
}

// For calls whose arguments are one JSON object between markers. Each tool gets its own rule
// joining its literal name to its own schema, so one tool's name cannot be accepted with arguments
// checked against another's.
common_peg_parser analyze_tools::build_tool_parser_tag_json(parser_build_context & ctx) const {
    common_chat_peg_builder & p = ctx.builder;
    common_peg_parser         c = p.add(common_peg_choice_parser{});
    foreach_function(ctx.inputs.tools, [&](const json & tool) {
        const json &      fn     = tool.at("function");
        // Throws if the function has no name or the name is not a string.
        const std::string name   = fn.at("name").get<std::string>();
        const json        schema = parameters_of(fn);
        const auto [id, id_expected] = call_id_parser(p, call_id, arguments, false);
        common_peg_parser args = p.tag("tool-args", p.schema(p.json(), "tool-" + name + "-schema", schema, false));
        if (!arguments.start.empty()) args = p.literal(arguments.start) + args;
        if (!arguments.end.empty()) args = args + p.literal(arguments.end);
        std::optional<common_peg_parser> look;
        // Looks at the marker without consuming it, since args begins with the same literal.
        if (!arguments.start.empty()) look = p.lookahead(p.literal(arguments.start));
        c |= p.rule("tool-" + name, build_func_parser(p, name, id, id_expected, args, look));
    });

    common_peg_parser calls = p.epsilon();
    // Without per-call markers one section holds all calls, and parallel ones are separated by ",
    // ". With them, each call carries its own pair.
    if (format.per_call_start.empty()) {
        common_peg_parser inner = ctx.inputs.parallel_tool_calls ? c + p.zero_or_more(p.literal(", ") + c) : c;
        calls = p.rule("tool-call", p.literal(format.section_start) + inner + p.literal(format.section_end), true);
    } else {
        common_peg_parser one   = p.literal(format.per_call_start) + c + p.literal(format.per_call_end);
        common_peg_parser inner = p.rule("tool-call", ctx.inputs.parallel_tool_calls ? one + p.zero_or_more(p.space() + one) : one, true);
        if (!format.section_start.empty()) {
            // A section without an end marker runs to the end of the output.
            common_peg_parser s = format.section_end.empty() ? p.end() : p.literal(format.section_end);
            calls = p.rule("tool-calls", p.literal(format.section_start) + p.space() + inner + p.space() + s, true);
        } else {
            calls = inner;
        }
    }
    return content_then_calls(ctx, format, function, calls);
}

// For calls that write each parameter between its own markers. The argument parsers are built from
// the schema's properties, so parameters the schema does not list are not matched.
common_peg_parser analyze_tools::build_tool_parser_tag_tagged(parser_build_context & ctx) const {
    common_chat_peg_builder & p = ctx.builder;
    // Defined once and shared by the string arguments of all tools, since the suffix does not
    // depend on the tool.
    common_peg_parser         v = p.rule("until-suffix", p.until(arguments.value_suffix));
    common_peg_parser         c = p.add(common_peg_choice_parser{});
    foreach_function(ctx.inputs.tools, [&](const json & tool) {
        const json &      fn     = tool.at("function");
        const std::string name   = fn.at("name").get<std::string>();
        json              schema = parameters_of(fn);
        const json        props  = schema.is_object() && schema.contains("properties") ? schema.at("properties") : json::object();
        std::set<std::string> required;
        if (schema.is_object() && schema.contains("required") && schema.at("required").is_array()) {
            for (const auto & r : schema.at("required")) {
                if (r.is_string()) required.insert(r.get<std::string>());
            }
        }
        // A property may be a reference to a definition elsewhere in the schema, so the whole
        // schema is taken in before single properties are asked for their type.
        common_schema_info info;
        info.resolve_refs(schema);

        std::vector<common_peg_parser> req, opt;
        if (props.is_object()) {
            for (const auto & [key, prop] : props.items()) {
                common_peg_parser open = p.tool_arg_open(p.literal(arguments.name_prefix) + p.tool_arg_name(p.literal(key)) +
                                                         p.literal(arguments.name_suffix)) +
                                         p.literal(arguments.value_prefix);
                common_peg_parser value = p.epsilon();
                // Strings are raw text up to the suffix, without quotes or escapes, as in
                // <p=city>Oslo</p>. Other types are parsed as JSON against the property's schema,
                // as in <p=days>3</p>.
                if (info.resolves_to_string(prop)) {
                    value = p.tag("tool-arg-string-value", v) + p.tool_arg_close(p.literal(arguments.value_suffix));
                    if (!arguments.value_suffix.empty()) {
                        value = p.ac(value, arguments.value_suffix);
                    }
                } else {
                    value = p.tag("tool-arg-value", p.schema(p.json(), "tool-" + name + "-arg-" + key + "-schema", prop, false)) +
                            p.tool_arg_close(p.literal(arguments.value_suffix));
                }
                common_peg_parser arg = p.rule("tool-" + name + "-arg-" + key, p.tag("tool-arg", open + value));
                (required.count(key) ? req : opt).push_back(arg);
            }
        }
        common_peg_parser args = p.epsilon();
        // Required arguments must all appear, in the order of the properties and not of the
        // required list. With properties a, b, c, d and required [c, a], the call has a, then c,
        // and after them any choice of b and d.
        for (size_t i = 0; i < req.size(); i++) {
            args = i == 0 ? req[i] : args + p.space() + req[i];
        }
        if (!opt.empty()) {
            args = args + p.zero_or_more(p.space() + p.choice(opt));
        }
        if (!arguments.start.empty()) args = p.literal(arguments.start) + args;
        if (!arguments.end.empty()) args = args + p.literal(arguments.end);
        const auto [id, id_expected] = call_id_parser(p, call_id, arguments, true);
        std::optional<common_peg_parser> look;
        // The lookahead is set only when a required argument exists. A call whose arguments are
        // all optional may have none, and expecting an argument marker would then refuse it.
        if (!arguments.name_prefix.empty() && !req.empty()) look = p.lookahead(p.literal(arguments.name_prefix));
        c |= p.rule("tool-" + name, build_func_parser(p, name, id, id_expected, args, look));
    });

    common_peg_parser calls = p.epsilon();
    const bool        par   = ctx.inputs.parallel_tool_calls;
    if (!format.per_call_start.empty()) {
        common_peg_parser one   = p.literal(format.per_call_start) + p.space() + c + p.space() + p.literal(format.per_call_end);
        common_peg_parser inner = p.rule("tool-call", par ? one + p.zero_or_more(p.space() + one) + p.space() : one + p.space(), true);
        if (!format.section_start.empty()) {
            // As in the JSON variant, a missing end marker means the section lasts until the end
            // of the output.
            common_peg_parser s = format.section_end.empty() ? p.end() : p.literal(format.section_end) + p.space();
            calls = p.rule("tool-calls", p.literal(format.section_start) + p.space() + inner + p.space() + s, true);
        } else {
            calls = inner;
        }
    } else {
        // Without per-call markers, ", " is what separates parallel calls inside the section.
        common_peg_parser inner = par ? c + p.zero_or_more(p.literal(", ") + c) + p.space() : c + p.space();
        calls = p.rule("tool-call", p.literal(format.section_start) + p.space() + inner + p.literal(format.section_end), true);
    }
    // The function analysis is passed along because its name prefix serves as the content
    // delimiter when there are no section or call markers.
    return content_then_calls(ctx, format, function, calls);
}

} // namespace autoparser
