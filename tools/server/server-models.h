#pragma once

// Router mode: a catalogue of models, one child vomba-server per loaded model (started on a free port of
// 127.0.0.1, watched, stopped, evicted least recently used first), requests forwarded to the child that
// serves the named model, and the child's side of the line protocol between the two.
//
// server_models guards its catalogue with one mutex (taken before the lock of its event queue); HTTP
// worker threads and the three threads of each child (monitor, output reader, stop watcher) share it.
// Children only ever run this program itself and listen on 127.0.0.1 at ports the router chose.

#include "server-http.h"
#include "server-pipe.h"
#include "server-queue.h"
#include "server-task.h"

#include "download.h"
#include "preset.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

// ---------------------------------------------------------------------------------------------
// Catalogue records

enum server_model_status : int32_t {
    SERVER_MODEL_STATUS_DOWNLOADING,
    SERVER_MODEL_STATUS_DOWNLOADED,
    SERVER_MODEL_STATUS_UNLOADED,
    SERVER_MODEL_STATUS_LOADING,
    SERVER_MODEL_STATUS_LOADED,
    SERVER_MODEL_STATUS_SLEEPING,
};

// "downloading" ... "sleeping"; any other value "unknown".
const char * server_model_status_str(server_model_status status);
// Loading, loaded or sleeping: the statuses with a child to stop.
bool         server_model_status_is_running(server_model_status status);

enum server_model_source : int32_t {
    SERVER_MODEL_SOURCE_PRESET,
    SERVER_MODEL_SOURCE_MODELS_DIR,
    SERVER_MODEL_SOURCE_CACHE,
};

enum server_child_mode : int32_t {
    SERVER_CHILD_MODE_SERVE,
    SERVER_CHILD_MODE_DOWNLOAD,
};

struct server_model_meta {
    server_model_source   source = SERVER_MODEL_SOURCE_PRESET;
    common_preset         preset;
    std::string           name;
    std::set<std::string> aliases;
    std::set<std::string> tags;
    int32_t               port        = 0;
    server_model_status   status      = SERVER_MODEL_STATUS_UNLOADED;
    int64_t               last_used   = 0; // zarn_time_ms of the last start or forwarded request
    std::vector<std::string> args;         // the child's command line, program first
    json                  info;
    json                  progress;
    int32_t               exit_code    = 0;
    int32_t               stop_timeout = 10; // seconds between the exit command and the kill
    bool                  vision       = false;
    bool                  audio        = false;

    // Rewrites the preset for a child (reserved options out; host, port and alias in) and sets args.
    void update_args(const common_preset_context & ctx, const std::string & bin_path);
    void update_caps();
};

// Removes the router's own options (TLS, API keys, router options) and, with also_model, the model
// options of the router's command line.
void server_models_unset_reserved_args(common_preset & preset, bool also_model);

// The child handle shared by an entry and the threads of its child.
struct server_subproc {
    common_subproc    proc;
    std::atomic<bool> exiting{ false }; // the child is finishing on its own: no stop to send
};

// ---------------------------------------------------------------------------------------------
// The manager

struct server_models {
    struct instance_t {
        std::shared_ptr<server_subproc> subproc = std::make_shared<server_subproc>();
        std::thread                     th;
        server_model_meta               meta;
    };

    struct load_options {
        server_child_mode                mode = SERVER_CHILD_MODE_SERVE;
        std::optional<server_model_meta> meta;
    };

    struct update_status_args {
        server_model_status status    = SERVER_MODEL_STATUS_UNLOADED;
        int32_t             exit_code = 0;
        json                info;
        json                progress;
    };

    // Which model each conversation was last sent to; the generation lets only the newest request of
    // a conversation go ahead after a load, and lets a stop during the load cancel it.
    struct conv_model_tracker {
        std::mutex mutex;
        int64_t    next_generation = 1;
        struct entry { std::string model; int64_t generation = 0; };
        std::unordered_map<std::string, entry> conversations;

        int64_t                    remember(const std::string & conv_id, const std::string & model);
        std::optional<std::string> lookup(const std::string & conv_id);
        void                       forget(const std::string & conv_id);
        // The generation now stored for the conversation, 0 when none.
        int64_t                    generation(const std::string & conv_id);
    };

    // guarded by mutex
    std::mutex                        mutex;
    std::condition_variable           cv;
    std::map<std::string, instance_t> instances;
    std::condition_variable           cv_stop;
    std::set<std::string>             stopping_models;
    bool                              reloading      = false;
    bool                              refresh_needed = false;
    bool                              first_load_done = false; // later loads are reloads, also of an empty catalogue

    // fixed after construction
    common_preset_context    ctx_preset{ VOMBA_EXAMPLE_SERVER };
    common_params            base_params;
    std::string              bin_path;
    std::vector<std::string> base_env;
    common_preset            base_preset;

