#include "server-routes.h"

#include <ctime>

server_res_generator::server_res_generator(server_queue & queue_tasks, server_response & queue_results,
                                           int sleep_idle_seconds, bool bypass_sleep) :
    rd(queue_tasks, queue_results, 1) {
    if (!bypass_sleep && sleep_idle_seconds >= 0) {
        queue_tasks.wait_until_no_sleep();
    }
}

std::unique_ptr<server_res_generator> server_routes::create_response(bool bypass_sleep) {
    return std::make_unique<server_res_generator>(ctx_server.queue_tasks(), ctx_server.queue_results(),
                                                  params.sleep_idle_seconds, bypass_sleep);
}

json server_routes::get_model_info() const {
    return json{
        { "id", meta->model_name },
        { "aliases", meta->aliases },
        { "tags", meta->tags },
        { "object", "model" },
        { "created", (int64_t) std::time(nullptr) },
        { "owned_by", "vombakit" },
        { "meta",
          {
              { "vocab_type", (uint32_t) meta->vocab_type },
              { "n_vocab", meta->n_vocab },
              { "n_ctx", meta->slot_n_ctx },
              { "n_ctx_train", meta->n_ctx_train },
              { "n_embd", meta->n_embd },
              { "n_params", meta->n_params },
              { "size", meta->model_size },
              { "ftype", meta->model_ftype },
          } },
    };
}

server_routes::server_routes(const common_params & params, server_context & ctx_server) :
    params(params), ctx_server(ctx_server) {
    get_health = [this](const server_http_req &) -> server_http_res_ptr {
        auto res  = create_response(true);
        res->data = safe_json_to_str(json{ { "status", "ok" } });
        return res;
    };

    get_models = [this](const server_http_req &) -> server_http_res_ptr {
        auto res = create_response(true);
        json caps = meta->has_mtmd ? json::array({ "completion", "multimodal" }) : json::array({ "completion" });
        json body = {
            { "models", json::array({ {
                            { "name", meta->model_name },
                            { "model", meta->model_name },
                            { "modified_at", "" },
                            { "size", "" },
                            { "digest", "" },
                            { "type", "model" },
                            { "description", "" },
                            { "tags", json::array({ "" }) },
                            { "capabilities", caps },
                            { "parameters", "" },
                            { "details",
                              {
                                  { "parent_model", "" },
                                  { "format", "vorf" },
                                  { "family", "" },
                                  { "families", json::array({ "" }) },
                                  { "parameter_size", "" },
                                  { "quantization_level", "" },
                              } },
                        } }) },
            { "object", "list" },
            { "data", json::array({ get_model_info() }) },
        };
        res->data = safe_json_to_str(body);
        return res;
    };
}
