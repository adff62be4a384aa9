// Chat messages and tools in their OpenAI JSON form, and their shaping for a template's content support.

#include "chat.h"
#include "log.h"

#include <stdexcept>

using json = nlohmann::ordered_json;

// ---------------------------------------------------------------------------------------------------------------
// enumerations

common_chat_role common_chat_role_from_string(const std::string & role) {
    if (role == "system") return COMMON_CHAT_ROLE_SYSTEM;
    if (role == "assistant") return COMMON_CHAT_ROLE_ASSISTANT;
    if (role == "user") return COMMON_CHAT_ROLE_USER;
    if (role == "tool") return COMMON_CHAT_ROLE_TOOL;
    return COMMON_CHAT_ROLE_UNKNOWN;
}

std::string common_chat_role_to_string(common_chat_role role) {
    switch (role) {
        case COMMON_CHAT_ROLE_SYSTEM:    return "system";
        case COMMON_CHAT_ROLE_ASSISTANT: return "assistant";
        case COMMON_CHAT_ROLE_USER:      return "user";
        case COMMON_CHAT_ROLE_TOOL:      return "tool";
        default:                         return "";
    }
}

common_chat_tool_choice common_chat_tool_choice_parse_oaicompat(const std::string & tool_choice) {
    if (tool_choice == "auto") return COMMON_CHAT_TOOL_CHOICE_AUTO;
    if (tool_choice == "required") return COMMON_CHAT_TOOL_CHOICE_REQUIRED;
    if (tool_choice == "none") return COMMON_CHAT_TOOL_CHOICE_NONE;
    throw std::invalid_argument("Invalid tool_choice: " + tool_choice);
}

common_chat_continuation common_chat_continuation_parse(const json & value) {
    if (value.is_boolean()) {
        return value.get<bool>() ? COMMON_CHAT_CONTINUATION_FINAL_MESSAGE : COMMON_CHAT_CONTINUATION_NONE;
    }
    if (value.is_string()) {
        const auto & s = value.get_ref<const std::string &>();
        if (s == "reasoning_content") return COMMON_CHAT_CONTINUATION_REASONING_CONTENT;
        if (s == "content") return COMMON_CHAT_CONTINUATION_CONTENT;
    }
    return COMMON_CHAT_CONTINUATION_NONE;
}

// ---------------------------------------------------------------------------------------------------------------
// one message

static void check_content_invariant(const common_chat_msg & msg) {
    if (!msg.content.empty() && !msg.content_parts.empty()) {
        throw std::runtime_error("Cannot specify both content and content_parts");
    }
}

std::string common_chat_msg::render_content(const std::string & sep) const {
    check_content_invariant(*this);
    if (!content.empty()) {
        return content;
    }
    std::string out;
    for (const auto & part : content_parts) {
        if (part.type != "text") {
            continue;
        }
        if (!out.empty()) {
            out += sep;
        }
        out += part.text;
    }
    return out;
}

bool common_chat_msg::empty() const {
    return content.empty() && content_parts.empty() && tool_calls.empty() && reasoning_content.empty() &&
           tool_name.empty() && tool_call_id.empty();
}

void common_chat_msg::set_tool_call_ids(std::vector<std::string> & ids, const std::function<std::string()> & gen) {
    for (size_t i = 0; i < tool_calls.size(); ++i) {
        if (ids.size() <= i) {
            ids.push_back(tool_calls[i].id.empty() ? gen() : tool_calls[i].id);
        }
        tool_calls[i].id = ids[i];
    }
}

