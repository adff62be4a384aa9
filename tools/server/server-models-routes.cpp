// The router's routes: its own answers (properties, the model list and its management, model events)
// and the routes forwarded to the child that serves the named model or owns the conversation.
#include "server-models.h"

#include "server-common.h"
#include "server-errors.h"
#include "server-routes.h"
#include "server-schema.h"
#include "server-stream.h"

#include "log.h"

#include <httplib.h>

#include <ctime>

#define SRV_INF(fmt, ...) LOG_INF("srv  %12.*s: " fmt, 12, __func__, __VA_ARGS__)
#define SRV_WRN(fmt, ...) LOG_WRN("srv  %12.*s: " fmt, 12, __func__, __VA_ARGS__)
#define SRV_ERR(fmt, ...) LOG_ERR("srv  %12.*s: " fmt, 12, __func__, __VA_ARGS__)
#define SRV_DBG(fmt, ...) LOG_DBG("srv  %12.*s: " fmt, 12, __func__, __VA_ARGS__)

namespace {

std::atomic<int32_t> g_sse_client_id{ 0 };

std::string model_name_of(const json & body) {
    if (!body.is_object() || !body.contains("model") || body.at("model").is_null()) {
        return "";
    }
    if (!body.at("model").is_string()) {
        SRV_WRN("Wrong type supplied for parameter '%s'. Expected '%s', using default value: %s\n", "model", "string",
                "");
        return "";
    }
    return body.at("model").get<std::string>();
}

server_http_res_ptr json_res(const json & body, int status = 200) {
    auto res    = std::make_unique<server_http_res>();
    res->status = status;
    res->data   = safe_json_to_str(body);
    return res;
}

bool is_autoload(const common_params & params, const server_http_req & req) {
    const std::string v = req.get_param("autoload");
    if (v.empty()) {
        return params.models_autoload;
    }
    return v == "true" || v == "1";
}

// The record's own name in name; false with the error in res.
bool router_validate_model(std::string & name, server_models & models, bool autoload, server_http_res_ptr & res) {
    if (name.empty()) {
        res = server_error_res("model name is missing from the request", ERROR_TYPE_INVALID_REQUEST);
        return false;
    }
    const auto meta = models.get_meta(name);
    if (!meta) {
        res = server_error_res(common_string_format("model '%s' not found", name.c_str()), ERROR_TYPE_INVALID_REQUEST);
        return false;
    }
    name = meta->name;
    if (autoload || server_model_status_is_running(meta->status)) {
        return true;
    }
    res = server_error_res("model is not loaded", ERROR_TYPE_INVALID_REQUEST);
    return false;
}

std::optional<server_model_meta> resolve_child_for_conv(server_models & models, const std::string & conv_id) {
    const auto model = models.conv_tracker.lookup(conv_id);
    if (!model) {
        return std::nullopt;
    }
    auto meta = models.get_meta(*model);
    if (!meta || meta->status != SERVER_MODEL_STATUS_LOADED) {
        return std::nullopt;
    }
    return meta;
}

httplib::Client child_client(int port) {
    httplib::Client cli("127.0.0.1", port);
    cli.set_connection_timeout(0, 250000);
    cli.set_read_timeout(0, 250000);
    cli.set_write_timeout(0, 250000);
    return cli;
}

httplib::Headers child_headers(const server_models & models) {
    httplib::Headers h;
    const std::string auth = models.child_auth_header();
    if (!auth.empty()) {
        h.emplace("Authorization", auth);
    }
    return h;
}

// One subscriber of the model events.
struct sse_client {
    server_response & queue;
    int32_t           id;

    sse_client(server_response & q) : queue(q), id(g_sse_client_id.fetch_add(1)) {
        SRV_DBG("new SSE client connected, assigned client_id=%d\n", id);
        queue.add_waiting_task_id(id);
    }
    ~sse_client() {
        SRV_DBG("SSE client disconnected, removing client_id=%d\n", id);
        queue.remove_waiting_task_id(id);
    }

