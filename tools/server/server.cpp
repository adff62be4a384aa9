// vomba-server: process entry, start-up order, route table and orderly shutdown.

#include "server-context.h"
#include "server-dialect.h"
#include "server-http.h"
#include "server-http-proxy.h"
#include "server-models.h"
#include "server-mcp.h"
#include "server-routes.h"

#include "arg.h"
#include "common.h"
#include "download.h"
#include "fit.h"
#include "log.h"

#include <atomic>
#include <condition_variable>
#include <clocale>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <unistd.h>

#define SRV_INF(fmt, ...)  LOG_INF("srv  %12.*s: " fmt, 12, __func__, __VA_ARGS__)
#define SRV_DET(fmt, ...)  LOG_INFV(LOG_LEVEL_DETAIL, "srv  %12.*s: " fmt, 12, __func__, __VA_ARGS__)
#define SRV_WRN(fmt, ...)  LOG_WRN("srv  %12.*s: " fmt, 12, __func__, __VA_ARGS__)
#define SRV_ERR(fmt, ...)  LOG_ERR("srv  %12.*s: " fmt, 12, __func__, __VA_ARGS__)

namespace {

// Installed once the server runs; read by the signal watcher and by vomba_server_terminate.
std::function<void(int)> g_stop_handler;
std::atomic<bool>        g_stop_installed{ false };
std::atomic<bool>        g_stop_requested{ false };

// The signal handler only writes the signal into this pipe; a thread runs the stop action outside
// signal context, so a signal that lands while a thread holds the task queue's lock cannot deadlock.
int g_signal_pipe[2] = { -1, -1 };

void signal_handler(int sig) {
    if (g_stop_requested.exchange(true)) {
        static const char msg[] = "Received second interrupt, terminating immediately.\n";
        ssize_t           n     = write(STDERR_FILENO, msg, sizeof(msg) - 1);
        (void) n;
        _exit(1);
    }
    const unsigned char b = (unsigned char) sig;
    ssize_t             n = write(g_signal_pipe[1], &b, 1);
    (void) n;
}

void install_stop_handler(std::function<void(int)> fn) {
    g_stop_installed.store(false);
    g_stop_handler = std::move(fn);
    g_stop_installed.store(true);
}

// Signals reach the stop handler through this thread; stop_signal_watcher ends it.
std::thread start_signal_watcher() {
    std::thread watcher;
    if (pipe2(g_signal_pipe, O_CLOEXEC) != 0) {
        return watcher;
    }
    watcher = std::thread([] {
        unsigned char b = 0;
        while (read(g_signal_pipe[0], &b, 1) == 1) {
            if (b == 0xFF) {
                break;
            }
            if (g_stop_installed.load()) {
                g_stop_handler((int) b);
            }
        }
    });
    struct sigaction sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sa_handler = signal_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    return watcher;
}

void stop_signal_watcher(std::thread & watcher) {
    if (watcher.joinable()) {
        const unsigned char quit = 0xFF;
        ssize_t             n    = write(g_signal_pipe[1], &quit, 1);
        (void) n;
        watcher.join();
    }
}

// Router mode: the single-model table with the router's handlers in place of its own, and the
// router's own paths added; the rows the router does not take (tools, CORS proxy) stay.
std::vector<server_route> router_route_table(std::vector<server_route> base, std::vector<server_route> router) {
    for (server_route & row : base) {
        for (auto it = router.begin(); it != router.end(); ++it) {
            if (row.path == it->path && std::string(row.method) == it->method) {
                row = std::move(*it);
                router.erase(it);
                break;
            }
        }
    }
    for (server_route & row : router) {
        base.push_back(std::move(row));
    }
    return base;
}

// Runs the router until a stop: every child is stopped before it returns.
int run_router(common_params & params, int argc, char ** argv, server_http_context & ctx_http,
               std::vector<server_route> base_routes) {
    std::unique_ptr<server_models_routes> router;
    try {
        router = std::make_unique<server_models_routes>(params, argc, argv);
    } catch (const std::exception & e) {
        SRV_ERR("failed to initialize router models: %s\n", e.what());
        return 1;
    }
    ctx_http.add_routes(router_route_table(std::move(base_routes), router->route_table()));
    ctx_http.register_gcp_compat();
    if (!ctx_http.start()) {
        SRV_ERR("%s", "exiting due to HTTP server error\n");
        return 1;
    }
    ctx_http.ready.store(true);

    std::mutex              stop_mutex;
    std::condition_variable stop_cv;
    bool                    stop = false;
    install_stop_handler([&](int) {
        router->stopping.store(true);
        std::lock_guard<std::mutex> lock(stop_mutex);
        stop = true;
        stop_cv.notify_all();
    });
    std::thread signal_watcher;
    if (argv != nullptr) {
        signal_watcher = start_signal_watcher();
    }
    SRV_INF("listening on %s\n", ctx_http.listen_address.c_str());
    {
        std::unique_lock<std::mutex> lock(stop_mutex);
        stop_cv.wait(lock, [&] { return stop; });
    }
    SRV_INF("%s: cleaning up before exit...\n", "operator()");
    router->stopping.store(true);
    router->models.unload_all();
    ctx_http.stop();
    if (ctx_http.listener_thread.joinable()) {
        ctx_http.listener_thread.join();
    }
    stop_signal_watcher(signal_watcher);
    g_stop_installed.store(false);
    router.reset();
    return 0;
}

server_http_res_ptr feature_disabled_handler(const server_http_req &) {
    auto res    = std::make_unique<server_http_res>();
    res->status = 403;
    res->data   = server_body_feature_disabled();
    return res;
}

server_http_handler proxy_handler(const common_params & params, const std::string & method) {
    return [&params, method](const server_http_req & req) -> server_http_res_ptr {
        // without keys only a loopback listener keeps other machines from using it as a relay
        if (!server_proxy_allowed(params)) {
            return server_error_res("the proxy needs an API key (--api-key) when the server listens beyond loopback",
                                    ERROR_TYPE_PERMISSION);
        }
        return server_proxy_request(req, method);
    };
}

// The tools read, write and run things on this machine: a listener beyond loopback needs API keys.
server_http_handler tools_handler(const common_params & params, const server_http_handler & inner) {
    return [&params, inner](const server_http_req & req) -> server_http_res_ptr {
        if (!server_proxy_allowed(params)) {
            return server_error_res("the tools need an API key (--api-key) when the server listens beyond loopback",
                                    ERROR_TYPE_PERMISSION);
        }
        return inner(req);
    };
}

// Every route of a single-model server, in registration order. tools is null when no tool is enabled.
std::vector<server_route> server_route_table(server_routes & r, const common_params & params,
                                             const server_tools * tools) {
    auto h = [&r](server_http_res_ptr (server_routes::*fn)(const server_http_req &)) -> server_http_handler {
        return [&r, fn](const server_http_req & req) { return (r.*fn)(req); };
    };
    const server_error_shape  anthropic = server_dialect_of(TASK_RESPONSE_TYPE_ANTHROPIC).error_shape;
    std::vector<server_route> t = {
        { "GET",    "/health",                           h(&server_routes::get_health) },
        { "GET",    "/v1/health",                        h(&server_routes::get_health) },
        { "GET",    "/models",                           h(&server_routes::get_models) },
        { "GET",    "/v1/models",                        h(&server_routes::get_models) },
        { "POST",   "/completion",                       h(&server_routes::post_completions) },
        { "POST",   "/completions",                      h(&server_routes::post_completions) },
        { "POST",   "/v1/completions",                   h(&server_routes::post_completions_oai) },
        { "POST",   "/embedding",                        h(&server_routes::post_embeddings) },
        { "POST",   "/embeddings",                       h(&server_routes::post_embeddings) },
        { "POST",   "/v1/embeddings",                    h(&server_routes::post_embeddings_oai) },
        { "POST",   "/rerank",                           h(&server_routes::post_rerank) },
        { "POST",   "/reranking",                        h(&server_routes::post_rerank) },
        { "POST",   "/v1/rerank",                        h(&server_routes::post_rerank) },
        { "POST",   "/v1/reranking",                     h(&server_routes::post_rerank) },
        { "POST",   "/infill",                           h(&server_routes::post_infill) },
        { "POST",   "/tokenize",                         h(&server_routes::post_tokenize) },
        { "POST",   "/detokenize",                       h(&server_routes::post_detokenize) },
        { "GET",    "/metrics",                          h(&server_routes::get_metrics) },
        { "GET",    "/props",                            h(&server_routes::get_props) },
        { "POST",   "/props",                            h(&server_routes::post_props) },
        { "GET",    "/slots",                            h(&server_routes::get_slots) },
        { "POST",   "/slots/:id_slot",                   h(&server_routes::post_slots) },
        { "GET",    "/lora-adapters",                    h(&server_routes::get_lora_adapters) },
        { "POST",   "/lora-adapters",                    h(&server_routes::post_lora_adapters) },
        { "POST",   "/chat/completions",                 h(&server_routes::post_chat_completions) },
        { "POST",   "/v1/chat/completions",              h(&server_routes::post_chat_completions) },
        { "POST",   "/chat/completions/input_tokens",    h(&server_routes::post_chat_input_tokens) },
        { "POST",   "/v1/chat/completions/input_tokens", h(&server_routes::post_chat_input_tokens) },
        { "POST",   "/v1/chat/completions/control",      h(&server_routes::post_chat_control) },
        { "POST",   "/v1/responses",                     h(&server_routes::post_responses_oai) },
        { "POST",   "/responses",                        h(&server_routes::post_responses_oai) },
        { "POST",   "/responses/input_tokens",           h(&server_routes::post_responses_input_tokens) },
        { "POST",   "/v1/responses/input_tokens",        h(&server_routes::post_responses_input_tokens) },
        { "POST",   "/v1/audio/transcriptions",          h(&server_routes::post_transcriptions_oai) },
        { "POST",   "/audio/transcriptions",             h(&server_routes::post_transcriptions_oai) },
        { "POST",   "/v1/messages",                      h(&server_routes::post_anthropic_messages), anthropic },
        { "POST",   "/v1/messages/count_tokens",         h(&server_routes::post_anthropic_count_tokens), anthropic },
        { "POST",   "/apply-template",                   h(&server_routes::post_apply_template) },
        { "GET",    "/v1/stream",                        server_stream_make_get_handler() },
        { "DELETE", "/v1/stream",                        server_stream_make_delete_handler() },
        { "POST",   "/v1/streams/lookup",                server_stream_make_lookup_handler() },
    };
    // a switched-off feature keeps its paths and answers 403, not 404
    if (params.cors_proxy_enabled) {
        t.push_back({ "GET", "/cors-proxy", proxy_handler(params, "GET") });
        t.push_back({ "POST", "/cors-proxy", proxy_handler(params, "POST") });
    } else {
        t.push_back({ "GET", "/cors-proxy", feature_disabled_handler });
        t.push_back({ "POST", "/cors-proxy", feature_disabled_handler });
    }
    if (tools != nullptr) {
        t.push_back({ "GET", "/tools", tools_handler(params, tools->handle_get) });
        t.push_back({ "POST", "/tools", tools_handler(params, tools->handle_post) });
    } else {
        t.push_back({ "GET", "/tools", feature_disabled_handler });
        t.push_back({ "POST", "/tools", feature_disabled_handler });
    }
    return t;
}

} // namespace

