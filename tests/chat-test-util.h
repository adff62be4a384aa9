#pragma once

// Small helpers of the chat-layer tests.

#include "chat.h"
#include "peg-parser.h"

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
