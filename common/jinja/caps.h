#pragma once

// Capability probing: renders a parsed chat template on six synthetic conversations with usage
// statistics switched on and decides from what it read (and whether it rendered) which features the
// template supports. Never fails because a template cannot render a probe.

#include "jinja/ast.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <string>

namespace jinja {

struct context;

struct caps {
    bool supports_tools               = true;
    bool supports_tool_calls          = true;
    bool supports_system_role         = true;
    bool supports_parallel_tool_calls = true;
    bool supports_preserve_reasoning  = false;
    bool supports_string_content      = true;
    bool supports_typed_content       = false;
    bool supports_object_arguments    = false;
    // calls are written only when the message's content is none; steers the analysis probes, not shown
    bool tool_calls_need_null_content = false;

    std::map<std::string, bool> to_map() const;
    std::string                 to_string() const;
};

caps caps_get(const program & prog);

using caps_json_fn    = std::function<nlohmann::ordered_json()>;
using caps_before_fn  = std::function<void(context &)>;
using caps_analyze_fn = std::function<void(bool ok, const value & messages, const value & tools, const std::string & out)>;

void caps_try_execute(const program & prog, const caps_json_fn & messages_fn, const caps_before_fn & before_exec_fn,
                      const caps_json_fn & tools_fn, const caps_analyze_fn & analyze_fn);
void caps_print_stats(const value & v, const std::string & path);

// Sets preserve_thinking = preserve and clear_thinking, truncate_history_thinking, drop_thinking = !preserve.
void caps_apply_preserve_reasoning(context & ctx, bool preserve);

} // namespace jinja
