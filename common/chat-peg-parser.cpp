// The chat PEG builder's composite helpers and the mapper from a tagged parse tree to a message.

#include "chat-peg-parser.h"

#include <cctype>
#include <map>

using json = nlohmann::ordered_json;

static bool is_c_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string common_chat_trim_whitespace(const std::string & text) {
    size_t b = 0;
    size_t e = text.size();
    while (b < e && is_c_space(text[b])) b++;
    while (e > b && is_c_space(text[e - 1])) e--;
    return text.substr(b, e - b);
}

static std::string trim_trailing(std::string_view text) {
    size_t e = text.size();
    while (e > 0 && is_c_space(text[e - 1])) e--;
    return std::string(text.substr(0, e));
}

// ---------------------------------------------------------------------------------------------------------------
// builder

common_peg_parser common_chat_peg_builder::tag_with_safe_content(const std::string & rule_name,
                                                                 const std::string & marker,
                                                                 const common_peg_parser & p) {
    common_peg_parser content = marker.empty()
                                    ? tag("content", any())
                                    : tag("content", sequence({ negative_lookahead(literal(marker)), any(), until(marker) }));
    common_peg_parser text_rule = rule(rule_name, content);
    return zero_or_more(choice({ p, text_rule }));
}

common_peg_parser common_chat_peg_builder::permute(const std::string & name, const std::vector<common_peg_parser> & parsers) {
    const size_t n = parsers.size();
    if (n == 0) {
        return epsilon();
    }
    if (n == 1 || n > 6) {
        return sequence(parsers);
    }
    std::map<unsigned, common_peg_parser> memo;
    std::function<common_peg_parser(unsigned)> step = [&](unsigned mask) -> common_peg_parser {
        if (mask == 0) {
            return epsilon();
        }
        auto it = memo.find(mask);
        if (it != memo.end()) {
            return it->second;
        }
        std::vector<common_peg_parser> alts;
        for (size_t i = 0; i < n; i++) {
            if (mask & (1u << i)) {
                alts.push_back(sequence({ parsers[i], step(mask & ~(1u << i)) }));
            }
        }
        common_peg_parser r = rule(name + "-" + std::to_string(mask), choice(alts));
        memo.emplace(mask, r);
        return r;
    };
    return step((1u << n) - 1);
}

common_peg_parser common_chat_peg_builder::prefix(const std::string & text, const std::string & delimiter) {
    if (text.empty()) {
        return epsilon();
    }
    if (delimiter.empty()) {
        return literal(text);
    }
    return literal(text.substr(0, text.find(delimiter)));
}

common_peg_parser common_chat_peg_builder::optspace(const std::string & text) {
    common_peg_parser out  = epsilon();
    size_t            lead = 0;
    while (lead < text.size() && is_c_space(text[lead])) lead++;
    size_t end = text.size();
    while (end > lead && is_c_space(text[end - 1])) end--;
    for (size_t i = 0; i < lead; i++) {
        out += optional(literal(std::string(1, text[i])));
    }
    out += literal(text.substr(lead, end - lead));
    for (size_t i = end; i < text.size(); i++) {
        out += optional(literal(std::string(1, text[i])));
    }
    return out;
}

common_peg_parser common_chat_peg_builder::python_or_json_value() {
    return rule("python-or-json-value", [this]() {
        common_peg_parser ws      = space();
        common_peg_parser v       = python_or_json_value();
        common_peg_parser member  = sequence({ python_string(), ws, literal(":"), ws, v });
        common_peg_parser members = sequence({ member, zero_or_more(sequence({ ws, literal(","), ws, member })) });
        common_peg_parser dict    = rule("python-or-json-dict", [&]() {
            return sequence({ literal("{"), ws, choice({ literal("}"), sequence({ members, ws, literal("}") }) }), ws });
        });
        common_peg_parser elements = sequence({ v, zero_or_more(sequence({ literal(","), ws, v })) });
        common_peg_parser array    = rule("python-or-json-array", [&]() {
            return sequence({ literal("["), ws, choice({ literal("]"), sequence({ elements, ws, literal("]") }) }), ws });
        });
        return choice({ dict, array, python_string(), python_number(), python_bool(), python_null(), json_bool(),
                        json_null() });
    });
}