json common_chat_msg::to_json_oaicompat(bool concat_typed_text) const {
    check_content_invariant(*this);
    json out = json::object();
    out["role"] = role;

    bool has_marker = false;
    for (const auto & part : content_parts) {
        has_marker = has_marker || part.type == "media_marker";
    }
    if (!content.empty() || content_parts.empty()) {
        out["content"] = content;
    } else if (!concat_typed_text && !has_marker) {
        json parts = json::array();
        for (const auto & part : content_parts) {
            parts.push_back({ { "type", part.type }, { "text", part.text } });
        }
        out["content"] = parts;
    } else {
        std::string text;
        bool        after_marker = false;
        for (const auto & part : content_parts) {
            if (part.type == "text") {
                if (!text.empty() && !after_marker) {
                    text += '\n';
                }
                text += part.text;
                after_marker = false;
            } else if (part.type == "media_marker") {
                text += part.text;
                after_marker = true;
            } else {
                LOG_WRN("Ignoring content part type: %s\n", part.type.c_str());
            }
        }
        out["content"] = text;
    }

    if (!reasoning_content.empty()) {
        out["reasoning_content"] = reasoning_content;
    }
    if (!tool_name.empty()) {
        out["name"] = tool_name;
    }
    if (!tool_call_id.empty()) {
        out["tool_call_id"] = tool_call_id;
    }
    if (!tool_calls.empty()) {
        json calls = json::array();
        for (const auto & tc : tool_calls) {
            json call = {
                { "type", "function" },
                { "function", { { "name", tc.name }, { "arguments", tc.arguments } } },
            };
            if (!tc.id.empty()) {
                call["id"] = tc.id;
            }
            calls.push_back(call);
        }
        out["tool_calls"] = calls;
    }
    return out;
}

// ---------------------------------------------------------------------------------------------------------------
// reading messages and tools

static common_chat_msg parse_one_message(const json & m) {
    if (!m.is_object()) {
        throw std::invalid_argument("Expected 'message' to be an object, got " + m.dump());
    }
    if (!m.contains("role")) {
        throw std::invalid_argument("Missing 'role' in message: " + m.dump());
    }
    common_chat_msg msg;
    msg.role = m.at("role").get<std::string>();

    const bool has_content    = m.contains("content");
    const bool has_tool_calls = m.contains("tool_calls");
    msg.content_none          = !has_content || m.at("content").is_null();
    if (!has_content && !has_tool_calls) {
        throw std::invalid_argument("Expected 'content' or 'tool_calls'");
    }
    if (has_content) {
        const json & content = m.at("content");
        if (content.is_string()) {
            msg.content = content.get<std::string>();
        } else if (content.is_array()) {
            for (const auto & part : content) {
                if (!part.is_object() || !part.contains("type")) {
                    throw std::invalid_argument("Missing content part type: " + part.dump());
                }
                const json & type = part.at("type");
                if (type != "text" && type != "media_marker") {
                    throw std::invalid_argument("Unsupported content part type: " + type.dump());
                }
                msg.content_parts.push_back({ type.get<std::string>(), part.at("text").get<std::string>() });
            }
        } else if (!content.is_null()) {
            throw std::invalid_argument("Invalid 'content' type: expected string or array, got " + content.dump());
        }
    }
    if (has_tool_calls) {
        for (const auto & call : m.at("tool_calls")) {
            if (!call.is_object() || !call.contains("type")) {
                throw std::invalid_argument("Missing tool call type: " + call.dump());
            }
            if (call.at("type") != "function") {
                throw std::invalid_argument("Unsupported tool call type: " + call.dump());
            }
            if (!call.contains("function")) {
                throw std::invalid_argument("Missing tool call function: " + call.dump());
            }
            const json & fn = call.at("function");
            if (!fn.is_object() || !fn.contains("name")) {
                throw std::invalid_argument("Missing tool call name: " + call.dump());
            }
            common_chat_tool_call tc;
            tc.name            = fn.at("name").get<std::string>();
            const json & args  = fn.at("arguments");
            tc.arguments       = args.is_string() ? args.get<std::string>() : args.dump();
            if (call.contains("id")) {
                tc.id = call.at("id").get<std::string>();
            }
            msg.tool_calls.push_back(tc);
        }
    }
    if (m.contains("reasoning_content")) {
        msg.reasoning_content = m.at("reasoning_content").get<std::string>();
    }
    if (m.contains("name")) {
        msg.tool_name = m.at("name").get<std::string>();
    }
    if (m.contains("tool_call_id")) {
        msg.tool_call_id = m.at("tool_call_id").get<std::string>();
    }
    return msg;
}

