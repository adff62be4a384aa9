/*
 * Turns names into dash-separated ASCII and checks JSON nesting with an explicit stack, for both
 * nlohmann JSON types.
 */
#include "peg-internal.h"

#include <utility>

// Distinct names can give the same result: "a b" and "a_b" both become "a-b". A '-' in the input
// ends a run, so "a _-b" gives "a--b".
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
        // depth counts the containers around v. With max_depth 1, [1] passes (0 + 1) and [[1]]
        // does not (1 + 1).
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
