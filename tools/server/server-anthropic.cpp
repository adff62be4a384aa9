// Anthropic Messages bodies: the message object, and the event stream of a streamed answer.

#include "server-task.h"

#include <algorithm>
#include <utility>

namespace {

const auto & event = server_stream_event;

// The position must already be assigned: an unopened part holds -1, which the unsigned cast would
// send as 4294967295. diff_events therefore calls this only after blocks.apply.
json block_start(int32_t index, json block) {
    return event("content_block_start", { { "index", (uint32_t) index }, { "content_block", std::move(block) } });
}

json block_delta(int32_t index, json delta) {
    return event("content_block_delta", { { "index", (uint32_t) index }, { "delta", std::move(delta) } });
}

// input_tokens counts only the prompt tokens that did not come from the cache: 100 prompt tokens
// with 80 cached give 20 input and 80 cache-read tokens. Both operands are widened first, so the
// subtraction cannot overflow 32 bits.
json usage(int32_t n_prompt, int32_t n_cache, int32_t n_out) {
    return {
        { "cache_read_input_tokens", n_cache },
        { "input_tokens", (int64_t) n_prompt - (int64_t) n_cache },
        { "output_tokens", n_out },
    };
}

// Content is empty, both stop fields are null and the output count is 0, because none of them is
// known at the start. The block events and the closing message_delta supply them later.
json message_start(const std::string & id, const std::string & model, int32_t n_prompt, int32_t n_cache) {
    return event("message_start", { { "message",
                                      {
                                          { "id", id },
                                          { "type", "message" },
                                          { "role", "assistant" },
                                          { "content", json::array() },
                                          { "model", model },
                                          { "stop_reason", nullptr },
                                          { "stop_sequence", nullptr },
                                          { "usage", usage(n_prompt, n_cache, 0) },
                                      } } });
}

// Tool calls change the reason only when the answer ended by itself. An answer cut by a limit
// stays "max_tokens" even with a tool call in it, so the client can tell that the call's arguments
// may be incomplete.
const char * stop_reason(stop_type stop, bool has_tool_calls) {
    if (has_tool_calls && (stop == STOP_TYPE_EOS || stop == STOP_TYPE_WORD)) {
        return "tool_use";
    }
    switch (stop) {
        case STOP_TYPE_EOS:  return "end_turn";
        case STOP_TYPE_WORD: return "stop_sequence"; // the client reads which one from stop_sequence
        default:             return "max_tokens";
    }
}

// The events of the differences of one chunk; name_of gives the id and name a tool block opens with.
template <typename F>
void diff_events(server_stream_blocks & blocks, const std::vector<common_chat_msg_diff> & diffs, json & events,
                 F tool_of) {
    for (const auto & d : diffs) {
        // Must come before any event of this difference: it assigns the positions read below and
        // reports which parts are new. One difference can carry several parts; they go out as
        // reasoning, content, then tool call.
        const server_stream_blocks::opened o = blocks.apply(d);
        if (!d.reasoning_content_delta.empty()) {
            if (o.reasoning) {
                // The start event carries empty text and the delta right after it carries the
                // first piece, so a client that joins the deltas gets that piece once.
                events.push_back(block_start(blocks.reasoning, { { "type", "thinking" }, { "thinking", "" } }));
            }
            events.push_back(
                block_delta(blocks.reasoning, { { "type", "thinking_delta" }, { "thinking", d.reasoning_content_delta } }));
        }
        if (!d.content_delta.empty()) {
            if (o.content) {
                events.push_back(block_start(blocks.content, { { "type", "text" }, { "text", "" } }));
            }
            events.push_back(block_delta(blocks.content, { { "type", "text_delta" }, { "text", d.content_delta } }));
        }
        // npos marks a difference without a tool call; using it as an index would read far outside
        // tools.
        if (d.tool_call_index != std::string::npos) {
            const int32_t index = blocks.tools[d.tool_call_index];
            if (o.tool) {
                // The id and name are needed just once, at the opening; later differences of the
                // same call add argument text alone.
                const common_chat_tool_call call = tool_of(d);
                events.push_back(block_start(index, { { "type", "tool_use" }, { "id", call.id }, { "name", call.name } }));
            }
            // A call may open before any argument text exists, so the start event can go out with
            // no delta behind it.
            if (!d.tool_call_delta.arguments.empty()) {
                events.push_back(block_delta(
                    index, { { "type", "input_json_delta" }, { "partial_json", d.tool_call_delta.arguments } }));
            }
        }
    }
}

} // namespace

