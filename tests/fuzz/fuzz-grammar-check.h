#pragma once

// The checks one grammar input goes through, shared by the libFuzzer target and the corpus replay test.
// The bytes are split at NUL bytes into a grammar text, a text to feed it, and a trigger pattern. Whatever
// they are, the grammar parses into a matcher or is refused with a log line; a matcher takes the text code
// point by code point (its stack list may empty, which only ends the feeding, and a step past the stack limits
// is refused with a message); the trigger pattern compiles
// or is refused with a message, and a compiled one searches the text. Time stays bounded by the fuzzer's
// per-input limit.

#include "vomba-grammar.h"
#include "vomba-trigger-regex.h"
#include "zarn.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace grammar_fuzz {

inline void quiet_log(enum zarn_log_level, const char *, void *) {}

// Empty when the input behaved; otherwise what went wrong.
inline std::string check(const uint8_t * data, size_t size) {
    std::vector<std::string> parts(1);
    for (size_t i = 0; i < size; i++) {
        if (data[i] == 0 && parts.size() < 3) {
            parts.emplace_back();
        } else {
            parts.back().push_back((char) data[i]);
        }
    }
    parts.resize(3);
    const std::string & grammar_text = parts[0];
    const std::string & fed          = parts[1];
    const std::string & pattern      = parts[2];

    vomba_grammar * g = vomba_grammar_init_impl(nullptr, grammar_text.c_str(), "root", false, nullptr, 0, nullptr, 0);
    if (g != nullptr) {
        const auto decoded = vomba_decode_utf8(fed, g->partial_utf8);
        try {
            for (size_t k = 0; k + 1 < decoded.first.size() && !g->stacks.empty(); k++) {
                vomba_grammar_accept(*g, decoded.first[k]);
            }
        } catch (const std::runtime_error &) {
            // a step past the stack or expansion limits, refused with a message
        }
        vomba_grammar * copy = vomba_grammar_clone_impl(*g);
        vomba_grammar_free_impl(copy);
        vomba_grammar_free_impl(g);
    }

    if (!pattern.empty()) {
        try {
            const vomba_trigger_regex re(pattern);
            std::vector<std::ptrdiff_t> caps;
            for (bool whole : { false, true }) {
                if (re.run(fed.data(), fed.size(), whole, caps)) {
                    if (caps.size() != 2 * re.n_groups() || caps[0] < 0 || caps[1] < caps[0] ||
                        (size_t) caps[1] > fed.size() || (whole && (caps[0] != 0 || (size_t) caps[1] != fed.size()))) {
                        return "a match outside the text";
                    }
                }
            }
        } catch (const std::runtime_error &) {
            // refused with a message
        }
    }
    return "";
}

} // namespace grammar_fuzz
