// The Responses, Anthropic Messages and transcription routes, which take the chat road, and the
// token-count, chat control and template routes beside it.

#include "server-chat.h"
#include "server-convert.h"
#include "server-dialect.h"
#include "server-routes.h"
#include "server-schema.h"

#include "log.h"

// Accepts several API styles and brings each to one chat-completions body. That body is rendered
// through the chat template and handed to the shared completion handler together with a response
// type, which selects the shape of the answer. Token counting takes the same path but stops at the
// rendered prompt and measures it. The control route instead posts a task to the loop and waits
// for its result. The stream functions at the end look up the dialect of a response type to frame
// results, the end marker and errors.
#define SRV_DBG(fmt, ...) LOG_DBG("srv  %12.*s: " fmt, 12, __func__, __VA_ARGS__)

namespace {

void log_converted(const char * from, const json & body) {
    SRV_DBG("Request converted: %s -> OpenAI Chat Completions\n", from);
    SRV_DBG("converted request: %s\n", safe_json_to_str(body).c_str());
}

} // namespace

// Fills files with the media found while parsing, so callers must run this before they pass files
// on. The result holds the rendered text under "prompt", which the template and counting routes
// read.
json server_routes::render_chat(json & body, server_media_files & files) const {
    return oaicompat_chat_params_parse(body, *meta->chat_params, files);
}

server_http_res_ptr server_routes::post_responses_oai(const server_http_req & req) {
    auto res  = create_response();
    json body = server_chat_convert_responses_to_chatcmpl(server_parse_body(req.body));
    log_converted("OpenAI Responses", body);
    server_media_files files;
    // Rendering stays a statement of its own: as an argument of the next call, its order relative
    // to the other arguments would not be fixed.
    const json         data = render_chat(body, files);
    return handle_completions_impl(std::move(res), data, TASK_RESPONSE_TYPE_OAI_RESP, req, files);
}

server_http_res_ptr server_routes::post_anthropic_messages(const server_http_req & req) {
    auto       res = create_response();
    const json in  = server_parse_body(req.body);
    // counting tokens needs no limit; a message does
    if (!in.is_object() || !in.contains("max_tokens")) {
        throw std::invalid_argument("'max_tokens' is required");
    }
    // The type test comes first, so the number is not read from a string. 0, -5 and 100.0 are
    // refused, while 1 passes; comparing as double keeps very large integers positive.
    if (!in.at("max_tokens").is_number_integer() || in.at("max_tokens").get<double>() < 1) {
        throw std::invalid_argument("'max_tokens' must be a positive integer, got " + in.at("max_tokens").dump());
    }
    json body = server_chat_convert_anthropic_to_oai(in);
    log_converted("Anthropic", body);
    server_media_files files;
    const json         data = render_chat(body, files);
    return handle_completions_impl(std::move(res), data, TASK_RESPONSE_TYPE_ANTHROPIC, req, files);
}

server_http_res_ptr server_routes::post_transcriptions_oai(const server_http_req & req) {
    auto res = create_response();
    // Tested before the body is parsed, so a model without audio gives this answer whatever the
    // request holds.
    if (!meta->has_mtmd || !meta->chat_params->allow_audio) {
        server_set_error(*res, format_error_response("The current model does not support audio input.", ERROR_TYPE_NOT_SUPPORTED));
        return res;
    }
    server_media_files files;
    json body = convert_transcriptions_to_chatcmpl(server_parse_body(req.body), meta->chat_params->tmpls.get(),
                                                   req.files, files, get_media_marker());
    log_converted("OpenAI Transcriptions", body);
    // the audio would go to the multimodal core, which this build does not have
    throw std::invalid_argument("media input needs a multimodal projector, which this build does not load");
}

// The three counting routes differ in their response type alone, which picks the conversion and
// the form of the answer.
server_http_res_ptr server_routes::post_chat_input_tokens(const server_http_req & req) {
    return handle_count_tokens(req, TASK_RESPONSE_TYPE_OAI_CHAT);
}
server_http_res_ptr server_routes::post_responses_input_tokens(const server_http_req & req) {
    return handle_count_tokens(req, TASK_RESPONSE_TYPE_OAI_RESP);
}
server_http_res_ptr server_routes::post_anthropic_count_tokens(const server_http_req & req) {
    return handle_count_tokens(req, TASK_RESPONSE_TYPE_ANTHROPIC);
}

