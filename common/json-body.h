#pragma once

// Parsing a JSON text from a client into an ordered value (members keep the order the client gave,
// which echoed fields and schemas rely on) in time linear in its size. The library's own parser looks
// every new member up in a list of the object's members so far: one object of many members took
// seconds. Stateless; any thread.

#include <nlohmann/json.hpp>

#include <string_view>

// The text as an ordered value; a member given twice keeps its first place and its last value, as
// the library's parser does. Throws std::invalid_argument for text that is not JSON, for a number
// beyond a double and for nesting deeper than COMMON_JSON_MAX_DEPTH (json-depth.h).
nlohmann::ordered_json common_json_parse_client(std::string_view text);
