#pragma once

// The route handlers of a single-model server. Handlers run on HTTP worker threads: they parse, post
// tasks through a reader and render results; they never touch the engine.

#include "server-chat.h"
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

    server_http_res_ptr get_health(const server_http_req & req);
    server_http_res_ptr get_models(const server_http_req & req);
    server_http_res_ptr post_completions(const server_http_req & req);
    server_http_res_ptr post_completions_oai(const server_http_req & req);
    server_http_res_ptr post_chat_completions(const server_http_req & req);
    server_http_res_ptr post_chat_input_tokens(const server_http_req & req);
    server_http_res_ptr post_chat_control(const server_http_req & req);
    server_http_res_ptr post_responses_oai(const server_http_req & req);
    server_http_res_ptr post_responses_input_tokens(const server_http_req & req);
    server_http_res_ptr post_transcriptions_oai(const server_http_req & req);
    server_http_res_ptr post_anthropic_messages(const server_http_req & req);
    server_http_res_ptr post_anthropic_count_tokens(const server_http_req & req);
    server_http_res_ptr post_apply_template(const server_http_req & req);

    // embeddings, rerank, infill, tokenizer, slots, adapters, metrics and properties
    server_http_res_ptr post_embeddings(const server_http_req & req);
    server_http_res_ptr post_embeddings_oai(const server_http_req & req);
    server_http_res_ptr post_rerank(const server_http_req & req);
    server_http_res_ptr post_infill(const server_http_req & req);
    server_http_res_ptr post_tokenize(const server_http_req & req);
    server_http_res_ptr post_detokenize(const server_http_req & req);
    server_http_res_ptr get_metrics(const server_http_req & req);
    server_http_res_ptr get_props(const server_http_req & req);
    server_http_res_ptr post_props(const server_http_req & req);
    server_http_res_ptr get_slots(const server_http_req & req);
    server_http_res_ptr post_slots(const server_http_req & req);
    server_http_res_ptr get_lora_adapters(const server_http_req & req);
    server_http_res_ptr post_lora_adapters(const server_http_req & req);

  private:
    std::unique_ptr<server_res_generator> create_response(bool bypass_sleep = false);
    // files: the media items of a rendered chat, in marker order (empty for the native routes, whose
    // media come inside the prompt)
    server_http_res_ptr handle_completions_impl(std::unique_ptr<server_res_generator> res, const json & data,
                                                task_response_type res_type, const server_http_req & req,
                                                const server_media_files & files = {});

    server_http_res_ptr handle_embeddings_impl(const server_http_req & req, task_response_type res_type);
    server_http_res_ptr handle_slots_action(const server_http_req & req, int32_t id_slot, server_task_type type);
    // A chat body rendered through the template into a completion body; its media items go to files (the
    // prompt holds their markers).
    json                render_chat(json & body, server_media_files & files) const;
    server_http_res_ptr handle_count_tokens(const server_http_req & req, task_response_type res_type);
};

// The OpenAI APIs key logit_bias by token id: a key that is not an id of the vocabulary is the client's
// fault (std::invalid_argument). The native API keeps its text keys and ignores ids outside.
void server_check_logit_bias_ids(const json & body, const vomba_vocab * vocab);

// A body that is not JSON, or nests deeper than COMMON_JSON_MAX_DEPTH, is the client's fault:
// std::invalid_argument.
json server_parse_body(const std::string & body);

// Server-sent-event framing of a result's JSON, the stream's last chunk, and an error inside a stream.
std::string server_stream_frame(task_response_type res_type, const json & result);
std::string server_stream_end(task_response_type res_type);
std::string server_stream_error(task_response_type res_type, const json & err);
