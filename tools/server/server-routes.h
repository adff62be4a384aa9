#pragma once

// The route handlers of a single-model server. Handlers run on HTTP worker threads: they parse, post
// tasks through a reader and render results; they never touch the engine.

#include "server-context.h"
#include "server-http.h"
#include "server-stream.h"

#include <memory>

// The response of a handler that needs the model: it owns the request's result reader and, unless
// told to bypass it, waits until a sleeping server has loaded its model again.
struct server_res_generator : server_res_spipe {
    server_response_reader rd;

    server_res_generator(server_queue & queue_tasks, server_response & queue_results, int sleep_idle_seconds,
                         bool bypass_sleep = false);
    ~server_res_generator() override;

  private:
    server_queue & queue_tasks;
    bool           holds_sleep = false;
};

struct server_routes {
    const common_params &                params;
    server_context &                     ctx_server;
    std::unique_ptr<server_context_meta> meta;

    server_routes(const common_params & params, server_context & ctx_server);

    json get_model_info() const;

    server_http_handler get_health;
    server_http_handler get_models;
    server_http_handler post_completions;
    server_http_handler post_completions_oai;
    server_http_handler post_chat_completions;
    server_http_handler post_chat_input_tokens;
    server_http_handler post_chat_control;
    server_http_handler post_responses_oai;
    server_http_handler post_responses_input_tokens;
    server_http_handler post_transcriptions_oai;
    server_http_handler post_anthropic_messages;
    server_http_handler post_anthropic_count_tokens;
    server_http_handler post_apply_template;

    // embeddings, rerank, infill, tokenizer, slots, adapters, metrics and properties
    server_http_handler post_embeddings;
    server_http_handler post_embeddings_oai;
    server_http_handler post_rerank;
    server_http_handler post_infill;
    server_http_handler post_tokenize;
    server_http_handler post_detokenize;
    server_http_handler get_metrics;
    server_http_handler get_props;
    server_http_handler post_props;
    server_http_handler get_slots;
    server_http_handler post_slots;
    server_http_handler get_lora_adapters;
    server_http_handler post_lora_adapters;

  private:
    std::unique_ptr<server_res_generator> create_response(bool bypass_sleep = false);
    server_http_res_ptr handle_completions_impl(std::unique_ptr<server_res_generator> res, const json & data,
                                                task_response_type res_type, const server_http_req & req);

    void                init_endpoint_routes();
    server_http_res_ptr handle_embeddings_impl(const server_http_req & req, task_response_type res_type);
    server_http_res_ptr handle_slots_action(const server_http_req & req, int32_t id_slot, server_task_type type);
    // The Responses, Anthropic, transcription, token-count, control and template handlers.
    void                init_routes_apis();
    // A chat body rendered through the template into a completion body; media is refused on this build.
    json                render_chat(json & body) const;
    server_http_res_ptr handle_count_tokens(const server_http_req & req, task_response_type res_type);
};

// A body that is not JSON, or nests deeper than COMMON_JSON_MAX_DEPTH, is the client's fault:
// std::invalid_argument.
json server_parse_body(const std::string & body);

// Server-sent-event framing of a result's JSON, the stream's last chunk, and an error inside a stream.
std::string server_stream_frame(task_response_type res_type, const json & result);
std::string server_stream_end(task_response_type res_type);
std::string server_stream_error(task_response_type res_type, const json & err);
