#pragma once

// Which parts of a streamed answer (reasoning, content, each tool call) a client has seen opened, and
// the position each one got when it opened. The Anthropic stream numbers its content blocks by these
// positions and the Responses stream names its items by them, so a part keeps the place it opened at
// even when reasoning follows text. A reader keeps one record per task and advances it chunk by chunk.

#include "chat.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

struct server_stream_blocks {
    int32_t                  reasoning = -1; // position, -1 while not opened
    int32_t                  content   = -1;
    std::vector<int32_t>     tools;          // by tool-call index; -1 while not opened
    std::vector<std::string> tool_ids;       // the id each tool call opened with
    int32_t                  n_open = 0;

    struct opened {
        bool reasoning = false;
        bool content   = false;
        bool tool      = false;
    };

    // Opens what this difference shows first; says what it opened.
    opened apply(const common_chat_msg_diff & diff);

    bool tool_open(size_t k) const { return k < tools.size() && tools[k] >= 0; }
};

// The parsed message, or, when nothing was parsed, an assistant message holding the raw text.
common_chat_msg server_msg_or_text(const common_chat_msg & msg, const std::string & text);

// One named event of the Anthropic and Responses streams: {"event": name, "data": {"type": name, ...data}}.
nlohmann::ordered_json server_stream_event(const char * name, const nlohmann::ordered_json & data);