int vomba_server(common_params & params, int argc, char ** argv);

void vomba_server_terminate() {
    if (g_stop_installed.load()) {
        g_stop_handler(0);
    }
}

int vomba_server(int argc, char ** argv) {
    std::setlocale(LC_NUMERIC, "C");
    std::signal(SIGPIPE, SIG_IGN);

    common_params params;
    common_init();

    if (!common_params_parse(argc, argv, params, VOMBA_EXAMPLE_SERVER)) {
        return 1;
    }

    vomba_backend_init();
    vomba_numa_init((zarn_numa_strategy) params.numa);

    return vomba_server(params, argc, argv);
}

int vomba_server(common_params & params, int argc, char ** argv) {
    if (server_child_is_child() && server_child_get_mode() == SERVER_CHILD_MODE_DOWNLOAD) {
        return server_child_run_download(params);
    }

    common_models_handler models;
    if (argv != nullptr) {
        try {
            models = common_models_handler_init(params, VOMBA_EXAMPLE_SERVER);
            if (common_models_handler_is_preset_repo(models)) {
                common_models_handler_apply(models, params, nullptr);
            }
        } catch (const std::exception & e) {
            SRV_ERR("failed to fetch model metadata: %s\n", e.what());
            return 1;
        }
    }

    // a model named by address or registry reference is one model to download, not the router
    const bool router_mode = params.model.path.empty() && params.model.hf_repo.empty() &&
                             params.model.url.empty() && params.model.docker_repo.empty();

    common_params_print_info(params, !router_mode);

    if (!router_mode) {
        if (params.embedding && params.batch_size > params.ubatch_size) {
            SRV_WRN("embeddings enabled with n_batch (%d) > n_ubatch (%d)\n", params.batch_size, params.ubatch_size);
            SRV_WRN("setting n_batch = n_ubatch = %d to avoid assertion failure\n", params.ubatch_size);
            params.batch_size = params.ubatch_size;
        }
        if (params.n_parallel < 0) {
            SRV_DET("%s", "n_parallel is set to auto, using n_parallel = 4 and kv_unified = true\n");
            params.n_parallel = 4;
            params.kv_unified = true;
        }
    }

    // a model file is named by its file name: its path would tell any client the server's folders
    if (params.alias.empty()) {
        if (!params.model.hf_repo.empty()) {
            params.alias.insert(params.model.hf_repo);
        } else if (!params.model.docker_repo.empty()) {
            params.alias.insert(params.model.docker_repo);
        } else if (!params.model.path.empty()) {
            params.alias.insert(std::filesystem::path(params.model.path).filename().string());
        }
    }

    // the proxy reaches hosts for whichever page calls it: pages of other origins must not
    if (params.cors_proxy_enabled && !params.cors_origins_set) {
        params.cors_origins = "localhost";
    }

    server_mcp          mcp;
    server_tools        tools;
    server_context      ctx_server;
    server_http_context ctx_http;
    // a router's model list also manages its models (reload): it takes the key like every other route
    ctx_http.model_list_needs_key = router_mode;
    if (!ctx_http.init(params)) {
        SRV_ERR("%s", "failed to initialize HTTP server\n");
        return 1;
    }

    server_routes routes(params, ctx_server);

    if (params.cors_origins == "*" && params.api_keys.empty()) {
        SRV_WRN("%s", "-----------------\n");
        SRV_WRN("%s", "CORS is set to allow all origins ('*') and no API key is set\n");
        SRV_WRN("%s", "this can be a security risk (cross-origin attacks)\n");
        SRV_WRN("%s", "-----------------\n");
    }

    std::vector<std::string> enabled_features;
    if (params.cors_proxy_enabled) {
        enabled_features.push_back("MCP proxy (experimental)");
        if (!server_proxy_allowed(params)) {
            SRV_WRN("%s", "the MCP proxy is refused: the server listens beyond loopback without an API key\n");
        }
    }

    try {
        mcp.start(params);
    } catch (const std::exception & e) {
        SRV_ERR("MCP starting failed: %s\n", e.what());
        return 1;
    }
    const bool tools_enabled = !params.tools.empty() || mcp.has_servers();
    if (tools_enabled) {
        try {
            std::error_code ec;
            tools.setup(params.tools, &mcp, std::filesystem::current_path(ec).string());
        } catch (const std::exception & e) {
            SRV_ERR("tools setup failed: %s\n", e.what());
            return 1;
        }
        if (!server_proxy_allowed(params)) {
            SRV_WRN("%s", "the tools are refused: the server listens beyond loopback without an API key\n");
        }
    }
    std::vector<server_route> route_table = server_route_table(routes, params, tools_enabled ? &tools : nullptr);
    if (router_mode) {
        return run_router(params, argc, argv, ctx_http, std::move(route_table));
    }
    ctx_http.add_routes(std::move(route_table));
    ctx_http.register_gcp_compat();

    if (!enabled_features.empty()) {
        SRV_WRN("%s", "-----------------\n");
        SRV_WRN("%s", "the following feature(s) are enabled:\n");
        for (const auto & f : enabled_features) {
            SRV_WRN("    %s\n", f.c_str());
        }
        SRV_WRN("%s", "do not expose the server to untrusted environments\n");
        SRV_WRN("%s", "-----------------\n");
    }

    if (argv != nullptr && !router_mode && !common_models_handler_is_preset_repo(models)) {
        try {
            common_models_handler_apply(models, params, nullptr);
            if (params.model.path.empty()) {
                throw std::runtime_error("no model file found for '" + params.model.get_name() + "'");
            }
        } catch (const std::exception & e) {
            SRV_ERR("failed to download model: %s\n", e.what());
            return 1;
        }
    }

    server_stream_session_manager_start();
    auto cleanup = [&]() {
        SRV_INF("%s: cleaning up before exit...\n", "operator()");
        server_stream_session_manager_stop();
        ctx_http.stop();
        ctx_server.terminate();
        mcp.shutdown();
        vomba_backend_free();
    };

    if (!ctx_http.start()) {
        cleanup();
        SRV_ERR("%s", "exiting due to HTTP server error\n");
        return 1;
    }

    if (server_child_is_child()) {
        // ready is reported once the HTTP front answers, below
        ctx_server.set_state_callback([](server_state state, const json & payload) {
            if (state != SERVER_STATE_READY) {
                server_child_notify_to_router(server_state_name(state), payload);
            }
        });
    }
    if (!ctx_server.load_model(params)) {
        cleanup();
        if (ctx_http.listener_thread.joinable()) {
            ctx_http.listener_thread.join();
        }
        SRV_ERR("%s", "exiting due to model loading error\n");
        return 1;
    }

    routes.meta = std::make_unique<server_context_meta>(ctx_server.get_meta());
    ctx_http.ready.store(true);
    SRV_INF("%s", "model loaded\n");

    install_stop_handler([&](int) {
        mcp.shutdown();
        ctx_server.terminate();
    });
    if (server_child_is_child()) {
        // the router's exit command stops this server as a signal would; end of input ends it at once
        server_child_setup([](int) { vomba_server_terminate(); }).detach();
        server_child_notify_to_router("ready", routes.get_model_info());
    }

    std::thread signal_watcher;
    if (argv != nullptr) {
        signal_watcher = start_signal_watcher();
    }

    SRV_INF("listening on %s\n", ctx_http.listen_address.c_str());
    const std::string & addr = ctx_http.listen_address;
    if (addr.size() >= 5 && addr.compare(addr.size() - 5, 5, ":8080") == 0) {
        SRV_WRN("%s", "NOTICE: server default port will be changed to :9931 in a future release\n");
    }

    ctx_server.start_loop();

    cleanup();
    if (ctx_http.listener_thread.joinable()) {
        ctx_http.listener_thread.join();
    }
    stop_signal_watcher(signal_watcher);
    if (ctx_server.get_vomba_context() != nullptr) {
        common_memory_breakdown_print(ctx_server.get_vomba_context());
    }
    return 0;
}

int main(int argc, char ** argv) {
    const int rc = vomba_server(argc, argv);
    // the logger writes from its own thread: what it holds must reach the streams before exit
    common_log_flush(common_log_main());
    return rc;
}
