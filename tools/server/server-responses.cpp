// OpenAI Responses bodies (the response object and its event stream) and transcription bodies.

#include "server-blocks.h"
#include "server-task.h"

#include <ctime>
#include <utility>

namespace {

// Turns finished and partial generation results into the JSON that the Responses API and the
// transcription API send back. In a stream, each partial result turns its message diffs into
// events, and the final result closes the items those events opened and appends the whole
// response. Both sides look at resp_created and blocks to learn what has already been announced,
// and they use the same item ids so that a client can match deltas to items. The non-streamed body
// has no earlier events to match, so it draws fresh random ids for its reasoning and message
// items.
const auto & responses_event = server_stream_event;

json output_text(const std::string & text) {
    return {
        { "type", "output_text" },
        { "annotations", json::array() },
        { "logprobs", json::array() },
        { "text", text },
    };
}

// One call id yields two names: "abc" becomes "fc_abc" for the output item and "call_abc" for the
// call itself. The prefixes have to stay equal to those in function_call_opened and in the
// arguments delta, or a client could no longer join them.
json function_call_item(const common_chat_tool_call & call) {
    return {
        { "id", "fc_" + call.id },
        { "type", "function_call" },
        { "status", "completed" },
        { "arguments", call.arguments },
        { "call_id", "call_" + call.id },
        { "name", call.name },
    };
}

// Arguments start as an empty string because the text follows in delta events; the closing item
// from function_call_item then carries them whole.
json function_call_opened(const std::string & id, const std::string & name) {
    return {
        { "id", "fc_" + id },
        { "arguments", "" },
        { "call_id", "call_" + id },
        { "name", name },
        { "type", "function_call" },
        { "status", "in_progress" },
    };
}

json reasoning_opened(const std::string & id) {
    return {
        { "id", id },
        { "summary", json::array() },
        { "type", "reasoning" },
        { "content", json::array() },
        { "encrypted_content", "" },
        { "status", "in_progress" },
    };
}

json message_opened(const std::string & id) {
    return {
        { "content", json::array() },
        { "id", id },
        { "role", "assistant" },
        { "status", "in_progress" },
        { "type", "message" },
    };
}

// Holds just what is known before any output exists. The created and in_progress events both wrap
// this same stub.
json response_stub(const std::string & id) {
    return { { "id", id }, { "object", "response" }, { "status", "in_progress" } };
}

json progress_json(const server_task_result_cmpl_partial & r) {
    return { { "total", r.progress.total },
             { "cache", r.progress.cache },
             { "processed", r.progress.processed },
             { "time_ms", r.progress.time_ms } };
}

// A generation cut by its token limit is reported as the peer reports it.
bool incomplete(stop_type stop) {
    return stop == STOP_TYPE_LIMIT;
}

// Writes the status into an existing object. The limit stop gives "incomplete" plus its reason;
// every other stop type counts as "completed" and gets no incomplete_details key.
void add_status(json & obj, stop_type stop) {
    if (incomplete(stop)) {
        obj["status"]             = "incomplete";
        obj["incomplete_details"] = { { "reason", "max_output_tokens" } };
    } else {
        obj["status"] = "completed";
    }
}

} // namespace

json server_task_result_cmpl_final::usage_json_oaicompat_resp() const {
    // The operands are widened before the addition, so the total cannot overflow a 32-bit int.
    // Cached tokens are a detail and are not added again: 1200 prompt tokens, 1000 of them cached,
    // and 50 generated ones give input 1200, output 50 and total 1250.
    return {
        { "input_tokens", n_prompt_tokens },
        { "output_tokens", n_decoded },
        { "total_tokens", (int64_t) n_prompt_tokens + (int64_t) n_decoded },
        { "input_tokens_details", { { "cached_tokens", n_prompt_tokens_cache } } },
    };
}

