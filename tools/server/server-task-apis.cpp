// Result pieces of the Responses and Anthropic streams (opened parts, the stream state a result
// takes over) and the control result.

#include "server-blocks.h"

#include "server-task.h"
#include "server-dialect.h"

#include <utility>

json server_stream_event(const char * name, const json & data) {
    json d = { { "type", name } };
    for (const auto & [k, v] : data.items()) {
        d[k] = v;
    }
    return { { "event", name }, { "data", std::move(d) } };
}

common_chat_msg server_msg_or_text(const common_chat_msg & msg, const std::string & text) {
    if (!msg.empty()) {
        return msg;
    }
    common_chat_msg m;
    m.role    = "assistant";
    m.content = text;
    return m;
}

server_stream_blocks::opened server_stream_blocks::apply(const common_chat_msg_diff & diff) {
    opened o;
    if (!diff.reasoning_content_delta.empty() && reasoning < 0) {
        reasoning   = n_open++;
        o.reasoning = true;
    }
    if (!diff.content_delta.empty() && content < 0) {
        content   = n_open++;
        o.content = true;
    }
    if (diff.tool_call_index != std::string::npos && !tool_open(diff.tool_call_index)) {
        const size_t k = diff.tool_call_index;
        if (tools.size() <= k) {
            tools.resize(k + 1, -1);
            tool_ids.resize(k + 1);
        }
        tools[k]    = n_open++;
        tool_ids[k] = diff.tool_call_delta.id;
        o.tool      = true;
    }
    return o;
}

void server_task_result_cmpl_partial::take_stream_state(task_result_state & state) {
    resp_created = state.resp_created;
    blocks       = state.blocks;
    for (const auto & d : oaicompat_msg_diffs) {
        state.blocks.apply(d);
    }
    // the first chunk a client gets opens the stream, whichever token it carries: the chunk of the
    // first token is not sent when that token ends inside a UTF-8 sequence
    const server_dialect & d = server_dialect_of(res_type);
    if (d.first_chunk_opens && (d.progress_opens || !is_progress)) {
        state.resp_created = true;
    }
}

void server_task_result_cmpl_final::take_stream_state(task_result_state & state) {
    resp_created = state.resp_created;
    blocks       = state.blocks;
}

json server_task_result_control::to_json() {
    json res = { { "success", success } };
    if (!message.empty()) {
        res["message"] = message;
    }
    return res;
}
