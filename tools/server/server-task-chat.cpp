// The per-task result state that turns generated text into chat-message differences, and the OpenAI
// Chat Completions bodies rendered from it: one object for a whole answer, chunk lists for a stream.

#include "server-task.h"
#include "server-dialect.h"

#include "log.h"

#include <ctime>
#include <utility>

task_result_state::task_result_state(const common_chat_parser_params & chat_parser_params) :
    chat_parser_params(chat_parser_params),
    resp_id("resp_" + random_string()),
    resp_reasoning_id("rs_" + random_string()),
    resp_message_id("msg_" + random_string()) {
    if (chat_parser_params.continue_final_message && !chat_parser_params.echo) {
        // the stream starts from what the generation prompt already holds, so it is not sent again
        chat_msg = chat_stream.parse("", true, chat_parser_params);
    }
}

// A text that shrank to a prefix of what was parsed before keeps the longer one: it has been sent
// already, and taking the shorter would send its tail a second time when it grows back.
static void keep_longest(std::string & cur, const std::string & prev) {
    if (prev.size() > cur.size() && prev.compare(0, cur.size(), cur) == 0) {
        cur = prev;
    }
}

const common_chat_msg & task_result_state::update_chat_msg(const std::string & text_added, bool is_partial,
                                                           std::vector<common_chat_msg_diff> & diffs) {
    generated_text += text_added;
    common_chat_msg cur = chat_stream.parse(generated_text, is_partial, chat_parser_params);
    if (cur.empty()) {
        return chat_msg;
    }
    cur.set_tool_call_ids(generated_tool_call_ids, gen_tool_call_id);
    keep_longest(cur.content, chat_msg.content);
    keep_longest(cur.reasoning_content, chat_msg.reasoning_content);
    for (size_t i = 0; i < cur.tool_calls.size() && i < chat_msg.tool_calls.size(); ++i) {
        if (cur.tool_calls[i].name == chat_msg.tool_calls[i].name) {
            keep_longest(cur.tool_calls[i].arguments, chat_msg.tool_calls[i].arguments);
        }
    }
    // moved, not copied: a copy of the whole message per piece would make the stream quadratic again
    const common_chat_msg prev = std::exchange(chat_msg, std::move(cur));
    diffs                      = common_chat_msg_diff::compute_diffs(prev, chat_msg);
    return chat_msg;
}

json server_chat_msg_diff_to_json_oaicompat(const common_chat_msg_diff & diff) {
    json delta = json::object();
    if (!diff.reasoning_content_delta.empty()) {
        delta["reasoning_content"] = diff.reasoning_content_delta;
    }
    if (!diff.content_delta.empty()) {
        delta["content"] = diff.content_delta;
    }
    if (diff.tool_call_index != std::string::npos) {
        json call = { { "index", diff.tool_call_index } };
        if (!diff.tool_call_delta.id.empty()) {
            call["id"]   = diff.tool_call_delta.id;
            call["type"] = "function";
        }
        json fn = json::object();
        if (!diff.tool_call_delta.name.empty()) {
            fn["name"] = diff.tool_call_delta.name;
        }
        if (!diff.tool_call_delta.arguments.empty()) {
            fn["arguments"] = diff.tool_call_delta.arguments;
        }
        call["function"]    = fn;
        delta["tool_calls"] = json::array({ call });
    }
    return delta;
}

// ---------------------------------------------------------------------------------------------
// updates

// The native and Completions bodies send the raw text: their output is not read as a chat message, so
// text the chat parser would refuse (broken UTF-8 from a model) cannot fail them.
static bool reads_chat_message(task_response_type t) {
    return server_dialect_of(t).reads_chat_message;
}

void server_task_result_cmpl_final::update(task_result_state & state) {
    is_updated = true;
    if (!reads_chat_message(res_type)) {
        state.generated_text += content;
        return;
    }
    // text cut by a limit may end inside a construct: it is read as the partial text it is, not refused
    const bool cut    = stop == STOP_TYPE_LIMIT;
    oaicompat_msg     = state.update_chat_msg(content, cut, oaicompat_msg_diffs);
    resp_id           = state.resp_id;
    resp_reasoning_id = state.resp_reasoning_id;
    resp_message_id   = state.resp_message_id;
    take_stream_state(state);
}