    server_task_result_ptr next(const std::function<bool()> & should_stop) {
        for (;;) {
            server_task_result_ptr r = queue.recv_with_timeout({ id }, 1);
            if (r) {
                SRV_DBG("recv result for client_id=%d: %s\n", id, safe_json_to_str(r->to_json()).c_str());
                return r;
            }
            if (should_stop()) {
                return nullptr;
            }
        }
    }
};

} // namespace

server_models_routes::server_models_routes(const common_params & p, int argc, char ** argv) :
    params(p), models(p, argc, argv) {
    if (!params.ui_config.empty()) {
        try {
            ui_settings = json::parse(params.ui_config);
        } catch (const std::exception & e) {
            LOG_ERR("%s: failed to parse UI config: %s\n", "server_models_routes", e.what());
            throw;
        }
    }
    if (!common_subproc::is_supported()) {
        throw std::runtime_error("subprocess is not enabled on this build");
    }
}

std::vector<server_route> server_models_routes::route_table() {
    auto h = [this](server_http_res_ptr (server_models_routes::*fn)(const server_http_req &)) -> server_http_handler {
        return [this, fn](const server_http_req & req) { return (this->*fn)(req); };
    };
    const server_http_handler health = [](const server_http_req &) { return json_res({ { "status", "ok" } }); };
    std::vector<server_route> t = {
        { "GET",    "/health",            health },
        { "GET",    "/v1/health",         health },
        { "GET",    "/props",             h(&server_models_routes::get_router_props) },
        { "GET",    "/models",            h(&server_models_routes::get_router_models) },
        { "GET",    "/v1/models",         h(&server_models_routes::get_router_models) },
        { "POST",   "/models/load",       h(&server_models_routes::post_router_models_load) },
        { "POST",   "/models/unload",     h(&server_models_routes::post_router_models_unload) },
        { "GET",    "/models/sse",        h(&server_models_routes::get_router_models_sse) },
        { "POST",   "/models",            h(&server_models_routes::post_router_models) },
        { "DELETE", "/models",            h(&server_models_routes::delete_router_models) },
        { "GET",    "/v1/stream",         h(&server_models_routes::get_router_stream) },
        { "POST",   "/v1/streams/lookup", h(&server_models_routes::post_router_streams_lookup) },
        { "DELETE", "/v1/stream",         h(&server_models_routes::delete_router_stream) },
    };
    for (const char * path : { "/metrics", "/slots", "/lora-adapters" }) {
        t.push_back({ "GET", path, h(&server_models_routes::proxy_get) });
    }
    const server_error_shape anthropic = SERVER_ERROR_SHAPE_ANTHROPIC;
    for (const char * path :
         { "/props", "/completion", "/completions", "/v1/completions", "/chat/completions", "/v1/chat/completions",
           "/chat/completions/input_tokens", "/v1/chat/completions/input_tokens", "/v1/chat/completions/control",
           "/responses", "/v1/responses", "/responses/input_tokens", "/v1/responses/input_tokens",
           "/audio/transcriptions", "/v1/audio/transcriptions", "/v1/messages", "/v1/messages/count_tokens",
           "/infill", "/embedding", "/embeddings", "/v1/embeddings", "/rerank", "/reranking", "/v1/rerank",
           "/v1/reranking", "/tokenize", "/detokenize", "/apply-template", "/lora-adapters", "/slots/:id_slot" }) {
        const bool is_anthropic = std::string(path).rfind("/v1/messages", 0) == 0;
        t.push_back({ "POST", path, h(&server_models_routes::proxy_post),
                      is_anthropic ? anthropic : SERVER_ERROR_SHAPE_OPENAI });
    }
    return t;
}

