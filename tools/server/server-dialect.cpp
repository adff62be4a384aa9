/*
 * Keeps one constant table of how to answer in each API form, and hands out a row by its response
 * type. Besides flags and strings, a row holds two kinds of pointer: plain functions, which frame
 * stream events or turn a body into a chat request, and member functions of the final and partial
 * results, which must be applied to a result object. A row is static and constant, so a returned
 * reference stays valid for the life of the program and can be read without a lock.
 */
#include "server-dialect.h"

#include "server-convert.h"

#include "zarn.h"

namespace {

// Chat bodies already have the form that token counting wants, so this converter returns a plain
// copy. It gives the chat row a non-null count_as_chat, since null there means that the dialect
// counts no tokens.
json chat_as_is(const json & body) {
    return body;
}

using final_t   = server_task_result_cmpl_final;
using partial_t = server_task_result_cmpl_partial;

// Designators must stand in the order of the struct's fields. A field left out would silently
// become zero, false or null, so each row spells out all of them. final_body and final_stream_body
// hold the same method where one rendering serves both cases, as in native, completions and
// transcription; chat, responses and anthropic have two. The embeddings row has null in all three
// body pointers, so it must not be used to render a completion. An empty sse_end means that no
// closing text follows the last event.
const server_dialect k_dialects[] = {
    {
        .type               = TASK_RESPONSE_TYPE_NONE,
        .name               = "native",
        .error_shape        = SERVER_ERROR_SHAPE_OPENAI,
        .cmpl_id_prefix     = "chatcmpl-",
        .reads_chat_message = false,
        .merges_choices     = false,
        .first_chunk_opens  = false,
        .progress_opens     = false,
        .sse_frame          = format_oai_sse,
        .sse_end            = "",
        .sse_error_event    = false,
        .final_body         = &final_t::to_json_non_oaicompat,
        .final_stream_body  = &final_t::to_json_non_oaicompat,
        .partial_body       = &partial_t::to_json_non_oaicompat,
        .count_as_chat      = nullptr,
        .count_names_object = false,
        .embd_oai           = false,
    },
    {
        .type               = TASK_RESPONSE_TYPE_OAI_CHAT,
        .name               = "chat",
        .error_shape        = SERVER_ERROR_SHAPE_OPENAI,
        .cmpl_id_prefix     = "chatcmpl-",
        .reads_chat_message = true,
        .merges_choices     = true,
        .first_chunk_opens  = false,
        .progress_opens     = false,
        .sse_frame          = format_oai_sse,
        .sse_end            = "data: [DONE]\n\n",
        .sse_error_event    = false,
        .final_body         = &final_t::to_json_oaicompat_chat,
        .final_stream_body  = &final_t::to_json_oaicompat_chat_stream,
        .partial_body       = &partial_t::to_json_oaicompat_chat,
        .count_as_chat      = chat_as_is,
        .count_names_object = true,
        .embd_oai           = false,
    },
    {
        .type               = TASK_RESPONSE_TYPE_OAI_CMPL,
        .name               = "completions",
        .error_shape        = SERVER_ERROR_SHAPE_OPENAI,
        .cmpl_id_prefix     = "chatcmpl-",
        .reads_chat_message = false,
        .merges_choices     = true,
        .first_chunk_opens  = false,
        .progress_opens     = false,
        .sse_frame          = format_oai_sse,
        .sse_end            = "data: [DONE]\n\n",
        .sse_error_event    = false,
        .final_body         = &final_t::to_json_oaicompat,
        .final_stream_body  = &final_t::to_json_oaicompat,
        .partial_body       = &partial_t::to_json_oaicompat,
        .count_as_chat      = nullptr,
        .count_names_object = false,
        .embd_oai           = false,
    },
    {
        .type               = TASK_RESPONSE_TYPE_OAI_RESP,
        .name               = "responses",
        .error_shape        = SERVER_ERROR_SHAPE_OPENAI,
        .cmpl_id_prefix     = "chatcmpl-",
        .reads_chat_message = true,
        .merges_choices     = false,
        .first_chunk_opens  = true,
        .progress_opens     = true,
        .sse_frame          = format_oai_resp_sse,
        .sse_end            = "",
        .sse_error_event    = false,
        .final_body         = &final_t::to_json_oaicompat_resp,
        .final_stream_body  = &final_t::to_json_oaicompat_resp_stream,
        .partial_body       = &partial_t::to_json_oaicompat_resp,
        .count_as_chat      = server_chat_convert_responses_to_chatcmpl,
        .count_names_object = true,
        .embd_oai           = false,
    },
    {
        .type               = TASK_RESPONSE_TYPE_OAI_ASR,
        .name               = "transcription",
        .error_shape        = SERVER_ERROR_SHAPE_OPENAI,
        .cmpl_id_prefix     = "chatcmpl-",
        .reads_chat_message = true,
        .merges_choices     = false,
        .first_chunk_opens  = false,
        .progress_opens     = false,
        .sse_frame          = format_oai_sse,
        .sse_end            = "data: [DONE]\n\n",
        .sse_error_event    = false,
        .final_body         = &final_t::to_json_oaicompat_asr,
        .final_stream_body  = &final_t::to_json_oaicompat_asr,
        .partial_body       = &partial_t::to_json_oaicompat_asr,
        .count_as_chat      = nullptr,
        .count_names_object = false,
        .embd_oai           = false,
    },
    {
        .type               = TASK_RESPONSE_TYPE_OAI_EMBD,
        .name               = "embeddings",
        .error_shape        = SERVER_ERROR_SHAPE_OPENAI,
        .cmpl_id_prefix     = "chatcmpl-",
        .reads_chat_message = true,
        .merges_choices     = false,
        .first_chunk_opens  = false,
        .progress_opens     = false,
        .sse_frame          = format_oai_sse,
        .sse_end            = "data: [DONE]\n\n",
        .sse_error_event    = false,
        .final_body         = nullptr,
        .final_stream_body  = nullptr,
        .partial_body       = nullptr,
        .count_as_chat      = nullptr,
        .count_names_object = false,
        .embd_oai           = true,
    },
    {
        .type               = TASK_RESPONSE_TYPE_ANTHROPIC,
        .name               = "anthropic",
        .error_shape        = SERVER_ERROR_SHAPE_ANTHROPIC,
        .cmpl_id_prefix     = "msg_",
        .reads_chat_message = true,
        .merges_choices     = false,
        .first_chunk_opens  = true,
        .progress_opens     = false,
        .sse_frame          = format_anthropic_sse,
        .sse_end            = "",
        .sse_error_event    = true,
        .final_body         = &final_t::to_json_anthropic,
        .final_stream_body  = &final_t::to_json_anthropic_stream,
        .partial_body       = &partial_t::to_json_anthropic,
        .count_as_chat      = server_chat_convert_anthropic_to_oai,
        .count_names_object = false,
        .embd_oai           = false,
    },
};

} // namespace

// Linear search in which the first match wins, so a second row of the same type would not be
// reached. A new task_response_type needs its row in the table before a lookup asks for it. For
// example, TASK_RESPONSE_TYPE_ANTHROPIC passes six rows and returns the seventh, with the "msg_"
// prefix and the Anthropic error shape.
const server_dialect & server_dialect_of(task_response_type type) {
    for (const server_dialect & d : k_dialects) {
        if (d.type == type) {
            return d;
        }
    }
    // Reached only when no row matched. The abort does not return, which is why no value follows
    // it.
    ZARN_ABORT("unknown task_response_type %d", (int) type);
}