json server_task_result_cmpl_final::to_json_oaicompat_resp() {
    const common_chat_msg msg = server_msg_or_text(oaicompat_msg, content);
    json output = json::array();
    // Items are appended in the order reasoning, message, tool calls. An empty part leaves no
    // item, so a generation without any of them returns an empty output array.
    if (!msg.reasoning_content.empty()) {
        output.push_back({
            { "id", "rs_" + random_string() },
            { "summary", json::array() },
            { "type", "reasoning" },
            { "content", json::array({ { { "text", msg.reasoning_content }, { "type", "reasoning_text" } } }) },
            { "encrypted_content", "" },
            { "status", "completed" },
        });
    }
    if (!msg.content.empty()) {
        output.push_back({
            { "content", json::array({ output_text(msg.content) }) },
            { "id", "msg_" + random_string() },
            { "role", msg.role },
            { "status", "completed" },
            { "type", "message" },
        });
    }
    for (const auto & call : oaicompat_msg.tool_calls) {
        output.push_back(function_call_item(call));
    }
    // One clock reading serves both time fields, so they are equal and say when this body was
    // built, not how long the generation took.
    const int64_t t   = (int64_t) std::time(nullptr);
    json          res = {
        { "completed_at", t },
        { "created_at", t },
        { "id", resp_id },
        { "model", oaicompat_model },
        { "object", "response" },
        { "output", output },
    };
    add_status(res, stop);
    res["usage"] = usage_json_oaicompat_resp();
    return res;
}

json server_task_result_cmpl_final::to_json_oaicompat_resp_stream() {
    json events = json::array();
    if (!resp_created) {
        // nothing was streamed before this result: the response still has to be announced
        events.push_back(responses_event("response.created", { { "response", response_stub(resp_id) } }));
        events.push_back(responses_event("response.in_progress", { { "response", response_stub(resp_id) } }));
    }
    const common_chat_msg & msg = oaicompat_msg;
    json                    output = json::array();

    // what only the final parse found is opened first; what was opened is closed even when it ended empty
    if (!msg.reasoning_content.empty() || blocks.reasoning >= 0) {
        // A negative index means that no partial result opened this block. The item must then be
        // added here, since its done event would otherwise name an item the client has not seen.
        if (blocks.reasoning < 0) {
            events.push_back(responses_event("response.output_item.added", { { "item", reasoning_opened(resp_reasoning_id) } }));
        }
        json item = {
            { "id", resp_reasoning_id },
            { "summary", json::array() },
            { "type", "reasoning" },
            { "content", json::array({ { { "text", msg.reasoning_content }, { "type", "reasoning_text" } } }) },
            { "encrypted_content", "" },
        };
        // The event takes a copy and the output array then takes the item itself. Swapping the two
        // lines would send a moved-from value in the event.
        events.push_back(responses_event("response.output_item.done", { { "item", item } }));
        output.push_back(std::move(item));
    }
    if (!msg.content.empty() || blocks.content >= 0) {
        // A message opens in two steps, the item and then its content part, and closes in reverse
        // below: text, part, item.
        if (blocks.content < 0) {
            events.push_back(responses_event("response.output_item.added", { { "item", message_opened(resp_message_id) } }));
            events.push_back(responses_event("response.content_part.added",
                                   { { "item_id", resp_message_id }, { "part", { { "type", "output_text" }, { "text", "" } } } }));
        }
        // The done events repeat the full text rather than the last delta, so they are correct
        // even when no delta was sent.
        events.push_back(responses_event("response.output_text.done", { { "item_id", resp_message_id }, { "text", msg.content } }));
        events.push_back(responses_event("response.content_part.done", { { "item_id", resp_message_id }, { "part", output_text(msg.content) } }));
        json item = {
            { "type", "message" },
            { "status", "completed" },
            { "id", resp_message_id },
            { "content", json::array({ output_text(msg.content) }) },
            { "role", "assistant" },
        };
        events.push_back(responses_event("response.output_item.done", { { "item", item } }));
        output.push_back(std::move(item));
    }
    // The position k in the parsed message is the same index that the diffs carry as
    // tool_call_index, which is how tool_open can tell whether a partial result announced this
    // call.
    for (size_t k = 0; k < msg.tool_calls.size(); ++k) {
        const auto & call = msg.tool_calls[k];
        if (!blocks.tool_open(k)) {
            events.push_back(responses_event("response.output_item.added", { { "item", function_call_opened(call.id, call.name) } }));
        }
        json item = function_call_item(call);
        events.push_back(responses_event("response.output_item.done", { { "item", item } }));
        output.push_back(std::move(item));
    }

    json response = {
        { "id", resp_id },
        { "object", "response" },
        { "created_at", (int64_t) std::time(nullptr) },
    };
    add_status(response, stop);
    response["model"]  = oaicompat_model;
    response["output"] = std::move(output);
    response["usage"]  = usage_json_oaicompat_resp();

    json data = { { "response", std::move(response) } };
    // A negative prompt_n marks timings that were not filled in. When present they sit beside
    // "response" in the event data, not inside it.
    if (timings.prompt_n >= 0) {
        data["timings"] = timings.to_json();
    }
    // the closing event keeps its name when the response is incomplete: clients wait for it to end the stream
    events.push_back(responses_event("response.completed", std::move(data)));
    return events;
}