void server_task_result_cmpl_partial::update(task_result_state & state) {
    is_updated = true;
    if (is_empty) {
        return;
    }
    if (!reads_chat_message(res_type)) {
        state.generated_text += content;
        return;
    }
    state.update_chat_msg(content, true, oaicompat_msg_diffs);
    // when the first token's text was held back, the next chunk that renders opens the stream instead
    opens_stream    = !state.role_sent;
    state.role_sent = true;

    reasoning_started = state.reasoning_started;
    content_started   = state.content_started;
    resp_created      = state.resp_created;
    resp_id           = state.resp_id;
    resp_reasoning_id = state.resp_reasoning_id;
    resp_message_id   = state.resp_message_id;
    resp_call_id      = state.resp_call_id;
    has_reasoning     = !state.chat_msg.reasoning_content.empty();

    take_stream_state(state);
    for (const auto & d : oaicompat_msg_diffs) {
        if (!d.reasoning_content_delta.empty()) {
            state.reasoning_started = true;
        }
        if (!d.content_delta.empty()) {
            state.content_started = true;
        }
        if (d.tool_call_index != std::string::npos && !d.tool_call_delta.name.empty()) {
            state.resp_call_id = d.tool_call_delta.id;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// bodies

static const char * chat_finish_reason(stop_type stop, const common_chat_msg & msg) {
    if (stop != STOP_TYPE_EOS && stop != STOP_TYPE_WORD) {
        return "length";
    }
    return msg.tool_calls.empty() ? "stop" : "tool_calls";
}

static json chat_chunk(const json & finish_reason, uint64_t index, const json & delta, std::time_t created,
                       const std::string & id, const std::string & model) {
    return json{
        { "choices", json::array({ { { "finish_reason", finish_reason }, { "index", index }, { "delta", delta } } }) },
        { "created", (int64_t) created },
        { "id", id },
        { "model", model },
        { "system_fingerprint", vomba_build_info() },
        { "object", "chat.completion.chunk" },
    };
}

json server_task_result_cmpl_final::to_json_oaicompat_chat() {
    common_chat_msg msg = oaicompat_msg;
    if (msg.empty()) {
        // nothing parsed: the client still gets the generated text
        msg         = common_chat_msg();
        msg.role    = "assistant";
        msg.content = content;
    }
    json choice = {
        { "finish_reason", chat_finish_reason(stop, msg) },
        { "index", index },
        { "message", msg.to_json_oaicompat(false) },
    };
    if (!probs_output.empty()) {
        choice["logprobs"] = json{ { "content", completion_token_output::probs_vector_to_json(probs_output, post_sampling_probs) } };
    }
    return oaicompat_body(json::array({ choice }), "chat.completion", std::time(nullptr));
}

json server_task_result_cmpl_final::to_json_oaicompat_chat_stream() {
    const std::time_t t      = std::time(nullptr);
    const char *      finish = chat_finish_reason(stop, oaicompat_msg);
    json              chunks = json::array();
    for (const auto & diff : oaicompat_msg_diffs) {
        chunks.push_back(chat_chunk(nullptr, index, server_chat_msg_diff_to_json_oaicompat(diff), t, oaicompat_cmpl_id,
                                    oaicompat_model));
    }
    chunks.push_back(chat_chunk(finish, index, json::object(), t, oaicompat_cmpl_id, oaicompat_model));
    if (include_usage) {
        chunks.push_back(json{
            { "choices", json::array() },
            { "created", (int64_t) t },
            { "id", oaicompat_cmpl_id },
            { "model", oaicompat_model },
            { "system_fingerprint", vomba_build_info() },
            { "object", "chat.completion.chunk" },
            { "usage", usage_json_oaicompat() },
        });
    }
    if (timings.prompt_n >= 0) {
        chunks.back()["timings"] = timings.to_json();
    }
    if (verbose) {
        chunks.front()["__verbose"] = to_json_non_oaicompat();
    }
    return chunks;
}

json server_task_result_cmpl_partial::to_json_oaicompat_chat() {
    const std::time_t t      = std::time(nullptr);
    json              chunks = json::array();
    if (n_decoded == 1 || is_progress || opens_stream) {
        chunks.push_back(chat_chunk(nullptr, index, json{ { "role", "assistant" }, { "content", nullptr } }, t,
                                    oaicompat_cmpl_id, oaicompat_model));
    }
    for (const auto & diff : oaicompat_msg_diffs) {
        chunks.push_back(chat_chunk(nullptr, index, server_chat_msg_diff_to_json_oaicompat(diff), t, oaicompat_cmpl_id,
                                    oaicompat_model));
    }
    if (chunks.empty()) {
        return chunks;
    }
    json & last = chunks.back();
    ZARN_ASSERT(last.at("choices").size() >= 1);
    if (!prob_output.probs.empty()) {
        last["choices"][0]["logprobs"] =
            json{ { "content", completion_token_output::probs_vector_to_json({ prob_output }, post_sampling_probs) } };
    }
    if (timings.prompt_n >= 0) {
        last["timings"] = timings.to_json();
    }
    if (is_progress) {
        last["prompt_progress"] = { { "total", progress.total }, { "cache", progress.cache },
                                    { "processed", progress.processed }, { "time_ms", progress.time_ms } };
    }
    return chunks;
}