json server_task_result_cmpl_final::to_json_anthropic() {
    const common_chat_msg msg = server_msg_or_text(oaicompat_msg, content);
    json blocks = json::array();
    if (!msg.reasoning_content.empty()) {
        blocks.push_back({ { "type", "thinking" }, { "thinking", msg.reasoning_content }, { "signature", "" } });
    }
    if (!msg.content.empty()) {
        blocks.push_back({ { "type", "text" }, { "text", msg.content } });
    }
    for (const auto & call : msg.tool_calls) {
        // Parsing without exceptions gives a discarded value on bad JSON. Arguments cut short,
        // such as {"city": "Par, or an empty string become {}, so the tool call is still reported
        // instead of failing the whole answer.
        json input = json::parse(call.arguments, nullptr, false);
        if (input.is_discarded()) {
            input = json::object();
        }
        blocks.push_back({ { "type", "tool_use" }, { "id", call.id }, { "name", call.name }, { "input", input } });
    }
    return {
        { "id", oaicompat_cmpl_id },
        { "type", "message" },
        { "role", "assistant" },
        { "content", blocks },
        { "model", oaicompat_model },
        { "stop_reason", stop_reason(stop, !oaicompat_msg.tool_calls.empty()) },
        { "stop_sequence", stopping_word.empty() ? json(nullptr) : json(stopping_word) },
        { "usage", usage(n_prompt_tokens, n_prompt_tokens_cache, n_decoded) },
    };
}

// Ends the stream in a fixed order: message_start if still due, the last differences, a stop for
// each open block, message_delta, message_stop.
json server_task_result_cmpl_final::to_json_anthropic_stream() {
    json events = json::array();
    if (!resp_created) {
        // nothing was streamed before this result: the message still has to start
        events.push_back(message_start(oaicompat_cmpl_id, oaicompat_model, n_prompt_tokens, n_prompt_tokens_cache));
    }
    // The record must describe the state before this result's differences; if it already included
    // them, apply would report nothing new and the start events would be lost. Working on a copy
    // keeps the member unchanged, so a second call gives the same events.
    server_stream_blocks b = blocks;
    // The parsed message is preferred for the id and name; the difference itself serves when its
    // index lies beyond the parsed calls.
    diff_events(b, oaicompat_msg_diffs, events, [this](const common_chat_msg_diff & d) {
        return d.tool_call_index < oaicompat_msg.tool_calls.size() ? oaicompat_msg.tool_calls[d.tool_call_index]
                                                                   : d.tool_call_delta;
    });

    // every opened block closes once, in the order the blocks opened
    std::vector<std::pair<int32_t, bool>> open; // position, is the thinking block
    if (b.reasoning >= 0) {
        open.emplace_back(b.reasoning, true);
    }
    if (b.content >= 0) {
        open.emplace_back(b.content, false);
    }
    for (int32_t t : b.tools) {
        if (t >= 0) {
            open.emplace_back(t, false);
        }
    }
    // Pairs sort by position first. If text opened at 0, thinking at 1 and a tool at 2, the list
    // is gathered as 1, 0, 2 and closes as 0, 1, 2.
    std::sort(open.begin(), open.end());
    for (const auto & [index, thinking] : open) {
        if (thinking) {
            events.push_back(block_delta(index, { { "type", "signature_delta" }, { "signature", "" } }));
        }
        events.push_back(event("content_block_stop", { { "index", (uint32_t) index } }));
    }
    // Sent after the last block has closed. It carries the output count that message_start gave as
    // 0.
    events.push_back(event("message_delta",
                           { { "delta",
                               { { "stop_reason", stop_reason(stop, !oaicompat_msg.tool_calls.empty()) },
                                 { "stop_sequence", stopping_word.empty() ? json(nullptr) : json(stopping_word) } } },
                             { "usage", { { "output_tokens", n_decoded } } } }));
    events.push_back(event("message_stop", json::object()));
    return events;
}

// A progress result does not start the message, so the start is left to a later result. The array
// can be empty when there is nothing to send.
json server_task_result_cmpl_partial::to_json_anthropic() {
    json events = json::array();
    if (!resp_created && !is_progress) {
        events.push_back(message_start(oaicompat_cmpl_id, oaicompat_model, n_prompt_tokens, n_prompt_tokens_cache));
    }
    server_stream_blocks b = blocks;
    // No lookup in a parsed message here, so the difference that opens a tool call must itself
    // hold the id and name.
    diff_events(b, oaicompat_msg_diffs, events, [](const common_chat_msg_diff & d) { return d.tool_call_delta; });
    return events;
}