server_http_res_ptr server_models_routes::get_router_props(const server_http_req & req) {
    if (!req.get_param("model").empty()) {
        return proxy_get(req);
    }
    return json_res({
        { "role", "router" },
        { "max_instances", params.models_max },
        { "models_autoload", params.models_autoload },
        { "model_alias", "vomba-server" },
        { "model_path", "none" },
        { "default_generation_settings", { { "params", nullptr }, { "n_ctx", 0 } } },
        { "ui_settings", ui_settings },
        { "build_info", vomba_build_info() },
        { "cors_proxy_enabled", params.cors_proxy_enabled },
    });
}

server_http_res_ptr server_models_routes::get_router_models(const server_http_req & req) {
    if (!req.get_param("reload").empty()) {
        models.load_models();
    }
    const int64_t now  = (int64_t) std::time(nullptr);
    json          data = json::array();
    for (const server_model_meta & m : models.get_all_meta()) {
        json status = { { "value", server_model_status_str(m.status) }, { "args", json::array() } };
        for (size_t i = 0; i < m.args.size(); ++i) {
            const bool secret = i > 0 && (m.args[i - 1] == "-hft" || m.args[i - 1] == "--hf-token");
            status["args"].push_back(secret ? std::string("********") : m.args[i]);
        }
        if (!m.preset.name.empty()) {
            common_preset p = m.preset;
            server_models_unset_reserved_args(p, false);
            for (const char * env : { "VOMBA_ARG_HOST", "VOMBA_ARG_PORT", "VOMBA_ARG_ALIAS", "VOMBA_ARG_TAGS" }) {
                p.unset_option(env);
            }
            for (auto & [opt, v] : p.options) {
                if (!opt.args.empty() && std::string(opt.args.back()) == "--hf-token") {
                    v = "********";
                }
            }
            status["preset"] = p.to_ini();
        }
        if (m.status == SERVER_MODEL_STATUS_UNLOADED && m.exit_code != 0) {
            status["exit_code"] = m.exit_code;
            status["failed"]    = true;
        }
        json in_mod = json::array({ "text" });
        if (m.vision) {
            in_mod.push_back("image");
        }
        if (m.audio) {
            in_mod.push_back("audio");
        }
        const char * source = m.source == SERVER_MODEL_SOURCE_PRESET     ? "preset" :
                              m.source == SERVER_MODEL_SOURCE_MODELS_DIR ? "models_dir" :
                              m.source == SERVER_MODEL_SOURCE_CACHE      ? "cache" : "unknown";
        json entry = {
            { "id", m.name },
            { "aliases", m.aliases },
            { "tags", m.tags },
            { "object", "model" },
            { "owned_by", "vombakit" },
            { "created", now },
            { "status", status },
            { "architecture", { { "input_modalities", in_mod }, { "output_modalities", json::array({ "text" }) } } },
            { "source", source },
            { "can_remove", m.source == SERVER_MODEL_SOURCE_CACHE },
        };
        if (server_model_status_is_running(m.status) && m.info.is_object()) {
            for (const auto & [k, v] : m.info.items()) {
                if (!entry.contains(k)) {
                    entry[k] = v;
                }
            }
        }
        data.push_back(entry);
    }
    return json_res({ { "data", data }, { "object", "list" } });
}

server_http_res_ptr server_models_routes::post_router_models_load(const server_http_req & req) {
    const json        body = server_parse_body(req.body);
    const std::string name = model_name_of(body);
    const auto        meta = models.get_meta(name);
    if (!meta) {
        return server_error_res("model is not found", ERROR_TYPE_NOT_FOUND);
    }
    if (server_model_status_is_running(meta->status)) {
        return server_error_res("model is already running", ERROR_TYPE_INVALID_REQUEST);
    }
    models.load(meta->name);
    return json_res({ { "success", true } });
}

