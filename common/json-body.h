#pragma once

// Parsing a JSON text from a client into an ordered value (members keep the order the client gave,
// which echoed fields and schemas rely on) in time linear in its size. The library's own parser looks
// every new member up in a list of the object's members so far: one object of many members took
// seconds. Stateless; any thread.

#include <nlohmann/json.hpp>

#include <string_view>

// The most members one object of a client's text may have. Code past the parser looks members up in
// these ordered objects one by one, which is quadratic in their number: 100k template arguments took
// half a minute to render. Lists are not bounded (their lookups are by position).
#define COMMON_JSON_MAX_MEMBERS 8192

// The text as an ordered value; a member given twice keeps its first place and its last value, as
// the library's parser does. Throws std::invalid_argument for text that is not JSON, for a number
// beyond a double, for an object of more than max_members members and for nesting deeper than
// COMMON_JSON_MAX_DEPTH (json-depth.h).
nlohmann::ordered_json common_json_parse_client(std::string_view text, size_t max_members = COMMON_JSON_MAX_MEMBERS);

// Appends the members of from that into lacks, in from's order, in time linear in both sizes (the
// ordered object's own lookups are linear, which made a member-by-member merge quadratic). Does nothing
// unless both are objects.
void common_json_merge_missing(nlohmann::ordered_json & into, const nlohmann::ordered_json & from);

