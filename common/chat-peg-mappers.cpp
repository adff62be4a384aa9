// Mappers of the Gemma4 and MiniMax-M3 output formats: whole calls with their argument trees turned into
// JSON text.

#include "chat-peg-parser.h"

using json = nlohmann::ordered_json;

namespace {

// Content and reasoning as they are; a call through the class's own builder; other nodes by their children.
template <typename F>
void visit_node(common_chat_msg & result, const common_peg_ast_arena & arena, common_peg_ast_id id, F && on_tool,
                const std::function<void(common_peg_ast_id)> & recurse) {
    const common_peg_ast_node & node = arena.get(id);
    if (node.tag == "content") {
        result.content += std::string(node.text);
    } else if (node.tag == "reasoning") {
        result.reasoning_content += std::string(node.text);
    } else if (node.tag == "tool") {
        on_tool(node);
    } else {
        for (common_peg_ast_id child : node.children) {
            recurse(child);
        }
    }
}

std::string joined(const common_peg_ast_arena & arena, const common_peg_ast_node & node, const char * sep) {
    std::string out;
    for (size_t i = 0; i < node.children.size(); i++) {
        if (i > 0) {
            out += sep;
        }
        out += common_chat_gemma4_to_json(arena, node.children[i]);
    }
    return out;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// Gemma4

std::string common_chat_gemma4_to_json(const common_peg_ast_arena & arena, common_peg_ast_id id) {
    const common_peg_ast_node & node = arena.get(id);
    if (node.text.empty()) {
        return "";
    }
    const bool          complete = !node.is_partial;
    const std::string & rule     = node.rule;
    if (rule == "gemma4-number" || rule == "gemma4-bool" || rule == "gemma4-null" || rule == "gemma4-dict-key-name") {
        return std::string(node.text);
    }
    if (rule == "gemma4-string-content") {
        return common_chat_escape_json_string_inner(std::string(node.text), node.is_partial);
    }
    if (rule == "gemma4-string") {
        std::string out = "\"";
        if (!node.children.empty()) {
            out += common_chat_gemma4_to_json(arena, node.children[0]);
            if (complete) {
                out += '"';
            }
        }
        return out;
    }
    if (rule == "gemma4-array") {
        return "[" + joined(arena, node, ",") + (complete ? "]" : "");
    }
    if (rule == "gemma4-dict") {
        return "{" + joined(arena, node, ",") + (complete ? "}" : "");
    }
    if (rule == "gemma4-dict-kv") {
        return joined(arena, node, "");
    }
    if (rule == "gemma4-dict-key") {
        std::string out = "\"";
        if (!node.children.empty()) {
            out += common_chat_escape_json_string_inner(common_chat_gemma4_to_json(arena, node.children[0]));
        }
        if (complete) {
            out += "\":";
        }
        return out;
    }
    if (rule == "gemma4-value") {
        return node.children.empty() ? "" : common_chat_gemma4_to_json(arena, node.children[0]);
    }
    return "";
}

void common_chat_peg_gemma4_mapper::from_ast(const common_peg_ast_arena & arena, const common_peg_parse_result & parse_result) {
    for (common_peg_ast_id id : parse_result.nodes) {
        visit(arena, id);
    }
}

void common_chat_peg_gemma4_mapper::visit(const common_peg_ast_arena & arena, common_peg_ast_id id) {
    visit_node(
        result, arena, id,
        [&](const common_peg_ast_node & node) {
            const common_peg_ast_id name_id = arena.find_by_tag(node, "tool-name", 3);
            const common_peg_ast_id args_id = arena.find_by_tag(node, "tool-args", 3);
            if (name_id == COMMON_PEG_INVALID_AST_ID || args_id == COMMON_PEG_INVALID_AST_ID) {
                return;
            }
            const common_peg_ast_node & name = arena.get(name_id);
            if (name.is_partial) {
                return; // the call enters the message once its name is complete
            }
            const common_peg_ast_node & args = arena.get(args_id);
            common_chat_tool_call       call;
            call.name      = std::string(name.text);
            call.arguments = args.children.empty() ? "" : common_chat_gemma4_to_json(arena, args.children[0]);
            result.tool_calls.push_back(std::move(call));
        },
        [&](common_peg_ast_id child) { visit(arena, child); });
}

// ---------------------------------------------------------------------------------------------------------------
// MiniMax-M3

void common_chat_minimax_m3_collect(const common_peg_ast_arena & arena, const common_peg_ast_node & node,
                                    const std::string & tag, std::vector<common_peg_ast_id> & out) {
    for (common_peg_ast_id child : node.children) {
        const common_peg_ast_node & c = arena.get(child);
        if (c.tag == tag) {
            out.push_back(child);
        } else {
            common_chat_minimax_m3_collect(arena, c, tag, out);
        }
    }
}

std::optional<common_peg_ast_id> common_chat_minimax_m3_value_of(const common_peg_ast_arena &           arena,
                                                                 const std::vector<common_peg_ast_id> & children) {
    for (common_peg_ast_id id : children) {
        const std::string & tag = arena.get(id).tag;
        if (tag == "tool-arg-value" || tag == "tool-arg-string-value" || tag == "tool-arg-object" || tag == "tool-arg-array") {
            return id;
        }
    }
    return std::nullopt;
}

std::string common_chat_minimax_m3_value_to_json(const common_peg_ast_arena & arena, std::optional<common_peg_ast_id> id,
                                                 bool complete) {
    if (!id) {
        return "";
    }
    const common_peg_ast_node & node = arena.get(*id);
    if (node.tag == "tool-arg-object") {
        return common_chat_minimax_m3_container_to_json(arena, node, true, complete);
    }
    if (node.tag == "tool-arg-array") {
        return common_chat_minimax_m3_container_to_json(arena, node, false, complete);
    }
    if (node.tag == "tool-arg-string-value") {
        return "\"" + common_chat_escape_json_string_inner(std::string(node.text), !complete) + (complete ? "\"" : "");
    }
    return std::string(node.text);
}

std::string common_chat_minimax_m3_container_to_json(const common_peg_ast_arena & arena, const common_peg_ast_node & node,
                                                     bool is_object, bool complete) {
    std::vector<common_peg_ast_id> items;
    common_chat_minimax_m3_collect(arena, node, is_object ? "tool-arg" : "tool-arg-item", items);
    std::string out   = is_object ? "{" : "[";
    bool        first = true;
    for (common_peg_ast_id id : items) {
        const common_peg_ast_node & item = arena.get(id);
        std::string                 entry;
        if (is_object) {
            const common_peg_ast_id name_id = arena.find_by_tag(item, "tool-arg-name", 3);
            if (name_id == COMMON_PEG_INVALID_AST_ID) {
                continue;
            }
            entry = json(std::string(arena.get(name_id).text)).dump() + ":" +
                    common_chat_minimax_m3_value_to_json(arena, common_chat_minimax_m3_value_of(arena, item.children),
                                                         !item.is_partial);
        } else {
            entry = common_chat_minimax_m3_value_to_json(arena, common_chat_minimax_m3_value_of(arena, item.children),
                                                         !item.is_partial);
        }
        if (entry.empty()) {
            continue;
        }
        if (!first) {
            out += ',';
        }
        out += entry;
        first = false;
    }
    if (complete) {
        out += is_object ? '}' : ']';
    }
    return out;
}

void common_chat_peg_minimax_m3_mapper::from_ast(const common_peg_ast_arena &    arena,
                                                 const common_peg_parse_result & parse_result) {
    for (common_peg_ast_id id : parse_result.nodes) {
        visit(arena, id);
    }
}

void common_chat_peg_minimax_m3_mapper::visit(const common_peg_ast_arena & arena, common_peg_ast_id id) {
    visit_node(
        result, arena, id,
        [&](const common_peg_ast_node & node) {
            const common_peg_ast_id name_id = arena.find_by_tag(node, "tool-name", 3);
            if (name_id == COMMON_PEG_INVALID_AST_ID) {
                return;
            }
            common_chat_tool_call call;
            call.name      = std::string(arena.get(name_id).text);
            call.arguments = common_chat_minimax_m3_container_to_json(arena, node, true, !node.is_partial);
            result.tool_calls.push_back(std::move(call));
        },
        [&](common_peg_ast_id child) { visit(arena, child); });
}