server_http_res_ptr server_models_routes::post_router_models_unload(const server_http_req & req) {
    const json        body = server_parse_body(req.body);
    const std::string name = model_name_of(body);
    const auto        meta = models.get_meta(name);
    if (!meta) {
        return server_error_res("model is not found", ERROR_TYPE_INVALID_REQUEST);
    }
    if (meta->status == SERVER_MODEL_STATUS_DOWNLOADING || server_model_status_is_running(meta->status)) {
        models.unload(meta->name);
        return json_res({ { "success", true } });
    }
    return server_error_res("model is not running", ERROR_TYPE_INVALID_REQUEST);
}

server_http_res_ptr server_models_routes::post_router_models(const server_http_req & req) {
    const json        body = server_parse_body(req.body);
    const std::string name = model_name_of(body);
    if (name.empty()) {
        throw std::invalid_argument("model must be a non-empty string");
    }
    try {
        common_params check;
        check.model.hf_repo = name;
        check.hf_token      = params.hf_token;
        (void) common_models_handler_init(check, VOMBA_EXAMPLE_SERVER);
    } catch (...) {
        SRV_ERR("unknown error while validating model '%s'\n", name.c_str());
        throw;
    }
    if (models.has_model(name)) {
        throw std::invalid_argument("model '" + name + "' already exists");
    }
    SRV_INF("starting download for model '%s'\n", name.c_str());
    server_models::load_options opts;
    opts.mode = SERVER_CHILD_MODE_DOWNLOAD;
    server_model_meta meta;
    meta.source = SERVER_MODEL_SOURCE_CACHE;
    meta.name   = name;
    opts.meta   = meta;
    models.load(name, opts);
    return json_res({ { "success", true } });
}

server_http_res_ptr server_models_routes::delete_router_models(const server_http_req & req) {
    const std::string name = req.get_param("model");
    if (name.empty()) {
        throw std::invalid_argument("model must be a non-empty string");
    }
    models.remove(name);
    return json_res({ { "success", true } });
}

server_http_res_ptr server_models_routes::get_router_models_sse(const server_http_req & req) {
    auto res          = std::make_unique<server_http_res>();
    res->content_type = "text/event-stream";
    auto client       = std::make_shared<sse_client>(models.sse_queue);
    const std::function<bool()> & req_stop = req.should_stop;
    std::function<bool()> stop = [this, req_stop] { return stopping.load() || req_stop(); };
    res->next = [client, stop](std::string & out) {
        server_task_result_ptr r = client->next(stop);
        if (!r) {
            return false;
        }
        out = "data: " + safe_json_to_str(r->to_json()) + "\n\n";
        return true;
    };
    return res;
}

server_http_res_ptr server_models_routes::proxy_get(const server_http_req & req) {
    std::string         name     = req.get_param("model");
    const bool          autoload = is_autoload(params, req);
    server_http_res_ptr err;
    if (!router_validate_model(name, models, autoload, err)) {
        return err;
    }
    if (autoload) {
        models.ensure_model_ready(name, params.timeout_read);
    }
    return models.proxy_request(req, "GET", name, false, false);
}

server_http_res_ptr server_models_routes::proxy_post(const server_http_req & req) {
    const json          body     = server_parse_body(req.body);
    std::string         name     = model_name_of(body);
    const bool          autoload = is_autoload(params, req);
    server_http_res_ptr err;
    if (!router_validate_model(name, models, autoload, err)) {
        return err;
    }
    const std::string conv_id = server_stream_conv_id_from_headers(req.headers);
    const int64_t     gen     = models.conv_tracker.remember(conv_id, name);
    bool              waited  = false;
    if (autoload) {
        waited = models.ensure_model_ready(name, params.timeout_read);
    }
    if (gen != 0) {
        if (models.conv_tracker.generation(conv_id) == gen) {
            return models.proxy_request(req, "POST", name, true, waited);
        }
        SRV_INF("request for conv_id=%s cancelled while model name=%s was loading\n", conv_id.c_str(), name.c_str());
        return server_error_res("request cancelled by a stop while the model was loading", ERROR_TYPE_INVALID_REQUEST);
    }
    return models.proxy_request(req, "POST", name, true, false);
}

