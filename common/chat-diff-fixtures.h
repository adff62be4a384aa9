#pragma once

// Probe fixtures of the template analysis: planted names and texts, the probe tools and prepared tool
// calls. Built once at start-up and only read afterwards. Internal to the analysis.

#include "chat-auto-parser.h"

#include <string>

namespace autoparser {
namespace probe {

extern const std::string FUN_FIRST;
extern const std::string FUN_SECOND;
extern const std::string ARG_FIRST;
extern const std::string ARG_SECOND;
extern const std::string USER_MSG;
extern const std::string USER_MSG_2;
extern const std::string ASSISTANT_MSG;
extern const std::string REASONING_MSG;
extern const std::string ID_001;
extern const std::string ID_002;
extern const std::string ID_999;

extern const json PARAMS_SCHEMA;
extern const json TOOLS;
extern const json USER_MESSAGE;

extern const json CALL_NO_ARGS;
extern const json CALL_ONE_ARG_X;
extern const json CALL_ONE_ARG_Y;
extern const json CALL_OTHER_ARG_Y;
extern const json CALL_TWO_ARGS;
extern const json CALL_TWO_ARGS_FUN_SECOND;
extern const json CALL_TWO_ARGS_ID_999;

json assistant_text(const std::string & content);
// An assistant message with these calls and empty content, or none when the template writes calls only then.
json assistant_calls(const json & calls, bool content_none);

} // namespace probe

// A marker with no further marker after it before the end of the text.
common_peg_parser last_marker_ahead(common_peg_parser_builder & p);

// A bold, coloured debug line (colour of the 256-colour palette), written at verbosity 5 or more.
void debug_line(const char * colour, const std::string & text);

} // namespace autoparser
