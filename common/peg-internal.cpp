#include "peg-internal.h"

#include <utility>

common_peg_utf8_result common_peg_decode_utf8(std::string_view text, size_t pos) {
    if (pos >= text.size()) {
        return { 0, 0, COMMON_PEG_UTF8_INCOMPLETE };
    }
    const auto b0 = static_cast<unsigned char>(text[pos]);
    size_t     len;
    uint32_t   cp;
    if (b0 < 0x80) {
        return { b0, 1, COMMON_PEG_UTF8_DECODED };
    } else if (b0 < 0xC0) {
        return { 0, 0, COMMON_PEG_UTF8_INVALID };
    } else if (b0 < 0xE0) {
        len = 2;
        cp  = b0 & 0x1F;
    } else if (b0 < 0xF0) {
        len = 3;
        cp  = b0 & 0x0F;
    } else if (b0 < 0xF8) {
        len = 4;
        cp  = b0 & 0x07;
    } else {
        return { 0, 0, COMMON_PEG_UTF8_INVALID };
    }
    if (pos + len > text.size()) {
        return { 0, 0, COMMON_PEG_UTF8_INCOMPLETE };
    }
    for (size_t i = 1; i < len; i++) {
        const auto b = static_cast<unsigned char>(text[pos + i]);
        if ((b & 0xC0) != 0x80) {
            return { 0, 0, COMMON_PEG_UTF8_INVALID };
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    return { cp, len, COMMON_PEG_UTF8_DECODED };
}

std::string common_peg_join(const std::vector<std::string> & parts, const std::string & sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); i++) {
        if (i > 0) {
            out += sep;
        }
        out += parts[i];
    }
    return out;
}

std::string common_peg_sanitize_name(const std::string & name) {
    std::string out;
    bool        in_run = false;
    for (const char c : name) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (keep) {
            out += c;
            in_run = false;
        } else if (!in_run) {
            out += '-';
            in_run = true;
        }
    }
    return out;
}

template <typename J> static bool nesting_exceeds(const J & value, size_t max_depth) {
    // (container, depth) pairs still to look into
    std::vector<std::pair<const J *, size_t>> todo;
    todo.emplace_back(&value, 0);
    while (!todo.empty()) {
        auto [v, depth] = todo.back();
        todo.pop_back();
        if (!v->is_structured()) {
            continue;
        }
        if (depth + 1 > max_depth) {
            return true;
        }
        for (const auto & child : *v) {
            if (child.is_structured()) {
                todo.emplace_back(&child, depth + 1);
            }
        }
    }
    return false;
}

bool common_json_nesting_exceeds(const nlohmann::ordered_json & value, size_t max_depth) {
    return nesting_exceeds(value, max_depth);
}

bool common_json_nesting_exceeds(const nlohmann::json & value, size_t max_depth) {
    return nesting_exceeds(value, max_depth);
}