server_http_res_ptr server_routes::post_chat_control(const server_http_req & req) {
    auto              res    = create_response();
    const json        body   = server_parse_body(req.body);
    const std::string id     = json_value(body, "id", std::string());
    const std::string action = json_value(body, "action", std::string());
    if (id.empty()) {
        server_set_error(*res, format_error_response("missing completion id", ERROR_TYPE_INVALID_REQUEST));
        return res;
    }
    // This is the one action accepted; anything else, including a missing action, is refused
    // before a task is created.
    if (action != "reasoning_end") {
        server_set_error(*res, format_error_response("unknown control action", ERROR_TYPE_INVALID_REQUEST));
        return res;
    }
    server_task task(SERVER_TASK_TYPE_CONTROL);
    // Two ids are in play: task.id belongs to this control request and brings its result back,
    // while control_cmpl_id names the completion to act on.
    task.id                     = ctx_server.queue_tasks().get_new_id();
    task.params.control_cmpl_id = id;
    task.params.control_action  = action;
    res->rd.post_task(std::move(task));
    server_task_result_ptr r = res->rd.next(req.should_stop);
    // No result means the wait was ended by should_stop, so the response goes back without a body.
    if (r == nullptr) {
        return res;
    }
    if (r->is_error()) {
        server_set_error(*res, r->to_json());
        return res;
    }
    res->data = safe_json_to_str(r->to_json());
    return res;
}

server_http_res_ptr server_routes::post_apply_template(const server_http_req & req) {
    auto res  = create_response();
    json body = server_parse_body(req.body);
    server_media_files files; // the prompt keeps the media markers; the files are not needed here
    res->data = safe_json_to_str(json{ { "prompt", render_chat(body, files).at("prompt") } });
    return res;
}

server_http_res_ptr server_routes::handle_count_tokens(const server_http_req & req, task_response_type res_type) {
    auto res  = create_response();
    json body = server_parse_body(req.body);
    const server_dialect & d = server_dialect_of(res_type);
    // A null function pointer marks a dialect that cannot count tokens, and it must be tested
    // before the call below.
    if (d.count_as_chat == nullptr) {
        server_set_error(*res, format_error_response("invalid res_type", ERROR_TYPE_INVALID_REQUEST));
        return res;
    }
    json               chat = d.count_as_chat(body);
    server_media_files files;
    // Rendering also fills files, and the count that follows depends on whether any were found.
    // The template's own text is part of the prompt, so the figure is higher than for the message
    // text alone.
    const json         prompt = render_chat(chat, files).at("prompt");
    // media count as the embeddings they decode into
    const size_t n = !files.empty() && ctx_server.get_mtmd() != nullptr && prompt.is_string()
                         ? server_tokenize_mtmd(ctx_server.get_mtmd(), prompt.get<std::string>(), files).size()
                         : tokenize_mixed(ctx_server.get_vocab(), prompt, true, true).size();
    json         result = { { "input_tokens", n } };
    // Some dialects want the kind of object named in the answer; for the others the token count is
    // the whole body.
    if (d.count_names_object) {
        result["object"] = "response.input_tokens";
    }
    res->data = safe_json_to_str(result);
    return res;
}

std::string server_stream_frame(task_response_type res_type, const json & result) {
    return server_dialect_of(res_type).sse_frame(result);
}

std::string server_stream_end(task_response_type res_type) {
    return server_dialect_of(res_type).sse_end;
}

std::string server_stream_error(task_response_type res_type, const json & err) {
    const server_dialect & d = server_dialect_of(res_type);
    // Framing and body are chosen separately: the flag decides between a named "error" event and a
    // plain frame, while error_shape decides how the error itself is laid out.
    if (d.sse_error_event) {
        return format_anthropic_sse(json{ { "event", "error" }, { "data", server_error_body(err, d.error_shape) } });
    }
    return format_oai_sse(server_error_body(err, d.error_shape));
}
