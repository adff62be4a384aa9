#pragma once

// Small helpers of the chat-layer tests.

#include "chat.h"
#include "peg-parser.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>

// The message of what fn throws, or "(no error)".
inline std::string chat_error_of(const std::function<void()> & fn) {
    try {
        fn();
    } catch (const std::exception & e) {
        return e.what();
    }
    return "(no error)";
}

inline common_chat_msg chat_text_msg(const std::string & role, const std::string & content) {
    common_chat_msg m;
    m.role    = role;
    m.content = content;
    return m;
}

// True when the arena's root matches the whole text.
inline bool chat_arena_accepts(const common_peg_arena & arena, const std::string & text) {
    common_peg_parse_context ctx(text);
    const auto               r = arena.parse(ctx, 0);
    return r.success() && r.end == text.size();
}

// What one streamed step gives a client: the message (or the error) and the differences from the last one.
inline std::string chat_streamed_step(const std::function<common_chat_msg()> & parse, common_chat_msg & last) {
    common_chat_msg cur;
    try {
        cur = parse();
    } catch (const std::exception & e) {
        return std::string("error: ") + e.what();
    }
    std::string out = nlohmann::ordered_json(cur.to_json_oaicompat(false)).dump() + "\n";
    try {
        for (const common_chat_msg_diff & d : common_chat_msg_diff::compute_diffs(last, cur)) {
            out += d.reasoning_content_delta + "|" + d.content_delta + "|" + std::to_string(d.tool_call_index) + "|" +
                   d.tool_call_delta.name + "|" + d.tool_call_delta.arguments + "|" + d.tool_call_delta.id + "\n";
        }
    } catch (const std::exception & e) {
        out += std::string("diff error: ") + e.what();
    }
    last = std::move(cur);
    return out;
}

// The output streamed through common_chat_stream_parser in pieces of 1, 3 and 7 bytes, then finished,
// against common_chat_parse of the whole output so far at every step: the first step whose message,
// differences or error differ, or "" when none does. saved_parser: the saved parser text, "" for none.
inline std::string chat_stream_mismatch(common_chat_format format, const std::string & generation_prompt,
                                        const std::string & saved_parser, const std::string & output) {
    common_chat_parser_params pp;
    pp.format            = format;
    pp.generation_prompt = generation_prompt;
    if (!saved_parser.empty()) {
        pp.parser.load(saved_parser);
    }
    for (const size_t step : { 1, 3, 7 }) {
        common_chat_stream_parser stream;
        common_chat_msg           whole_last;
        common_chat_msg           stream_last;
        for (size_t n = 0;; n = std::min(n + step, output.size())) {
            const std::string prefix = output.substr(0, n);
            const std::string want =
                chat_streamed_step([&] { return common_chat_parse(prefix, true, pp); }, whole_last);
            const std::string got = chat_streamed_step([&] { return stream.parse(prefix, true, pp); }, stream_last);
            if (got != want) {
                return "pieces of " + std::to_string(step) + ", after '" + prefix + "':\n" + got + "instead of\n" + want;
            }
            if (n == output.size()) {
                break;
            }
        }
        const std::string want = chat_streamed_step([&] { return common_chat_parse(output, false, pp); }, whole_last);
        const std::string got  = chat_streamed_step([&] { return stream.parse(output, false, pp); }, stream_last);
        if (got != want) {
            return "pieces of " + std::to_string(step) + ", finished:\n" + got + "instead of\n" + want;
        }
    }
    return "";
}