    conv_model_tracker conv_tracker;
    server_response    sse_queue;

    // Builds the state and loads the catalogue; its errors leave the constructor.
    server_models(const common_params & params, int argc, char ** argv);
    ~server_models();

    void add_model(server_model_meta && meta); // caller holds mutex
    bool has_model(const std::string & name);
    std::optional<server_model_meta> get_meta(const std::string & name);
    std::vector<server_model_meta>   get_all_meta();

    void load_models();

    void load(const std::string & name); // serve mode, the catalogue's record
    void load(const std::string & name, const load_options & opts);
    void unload(const std::string & name);
    void unload_lru();
    void unload_all();
    bool remove(const std::string & name);
    // Loads an unloaded model and waits until it has left loading; false when it was already loaded
    // or sleeping. Throws when the model is unknown, its child failed, or the load outlasts timeout_s.
    bool ensure_model_ready(const std::string & name, int timeout_s);

    void notify_sse(const std::string & event, const std::string & model, const json & data);
    void update_status(const std::string & name, const update_status_args & args);
    void update_download_progress(const std::string & name, const common_download_progress & p, bool done,
                                  bool success);
    void handle_child_state(const std::string & name, const std::string & line);

    // The forwarding response for a running model.
    server_http_res_ptr proxy_request(const server_http_req & req, const std::string & method, const std::string & name,
                                      bool update_last_used, bool detach);

    // The Authorization header value the router's own requests to a child carry; empty without keys.
    std::string child_auth_header() const;

  private:
    void wait_locked(std::unique_lock<std::mutex> & lock, const std::string & name,
                     const std::function<bool(const server_model_meta &)> & pred);
    void apply_stop_timeouts_locked();
    void log_models_locked(const std::set<std::string> & custom);
    void tell_child_exit_locked(const std::string & name);
};

// ---------------------------------------------------------------------------------------------
// The child's side of the line protocol

// Whether this process was started by a router (VOMBA_SERVER_ROUTER_PORT set, empty included).
bool server_child_is_child();
// SERVER_CHILD_MODE_DOWNLOAD when VOMBA_SERVER_CHILD_MODE is exactly "download".
server_child_mode server_child_get_mode();
// One "cmd_child_to_router:state:" line on standard output, never interleaved with log text.
void server_child_notify_to_router(const std::string & state, const json & payload);
// The stdin watcher: the exit command calls on_exit(0); end of input ends the process with status 1.
std::thread server_child_setup(std::function<void(int)> on_exit);
// A download-only child: fetches the model of params, reports, waits for the exit command; 0.
int server_child_run_download(const common_params & params);

// ---------------------------------------------------------------------------------------------
// The router front

struct server_models_routes {
    common_params     params;
    json              ui_settings = json::object();
    std::atomic<bool> stopping{ false };
    server_models     models;

    server_models_routes(const common_params & params, int argc, char ** argv);

    // Every route of router mode, health included (health answers from the router itself).
    std::vector<server_route> route_table();

    server_http_res_ptr get_router_props(const server_http_req & req);
    server_http_res_ptr proxy_get(const server_http_req & req);
    server_http_res_ptr proxy_post(const server_http_req & req);
    server_http_res_ptr get_router_models(const server_http_req & req);
    server_http_res_ptr post_router_models_load(const server_http_req & req);
    server_http_res_ptr post_router_models_unload(const server_http_req & req);
    server_http_res_ptr get_router_models_sse(const server_http_req & req);
    server_http_res_ptr post_router_models(const server_http_req & req);
    server_http_res_ptr delete_router_models(const server_http_req & req);
    server_http_res_ptr get_router_stream(const server_http_req & req);
    server_http_res_ptr post_router_streams_lookup(const server_http_req & req);
    server_http_res_ptr delete_router_stream(const server_http_req & req);
};

// The answer of the server on 127.0.0.1:port to the request, streamed as it arrives: hop-by-hop and
// length headers are dropped both ways, Host names the target, uploaded files are sent as multipart.
// Returns once the head arrived (status 500 and a "proxy error: " body when the target cannot answer).
// Throws for form fields that are not a JSON object of texts.
server_http_res_ptr server_forward_request(const std::string & method, int port, const std::string & path,
                                           const std::map<std::string, std::string, server_ci_less> & headers,
                                           const std::string & body, const std::map<std::string, uploaded_file> & files,
                                           std::function<bool()> should_stop, int timeout_write_s, int timeout_read_s);

// Percent-encoding for a query string: letters, digits and "-._~" stay.
std::string server_encode_qs(const std::string & text);
// The multipart body of JSON form fields and uploaded files under the boundary.
std::string server_multipart_body(const json & fields, const std::map<std::string, uploaded_file> & files,
                                  const std::string & boundary);