std::vector<common_chat_msg> common_chat_msgs_parse_oaicompat(const json & messages) {
    try {
        if (!messages.is_array()) {
            throw std::invalid_argument("Expected 'messages' to be an array, got " + messages.dump());
        }
        std::vector<common_chat_msg> msgs;
        msgs.reserve(messages.size());
        for (const auto & m : messages) {
            msgs.push_back(parse_one_message(m));
        }
        return msgs;
    } catch (const std::exception & e) {
        throw std::runtime_error(std::string("Failed to parse messages: ") + e.what());
    }
}

std::vector<common_chat_tool> common_chat_tools_parse_oaicompat(const json & tools) {
    if (tools.is_null()) {
        return {};
    }
    try {
        if (!tools.is_array()) {
            throw std::invalid_argument("Expected 'tools' to be an array, got " + tools.dump());
        }
        std::vector<common_chat_tool> out;
        for (const auto & t : tools) {
            if (!t.is_object() || !t.contains("type")) {
                throw std::invalid_argument("Missing tool type: " + t.dump());
            }
            const json & type = t.at("type");
            if (!type.is_string() || type != "function") {
                throw std::invalid_argument("Unsupported tool type: " + t.dump());
            }
            if (!t.contains("function")) {
                throw std::invalid_argument("Missing tool function: " + t.dump());
            }
            const json &     fn = t.at("function");
            common_chat_tool tool;
            tool.name        = fn.at("name").get<std::string>();
            tool.description = fn.contains("description") ? fn.at("description").get<std::string>() : "";
            tool.parameters  = fn.contains("parameters") ? fn.at("parameters").dump() : "{}";
            out.push_back(tool);
        }
        return out;
    } catch (const std::exception & e) {
        throw std::runtime_error(std::string("Failed to parse tools: ") + e.what() + "; tools = " + tools.dump(2));
    }
}

json common_chat_tools_to_json_oaicompat(const std::vector<common_chat_tool> & tools) {
    if (tools.empty()) {
        return json();
    }
    json out = json::array();
    for (const auto & tool : tools) {
        out.push_back({
            { "type", "function" },
            { "function",
              {
                  { "name", tool.name },
                  { "description", tool.description },
                  { "parameters", json::parse(tool.parameters) },
              } },
        });
    }
    return out;
}

// ---------------------------------------------------------------------------------------------------------------
// shaping for a template

json common_chat_render_message_to_json(const std::vector<common_chat_msg> & msgs, const jinja::caps & caps) {
    const bool string_ok = caps.supports_string_content;
    const bool typed_ok  = caps.supports_typed_content;
    if (!string_ok && !typed_ok) {
        LOG_WRN("%s: Neither string content nor typed content is supported by the template. This is unexpected and "
                "may lead to issues.\n",
                "render_message_to_json");
    }
    json out = json::array();
    for (const auto & msg : msgs) {
        json m = msg.to_json_oaicompat(string_ok && !typed_ok);
        if (!string_ok && typed_ok && m.contains("content") && m.at("content").is_string()) {
            m["content"] = json::array({ { { "type", "text" }, { "text", m.at("content") } } });
        }
        out.push_back(std::move(m));
    }
    return out;
}

json common_chat_msgs_to_json_oaicompat(const std::vector<common_chat_msg> & msgs, bool concat_typed_text) {
    jinja::caps caps;
    caps.supports_string_content = true;
    caps.supports_typed_content  = !concat_typed_text;
    return common_chat_render_message_to_json(msgs, caps);
}
