#pragma once

// Helpers shared by the PEG parser and the JSON-schema converter files; not part of their interfaces.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// One decoded UTF-8 sequence: status 0 decoded, 1 incomplete (at or past the end, or cut off by it),
// 2 invalid. Code point and length are 0 unless decoded.
struct common_peg_utf8_result {
    uint32_t code_point;
    size_t   length;
    int      status;
};

enum {
    COMMON_PEG_UTF8_DECODED    = 0,
    COMMON_PEG_UTF8_INCOMPLETE = 1,
    COMMON_PEG_UTF8_INVALID    = 2,
};

common_peg_utf8_result common_peg_decode_utf8(std::string_view text, size_t pos);

std::string common_peg_join(const std::vector<std::string> & parts, const std::string & sep);

// Replaces each maximal run of bytes other than ASCII letters, digits and '-' by one '-'.
std::string common_peg_sanitize_name(const std::string & name);

// True when the value nests arrays and objects deeper than max_depth levels; walks without recursion so
// hostile documents cannot exhaust the stack.
bool common_json_nesting_exceeds(const nlohmann::ordered_json & value, size_t max_depth);
bool common_json_nesting_exceeds(const nlohmann::json & value, size_t max_depth);
