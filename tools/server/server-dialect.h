#pragma once

// One row per response dialect (native, Completions, chat, Responses, transcription, embeddings,
// Anthropic Messages): everything the routes, results and streams decide by the API a request came
// through. The table is constant; safe from any thread.

#include "server-http.h"
#include "server-task.h"

#include <string>

struct server_dialect {
    task_response_type type;
    const char *       name;
    server_error_shape error_shape;
    const char *       cmpl_id_prefix;     // the id of a completion: prefix + random_string()
    bool               reads_chat_message; // output parsed as a chat message, not sent as raw text
    bool               merges_choices;     // several choices of one prompt answer as one body
    // a streamed reply opens with its first chunk (a created event); progress chunks too
    bool               first_chunk_opens;
    bool               progress_opens;
    std::string (*sse_frame)(const json & events);
    const char *       sse_end;            // the text after the last event
    bool               sse_error_event;    // an error inside a stream is an "error" event, not data
    json (server_task_result_cmpl_final::*final_body)();
    json (server_task_result_cmpl_final::*final_stream_body)();
    json (server_task_result_cmpl_partial::*partial_body)();
    // token counting: the body as a chat request; null where the dialect counts no tokens
    json (*count_as_chat)(const json & body);
    bool               count_names_object; // the count answer carries "object"
    // embeddings in the OpenAI form: one pooled vector per input in a list body (pooling "none" refused)
    bool               embd_oai;
};

// The row of a response type; an unknown value aborts (a broken invariant, not input).
const server_dialect & server_dialect_of(task_response_type type);