json server_task_result_cmpl_partial::to_json_oaicompat_resp() {
    json events = json::array();
    // The first partial result announces the response even if it carries no text. Later progress
    // results repeat in_progress, which gives the progress figures an event to ride on.
    if (!resp_created) {
        events.push_back(responses_event("response.created", { { "response", response_stub(resp_id) } }));
        events.push_back(responses_event("response.in_progress", { { "response", response_stub(resp_id) } }));
    } else if (is_progress) {
        events.push_back(responses_event("response.in_progress", { { "response", response_stub(resp_id) } }));
    }
    // The member holds the state before this result's diffs. Advancing a copy leaves the result
    // unchanged, while two content diffs in one result still open the message once.
    server_stream_blocks b = blocks;
    for (const auto & d : oaicompat_msg_diffs) {
        // The state has to advance before any event is built: o says which blocks this diff
        // opened, and the arguments delta below reads the tool id from b.
        const server_stream_blocks::opened o = b.apply(d);
        if (!d.reasoning_content_delta.empty()) {
            if (o.reasoning) {
                events.push_back(responses_event("response.output_item.added", { { "item", reasoning_opened(resp_reasoning_id) } }));
            }
            events.push_back(responses_event("response.reasoning_text.delta",
                                   { { "delta", d.reasoning_content_delta }, { "item_id", resp_reasoning_id } }));
        }
        if (!d.content_delta.empty()) {
            if (o.content) {
                events.push_back(responses_event("response.output_item.added", { { "item", message_opened(resp_message_id) } }));
                events.push_back(responses_event("response.content_part.added",
                                       { { "item_id", resp_message_id }, { "part", { { "type", "output_text" }, { "text", "" } } } }));
            }
            events.push_back(responses_event("response.output_text.delta", { { "item_id", resp_message_id }, { "delta", d.content_delta } }));
        }
        // npos marks a diff without a tool call; using it as an index would read far outside
        // tool_ids.
        if (d.tool_call_index != std::string::npos) {
            const size_t k = d.tool_call_index;
            if (o.tool) {
                events.push_back(responses_event("response.output_item.added",
                                       { { "item", function_call_opened(d.tool_call_delta.id, d.tool_call_delta.name) } }));
            }
            // An opening diff may have no arguments yet, and then no delta is sent. The item id
            // comes from the block state, not from the diff, so a stored id "abc" gives "fc_abc",
            // the id used at opening.
            if (!d.tool_call_delta.arguments.empty()) {
                events.push_back(responses_event("response.function_call_arguments.delta",
                                       { { "delta", d.tool_call_delta.arguments }, { "item_id", "fc_" + b.tool_ids[k] } }));
            }
        }
    }
    // Timings and progress are attached to the last event alone. A result that produced no events
    // has nothing to attach them to, and back() must not be called on an empty array.
    if (!events.empty()) {
        json & last = events.back()["data"];
        if (timings.prompt_n >= 0) {
            last["timings"] = timings.to_json();
        }
        if (is_progress) {
            last["prompt_progress"] = progress_json(*this);
        }
    }
    return events;
}

// The text is the content of the parsed message. The usage block has the same figures as the
// Responses one, plus a "type" field.
json server_task_result_cmpl_final::to_json_oaicompat_asr() {
    return {
        { "type", "transcript.text.done" },
        { "text", oaicompat_msg.content },
        { "usage",
          {
              { "type", "tokens" },
              { "input_tokens", n_prompt_tokens },
              { "output_tokens", n_decoded },
              { "total_tokens", (int64_t) n_prompt_tokens + (int64_t) n_decoded },
              { "input_tokens_details", { { "cached_tokens", n_prompt_tokens_cache } } },
          } },
    };
}

// Sends the raw text piece of this result; message diffs and block state play no part here.
json server_task_result_cmpl_partial::to_json_oaicompat_asr() {
    return { { "type", "transcript.text.delta" }, { "delta", content } };
}
