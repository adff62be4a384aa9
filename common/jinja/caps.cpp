/*
 * Finds out what a chat template supports by rendering it with small sample conversations and
 * looking at what it read or printed. caps_get runs the probes in sequence; caps_try_execute gives
 * each one a new context with stats on, runs the program and passes the input values to an
 * analysis callback. The callback uses walk to reach one value and reads its stats, or searches
 * the output. The order matters, since later probes depend on flags set by earlier ones.
 */
#include "jinja/caps.h"

#include "jinja/runtime.h"

#include <stdio.h>

namespace jinja {

using json = nlohmann::ordered_json;

// The arguments are evaluated only while debugging is on, so they must have no needed side
// effects. The do/while wrapper makes the macro a single statement, usable in an unbraced if.
#define CAPS_TRACE(num, ...)                                 \
    do {                                                     \
        if (is_debug_enabled()) {                            \
            printf("%s:%-3d : ", "jinja-caps", (int) (num)); \
            printf(__VA_ARGS__);                             \
        }                                                    \
    } while (0)

// to_string() prints from this map, so a new flag shows up there only once it is listed here. The
// output is sorted by name, because std::map orders its keys.
std::map<std::string, bool> caps::to_map() const {
    return {
        {"supports_tools", supports_tools},
        {"supports_tool_calls", supports_tool_calls},
        {"supports_system_role", supports_system_role},
        {"supports_parallel_tool_calls", supports_parallel_tool_calls},
        {"supports_preserve_reasoning", supports_preserve_reasoning},
        {"supports_string_content", supports_string_content},
        {"supports_typed_content", supports_typed_content},
        {"supports_object_arguments", supports_object_arguments},
    };
}

std::string caps::to_string() const {
    std::string out = "Caps(\n";
    for (const auto & [name, flag] : to_map()) {
        out += "  " + name + "=" + (flag ? "true" : "false") + "\n";
    }
    return out + ")";
}

// Sets one choice under four variable names, of which a template may read any. The last three have
// the opposite sense: preserve=true sets preserve_thinking to true and the others to false.
void caps_apply_preserve_reasoning(context & ctx, bool preserve) {
    ctx.set_val("preserve_thinking", mk_val<value_bool_t>(preserve));
    ctx.set_val("clear_thinking", mk_val<value_bool_t>(!preserve));
    ctx.set_val("truncate_history_thinking", mk_val<value_bool_t>(!preserve));
    ctx.set_val("drop_thinking", mk_val<value_bool_t>(!preserve));
}

// v must not be null, since its stats are read even when tracing is off; walk meets this by
// returning an undefined value for missing steps.
void caps_print_stats(const value & v, const std::string & path) {
    std::string ops;
    for (const auto & o : v->stats.ops) {
        ops += o + " ";
    }
    CAPS_TRACE(78, "Value %s, type: %s %s, ops: %s\n", path.c_str(), v->type().c_str(), v->stats.used ? "(used)" : "",
               ops.c_str());
}

// messages_fn and analyze_fn are required, while before_exec_fn and tools_fn may be empty.
// analyze_fn runs after a failed rendering too, with ok false and empty output, and then sees the
// stats gathered up to the failure.
void caps_try_execute(const program & prog, const caps_json_fn & messages_fn, const caps_before_fn & before_exec_fn,
                      const caps_json_fn & tools_fn, const caps_analyze_fn & analyze_fn) {
    context ctx("");
    // Must be set before the run: tojson_builtin, for one, marks its input as used only while this
    // is on.
    ctx.collect_stats = true;
    json globals = {
        {"messages", messages_fn()},
        {"tools", tools_fn ? tools_fn() : json::array()},
        {"bos_token", ""},
        {"eos_token", ""},
        {"add_generation_prompt", true},
    };
    global_from_json(ctx, globals, true);
    // Runs after the globals are in place and before execution, so it can add variables on top of
    // them.
    if (before_exec_fn) {
        before_exec_fn(ctx);
    }
    // Fetched before the run, so a template that rebinds either name does not change which values
    // analyze_fn inspects.
    value messages = ctx.get_val("messages");
    value tools    = ctx.get_val("tools");
    bool ok = false;
    std::string out;
    // Covers only the rendering. An exception from analyze_fn goes on to the caller.
    try {
        runtime rt(ctx);
        value res = rt.execute(prog);
        out = rt.gather_string_parts(res)->val_str.str();
        ok  = true;
    } catch (const std::exception & e) {
        CAPS_TRACE(60, "Exception during execution: %s\n", e.what());
        out.clear();
    }
    analyze_fn(ok, messages, tools, out);
}

// Follows a path of element indexes and member names; a missing step gives an unused undefined value.
static value walk(const value & root, std::initializer_list<json> path) {
    // The path {1, "tool_calls", 0, "function"} takes element 1 of the list, its tool_calls
    // member, the first call and that call's function. A kind that does not fit a step ends the
    // walk, so callers can read stats without checking the shape first.
    value cur = root;
    value missing = mk_val<value_undefined_t>();
    for (const auto & step : path) {
        if (step.is_number()) {
            if (!is_val<value_array_t>(cur)) {
                return missing;
            }
            cur = cur->at(step.get<int64_t>(), missing);
        } else {
            if (!is_val<value_object_t>(cur)) {
                return missing;
            }
            cur = cur->at(step.get<std::string>(), missing);
        }
    }
    return cur;
}

// The message with the calls must stay at index 1, where the walks in caps_get look for it.
// arguments is either an object or JSON text, and content_none makes the content null instead of
// an empty string. There are two distinct ids, enough for the one or two calls used here.
static json tool_messages(const json & arguments, int n_calls, bool content_none = false) {
    json calls = json::array();
    for (int i = 0; i < n_calls; ++i) {
        calls.push_back({
            {"id", i == 0 ? "call00001" : "call00002"},
            {"type", "function"},
            {"function", {{"name", "tool1"}, {"arguments", arguments}}},
        });
    }
    return json::array({
        {{"role", "user"}, {"content", "User message"}},
        {{"role", "assistant"}, {"content", content_none ? json() : json("")}, {"tool_calls", calls}},
        {{"role", "tool"}, {"content", "Tool response"}, {"tool_call_id", "call00001"}},
        {{"role", "assistant"}, {"content", "The tool response was 'tool response'"}},
        {{"role", "user"}, {"content", "User message"}},
    });
}

// The function name "tool1" matches the calls made by tool_messages, so both describe the same
// tool.
static json probe_tools() {
    return json::array({{
        {"name", "tool"},
        {"type", "function"},
        {"function",
         {{"name", "tool1"},
          {"description", "Tool description"},
          {"parameters",
           {{"type", "object"},
            {"properties", {{"arg", {{"type", "string"}, {"description", "Arg description"}}}}},
            {"required", json::array({"arg"})}}}}},
    }});
}

caps caps_get(const program & prog) {
    caps res;
    // The double braces make the json library build an object with one member. string_args holds
    // the same data as text, for templates that expect arguments already serialised.
    const json object_args = {{"arg", "value"}};
    const json string_args = "{\"arg\": \"value\"}";

    CAPS_TRACE(111, ">>> Running capability check: typed content\n\n");
    caps_try_execute(
        prog, [] { return json::array({{{"role", "user"}, {"content", "content"}}}); }, nullptr, nullptr,
        [&](bool ok, const value & messages, const value &, const std::string &) {
            value content = walk(messages, {0, "content"});
            caps_print_stats(content, "messages[0].content");
            // The content is a plain string in this probe, so a recorded selectattr or
            // array_access means the template treats it as a list of parts. That counts even if
            // the rendering then failed.
            if (content->stats.ops.count("selectattr") || content->stats.ops.count("array_access")) {
                res.supports_typed_content = true;
            }
            if (!ok) {
                res.supports_string_content = false;
            }
        });

    if (!res.supports_typed_content) {
        // a template may test for a string first and iterate the parts otherwise: only parts show it
        CAPS_TRACE(131, ">>> Running capability check: typed content parts\n\n");
        caps_try_execute(
            prog,
            [] { return json::array({{{"role", "user"}, {"content", json::array({{{"type", "text"}, {"text", "content"}}})}}}); },
            nullptr, nullptr,
            [&](bool ok, const value & messages, const value &, const std::string &) {
                value text = walk(messages, {0, "content", 0, "text"});
                caps_print_stats(text, "messages[0].content[0].text");
                // The read must come from a completed rendering; one that stopped with an error is
                // no proof that parts are supported.
                if (ok && text->stats.used) {
                    res.supports_typed_content = true;
                }
            });
    }

    CAPS_TRACE(141, ">>> Running capability check: system prompt\n\n");
    caps_try_execute(
        prog,
        [] {
            return json::array({{{"role", "system"}, {"content", "System message"}},
                                {{"role", "user"}, {"content", "User message"}}});
        },
        nullptr, nullptr,
        [&](bool, const value & messages, const value &, const std::string &) {
            value content = walk(messages, {0, "content"});
            caps_print_stats(content, "messages[0].content");
            // Success is not considered: a template that raises an error before reading the system
            // text leaves it unread and loses the flag just the same.
            if (!content->stats.used) {
                res.supports_system_role = false;
            }
        });

    // Clears the tool flags the rendering did not read; true when the tool calls were read.
    auto check_tool_reads = [&](const value & messages, const value & tools) {
        caps_print_stats(tools, "tools");
        value name = walk(tools, {0, "function", "name"});
        caps_print_stats(name, "tools[0].function.name");
        // An unread tool name clears supports_tools but does not end the check; the return value
        // depends on the calls alone.
        if (!name->stats.used) {
            res.supports_tools = false;
        }
        value calls = walk(messages, {1, "tool_calls"});
        caps_print_stats(calls, "messages[1].tool_calls");
        if (!calls->stats.used) {
            res.supports_tool_calls = false;
            return false;
        }
        return true;
    };

    CAPS_TRACE(170, ">>> Running capability check: single tool with object arguments support\n\n");
    caps_try_execute(
        prog, [&] { return tool_messages(object_args, 1); }, nullptr, probe_tools,
        [&](bool ok, const value & messages, const value & tools, const std::string &) {
            // A failed run changes no flag here, because the string arguments probe below still
            // gets its turn and decides.
            if (!ok || !check_tool_reads(messages, tools)) {
                return;
            }
            // Looks at the member inside arguments and not at arguments itself, since merely
            // reading the whole value would not show that its object form is understood.
            value arg = walk(messages, {1, "tool_calls", 0, "function", "arguments", "arg"});
            caps_print_stats(arg, "messages[1].tool_calls[0].function.arguments.arg");
            if (arg->stats.used) {
                res.supports_object_arguments = true;
            }
        });

    if (!res.supports_object_arguments) {
        CAPS_TRACE(265, ">>> Running capability check: single tool with string arguments support\n\n");
        caps_try_execute(
            prog, [&] { return tool_messages(string_args, 1); }, nullptr, probe_tools,
            [&](bool ok, const value & messages, const value & tools, const std::string &) {
                // Reached only when object arguments were not confirmed, so a failure with string
                // arguments as well means neither form renders, and both tool flags are cleared.
                if (!ok) {
                    res.supports_tools      = false;
                    res.supports_tool_calls = false;
                    return;
                }
                check_tool_reads(messages, tools);
            });
    }

    if (!res.supports_tool_calls) {
        // some templates write the calls only when the message has no content at all
        CAPS_TRACE(262, ">>> Running capability check: tool calls in a message without content\n\n");
        caps_try_execute(
            prog, [&] { return tool_messages(string_args, 1, true); }, nullptr, probe_tools,
            [&](bool ok, const value & messages, const value & tools, const std::string &) {
                if (ok && walk(messages, {1, "tool_calls"})->stats.used) {
                    res.supports_tool_calls          = true;
                    res.tool_calls_need_null_content = true;
                    // Assigned in both directions, because a failed earlier probe may have cleared
                    // this flag although the template does read tools.
                    res.supports_tools      = walk(tools, {0, "function", "name"})->stats.used;
                }
            });
    }

    CAPS_TRACE(354, ">>> Running capability check: parallel tool support\n\n");
    caps_try_execute(
        prog, [&] { return tool_messages(res.supports_object_arguments ? object_args : string_args, 2,
                                       res.tool_calls_need_null_content); }, nullptr,
        probe_tools,
        [&](bool ok, const value & messages, const value &, const std::string &) {
            // Index 1 is the second call; a template that writes only the first leaves it unread.
            value fn = walk(messages, {1, "tool_calls", 1, "function"});
            caps_print_stats(fn, "messages[1].tool_calls[1].function");
            if (!ok || !fn->stats.used) {
                res.supports_parallel_tool_calls = false;
            }
        });

    CAPS_TRACE(450, ">>> Running capability check: preserve reasoning\n\n");
    caps_try_execute(
        prog,
        [] {
            // The placeholder sits in the older of two assistant turns, so a template that keeps
            // only the latest reasoning drops it. The later turn has different text and cannot
            // produce a match.
            return json::array({
                {{"role", "user"}, {"content", "User message"}},
                {{"role", "assistant"}, {"content", "Assistant message"}, {"reasoning_content", "<REASONING_CONTENT_PLACEHOLDER>"}},
                {{"role", "user"}, {"content", "User message"}},
                {{"role", "assistant"}, {"content", "Assistant message"}, {"reasoning_content", "Reasoning content"}},
                {{"role", "user"}, {"content", "User message"}},
            });
        },
        [](context & ctx) { caps_apply_preserve_reasoning(ctx, true); }, nullptr,
        [&](bool, const value &, const value &, const std::string & out) {
            // Searches the output instead of the stats, since a template may read the reasoning
            // and then discard it. A failed run has empty output and so leaves the flag as it was.
            if (out.find("<REASONING_CONTENT_PLACEHOLDER>") != std::string::npos) {
                res.supports_preserve_reasoning = true;
            }
        });

    CAPS_TRACE(496, "%s\n\n", res.to_string().c_str());
    return res;
}

} // namespace jinja
