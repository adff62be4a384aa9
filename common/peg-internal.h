#pragma once

// Helpers shared by the PEG parser and the JSON-schema converter files; not part of their interfaces.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Replaces each maximal run of bytes other than ASCII letters, digits and '-' by one '-'.
std::string common_peg_sanitize_name(const std::string & name);

// True when the value nests arrays and objects deeper than max_depth levels; walks without recursion so
// hostile documents cannot exhaust the stack.
bool common_json_nesting_exceeds(const nlohmann::ordered_json & value, size_t max_depth);
bool common_json_nesting_exceeds(const nlohmann::json & value, size_t max_depth);
