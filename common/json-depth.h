#pragma once

// A bound on the nesting of JSON texts from outside, checked before they are parsed: parsed values are
// copied, printed and converted by recursive walks, which a deeper text would run off a thread's stack.
// Stateless; any thread.

#include <string_view>

// The deepest nesting of arrays and objects taken in a JSON text from a client.
#define COMMON_JSON_MAX_DEPTH 512

// Throws std::invalid_argument when arrays and objects in text nest deeper than max_depth (brackets
// inside strings do not count). Reads the bytes once; a text that is not JSON is left to the parser.
void common_json_check_depth(std::string_view text, int max_depth = COMMON_JSON_MAX_DEPTH);