server_http_res_ptr server_models_routes::get_router_stream(const server_http_req & req) {
    const std::string conv_id = req.get_param("conv_id");
    if (conv_id.empty()) {
        return server_error_res("Missing conversation id in path", ERROR_TYPE_INVALID_REQUEST);
    }
    const auto owner = resolve_child_for_conv(models, conv_id);
    if (owner) {
        std::string       path = "/v1/stream?conv_id=" + server_encode_qs(conv_id);
        const std::string from = req.get_param("from");
        if (!from.empty()) {
            path += "&from=" + from;
        }
        if (params.verbosity >= 4) {
            SRV_INF("proxying stream resume to model %s on port %d, path=%s\n", owner->name.c_str(), owner->port,
                    path.c_str());
        }
        server_http_req fwd{ {}, req.headers, "/v1/stream", path.substr(path.find('?') + 1), req.body, req.files,
                             req.should_stop };
        return models.proxy_request(fwd, "GET", owner->name, false, false);
    }
    const auto model = models.conv_tracker.lookup(conv_id);
    if (model) {
        const auto meta = models.get_meta(*model);
        if (meta && (meta->status == SERVER_MODEL_STATUS_DOWNLOADING || meta->status == SERVER_MODEL_STATUS_DOWNLOADED ||
                     meta->status == SERVER_MODEL_STATUS_LOADING)) {
            return server_error_res("Stream owner model is loading, retry later", ERROR_TYPE_UNAVAILABLE);
        }
    }
    return server_error_res("Stream not found or expired", ERROR_TYPE_NOT_FOUND);
}

server_http_res_ptr server_models_routes::post_router_streams_lookup(const server_http_req & req) {
    json result = json::array();
    const json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("conversation_ids") ||
        !body.at("conversation_ids").is_array()) {
        return json_res(result);
    }
    std::map<int, std::vector<std::string>> groups;
    for (const auto & e : body.at("conversation_ids")) {
        if (!e.is_string() || e.get<std::string>().empty()) {
            continue;
        }
        const auto owner = resolve_child_for_conv(models, e.get<std::string>());
        if (owner) {
            groups[owner->port].push_back(e.get<std::string>());
        }
    }
    for (const auto & [port, ids] : groups) {
        httplib::Client cli = child_client(port);
        const auto      r   = cli.Post("/v1/streams/lookup", child_headers(models),
                                       safe_json_to_str(json{ { "conversation_ids", ids } }), "application/json");
        if (!r || r->status != 200) {
            continue;
        }
        const json arr = json::parse(r->body, nullptr, false);
        if (arr.is_discarded() || !arr.is_array()) {
            continue;
        }
        for (const auto & o : arr) {
            if (o.is_object()) {
                result.push_back(o);
            }
        }
    }
    return json_res(result);
}

server_http_res_ptr server_models_routes::delete_router_stream(const server_http_req & req) {
    const std::string conv_id = req.get_param("conv_id");
    if (conv_id.empty()) {
        return server_error_res("Missing conversation id in path", ERROR_TYPE_INVALID_REQUEST);
    }
    const std::string path  = "/v1/stream?conv_id=" + server_encode_qs(conv_id);
    const auto        owner = resolve_child_for_conv(models, conv_id);
    if (owner) {
        httplib::Client cli = child_client(owner->port);
        (void) cli.Delete(path, child_headers(models));
    } else {
        const auto model = models.conv_tracker.lookup(conv_id);
        if (model) {
            SRV_INF("router stop for conv_id=%s while model name=%s is loading, cancelling the pending request\n",
                    conv_id.c_str(), model->c_str());
        } else {
            SRV_WRN("router stop for unknown conv_id=%s, no owning child in the conv map\n", conv_id.c_str());
        }
    }
    models.conv_tracker.forget(conv_id);
    auto res          = std::make_unique<server_http_res>();
    res->status       = 204;
    res->content_type = "application/json";
    return res;
}