common_peg_arena common_build_chat_peg_parser(const std::function<common_peg_parser(common_chat_peg_builder &)> & fn) {
    common_chat_peg_builder builder;
    builder.set_root(fn(builder));
    return builder.build();
}

// ---------------------------------------------------------------------------------------------------------------
// text helpers

std::string common_chat_escape_json_string_inner(const std::string & text, bool may_continue) {
    std::string       cut_tail;
    const std::string clean = common_utf8_replace_invalid(text, may_continue ? &cut_tail : nullptr);
    std::string out = json(clean).dump();
    if (out.size() >= 2 && out.front() == '"' && out.back() == '"') {
        out = out.substr(1, out.size() - 2);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------------------------
// mapper

std::string & common_chat_peg_mapper::args_target() {
    if (current_tool && !current_tool->name.empty()) {
        return current_tool->arguments;
    }
    return args_buffer;
}

void common_chat_peg_mapper::from_ast(const common_peg_ast_arena & arena, const common_peg_parse_result & parse_result) {
    arena.visit(parse_result, [this](const common_peg_ast_node & node) { map(node); });
    if (pending_tool_call && !pending_tool_call->name.empty()) {
        if (!args_buffer.empty()) {
            pending_tool_call->arguments = args_buffer;
        }
        if (string_open && !pending_tool_call->arguments.empty()) {
            pending_tool_call->arguments += '"';
        }
        result.tool_calls.push_back(*pending_tool_call);
        pending_tool_call.reset();
        current_tool = nullptr;
    }
    bool blank = true;
    for (char c : result.reasoning_content) {
        blank = blank && (c == ' ' || c == '\t' || c == '\n' || c == '\r');
    }
    if (blank) {
        result.reasoning_content.clear();
    }
}

void common_chat_peg_mapper::map(const common_peg_ast_node & node) {
    const std::string & tag  = node.tag;
    // a view: ancestors of long texts (a whole call, all its arguments) are not copied for nothing
    const std::string_view text = node.text;
    if (tag == "reasoning") {
        result.reasoning_content += text;
    } else if (tag == "content") {
        result.content += text;
    } else if (tag == "tool-open") {
        pending_tool_call = common_chat_tool_call();
        current_tool      = &*pending_tool_call;
        arg_count         = 0;
        args_buffer.clear();
        string_open = false;
    } else if (!current_tool) {
        if (tag == "tool-arg-open") {
            string_open = false;
        }
    } else if (tag == "tool-id") {
        std::string id = trim_trailing(text);
        if (id.size() >= 2 && id.front() == '"' && id.back() == '"') {
            id = id.substr(1, id.size() - 2);
        }
        current_tool->id = id;
    } else if (tag == "tool-name") {
        current_tool->name = trim_trailing(text);
        if (!args_buffer.empty()) {
            current_tool->arguments = args_buffer;
            args_buffer.clear();
        } else if (current_tool->arguments.empty()) {
            current_tool->arguments = "{";
        }
        if (pending_tool_call) {
            result.tool_calls.push_back(*pending_tool_call);
            pending_tool_call.reset();
            current_tool = &result.tool_calls.back();
        }
    } else if (tag == "tool-args") {
        std::string args = trim_trailing(text);
        if (!args.empty() && args.front() == '{') {
            args_target() = std::move(args);
        }
    } else if (tag == "tool-arg-open") {
        string_open = false;
    } else if (tag == "tool-arg-name") {
        const std::string sep = arg_count > 0 ? "," : "";
        std::string       key(text);
        if (!key.empty() && is_c_space(key.front())) {
            key = key.substr(1);
        }
        key = trim_trailing(key);
        const std::string encoded = "\"" + common_chat_escape_json_string_inner(key) + "\":";
        arg_count++;
        std::string & target = args_target();
        if (target.empty()) {
            target = "{";
        }
        target += sep + encoded;
    } else if (tag == "tool-arg-value") {
        if (!text.empty()) {
            args_target() += normalize_container_value(std::string(text));
        }
    } else if (tag == "tool-arg-string-value") {
        std::string & target = args_target();
        if (text.empty()) {
            target += '"';
            string_open = true;
        } else {
            if (!string_open) {
                target += '"';
                string_open = true;
            }
            target += common_chat_escape_json_string_inner(std::string(text), node.is_partial);
        }
    } else if (tag == "tool-arg-close") {
        if (string_open) {
            args_target() += '"';
            string_open = false;
        }
    } else if (tag == "tool-close") {
        if (current_tool->name.empty() && !args_buffer.empty()) {
            current_tool->arguments = args_buffer;
            args_buffer.clear();
        }
        std::string & args = current_tool->arguments;
        if (string_open) {
            args += '"';
            string_open = false;
        }
        int  depth     = 0;
        bool in_string = false;
        for (size_t i = 0; i < args.size(); i++) {
            const char c = args[i];
            if (in_string) {
                if (c == '\\') {
                    i++;
                } else if (c == '"') {
                    in_string = false;
                }
            } else if (c == '"') {
                in_string = true;
            } else if (c == '{') {
                depth++;
            } else if (c == '}') {
                depth--;
            }
        }
        for (; depth > 0; depth--) {
            args += '}';
        }
        if (pending_tool_call) {
            if (!pending_tool_call->name.empty()) {
                result.tool_calls.push_back(*pending_tool_call);
            }
            pending_tool_call.reset();
            current_tool = nullptr;
        }
    }
}

std::string common_chat_peg_mapper::normalize_container_value(const std::string & text) {
    std::string out;
    out.reserve(text.size() + 16);
    bool in_single = false;
    bool in_double = false;
    auto is_word   = [](char c) { return std::isalnum((unsigned char) c) || c == '_'; };
    for (size_t i = 0; i < text.size(); i++) {
        const char c = text[i];
        if (c == '"') {
            if (in_single) {
                out += "\\\"";
            } else {
                out += c;
                in_double = !in_double;
                in_single = false;
            }
        } else if (c == '\'') {
            if (in_double) {
                out += c;
            } else {
                out += '"';
                in_single = !in_single;
                in_double = false;
            }
        } else if (c == '\\' && i + 1 < text.size()) {
            const char next = text[i + 1];
            if (in_single) {
                if (next == '"') {
                    out += "\\\"";
                } else if (next == '\'') {
                    out += '\'';
                } else {
                    out += c;
                    out += next;
                }
                i++;
            } else if (in_double) {
                out += c;
                out += next;
                i++;
            } else {
                out += c;
            }
        } else if (!in_single && !in_double && (c == 'F' || c == 'N' || c == 'T') && (i == 0 || !is_word(text[i - 1]))) {
            size_t e = i;
            while (e < text.size() && is_word(text[e])) e++;
            const std::string word = text.substr(i, e - i);
            std::string       rep  = word;
            if (word == "False") {
                rep = "false";
            } else if (word.size() <= 4) {
                static const std::pair<const char *, const char *> k_words[] = {
                    { "True", "true" }, { "False", "false" }, { "None", "null" }
                };
                for (const auto & w : k_words) {
                    if (std::string(w.first).compare(0, word.size(), word) == 0) {
                        rep = std::string(w.second).substr(0, word.size());
                        break;
                    }
                }
            }
            out += rep;
            i = e - 1;
        } else {
            out += c;
        }
    }
    return out;
}
