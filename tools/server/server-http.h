#pragma once

// The HTTP front: request and response records that handlers see, the wrapper that turns handler
// exceptions into JSON errors, the URL splitter, and server_http_context, which owns the HTTP library's
// server (middleware, worker pool, listener thread).
//
// init, the route registrations and start run on the main thread before any request is served; after
// that the registry and configuration are only read. Handlers run on HTTP worker threads. stop() may be
// called from any thread, more than once.

#include "common.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

// Header names compare without regard to case, as HTTP wants.
struct server_ci_less {
    bool operator()(const std::string & a, const std::string & b) const;
};

struct uploaded_file {
    std::vector<uint8_t> data;
    std::string          filename;
    std::string          content_type;
};

struct server_http_req {
    std::map<std::string, std::string>                 params;
    std::map<std::string, std::string, server_ci_less> headers;
    std::string                                        path;
    std::string                                        query_string;
    std::string                                        body;
    std::map<std::string, uploaded_file>               files;
    // True once the client connection of this request has gone.
    const std::function<bool()> &                      should_stop;

    std::string get_param(const std::string & key, const std::string & def = "") const;
    std::string get_header(const std::string & key, const std::string & def = "") const;
};

struct server_http_res {
    int                                status       = 200;
    std::string                        content_type = "application/json; charset=utf-8";
    std::string                        data;
    std::map<std::string, std::string> headers;
    // Set for a streamed body: writes the next chunk, returns false after the last one.
    std::function<bool(std::string &)> next;

    virtual void on_complete() {}
    virtual ~server_http_res() = default;
};

using server_http_res_ptr = std::unique_ptr<server_http_res>;
using server_http_handler = std::function<server_http_res_ptr(const server_http_req &)>;

// The error-body shape of the API a route belongs to.
enum server_error_shape {
    SERVER_ERROR_SHAPE_OPENAI,    // {"error": {"code", "message", "type"}}; also the native routes
    SERVER_ERROR_SHAPE_ANTHROPIC, // {"type": "error", "error": {"type", "message"}}
};

// Exceptions become an error body of the shape with the status of their class (400 for invalid
// arguments, else 500).
server_http_handler ex_wrapper(server_http_handler func, server_error_shape shape = SERVER_ERROR_SHAPE_OPENAI);

// One row of the route table. The registration loop wraps the handler with ex_wrapper unless the row
// says it answers its own errors.
struct server_route {
    const char *        method; // "GET", "POST" or "DELETE"
    std::string         path;
    server_http_handler handler;
    server_error_shape  shape   = SERVER_ERROR_SHAPE_OPENAI;
    bool                wrapped = true;
};

struct common_http_url {
    std::string scheme;
    std::string user;
    std::string password;
    std::string host;
    int32_t     port = 0;
    std::string path;
};

// Throws std::runtime_error for a URL without scheme, another scheme than http(s) or a bad IPv6 authority.
common_http_url split_http_url(const std::string & url);

// Equal texts in time that depends on their lengths only, never on where they differ.
bool server_secret_equal(const std::string & a, const std::string & b);

// The CORS origin header for a request's Origin under the configured policy; empty: send none.
// "*" gives a literal "*" (never with credentials); a list reflects only the origins it names.
struct server_cors_answer {
    std::string allow_origin;
    bool        allow_credentials = false;
};
server_cors_answer server_cors_for_origin(const common_params & params, const std::string & origin);

// The Vertex AI custom-container settings, read from the environment at construction.
struct gcp_params {
    bool        enabled = false;   // "AIP_MODE" is "PREDICTION"
    std::string health_route;      // "AIP_HEALTH_ROUTE"; empty: none
    std::string predict_route;     // "AIP_PREDICT_ROUTE", default "/predict"
    int32_t     port    = 8080;    // "AIP_HTTP_PORT"; a value that is not a number throws

    gcp_params();
    // The variable, or the default when unset or empty; with leading_slash a "/" is put in front.
    static std::string getenv(const char * name, const std::string & def, bool leading_slash);
};

// The request-format name of a route path: "/v1/chat/completions" gives "chatCompletions".
std::string gcp_request_format_name(const std::string & path);

// The address to listen on: --host when given; in the platform's prediction mode without it all
// interfaces, since the platform reaches the container from outside; else the default (loopback).
std::string gcp_listen_host(const common_params & params, bool gcp_enabled);

struct server_http_context {
    struct holder;

    std::unique_ptr<holder> srv;
    std::thread             listener_thread;
    std::atomic<bool>       ready{ false };

    std::unordered_map<std::string, server_http_handler> route_handlers;

    std::string prefix;
    std::string host;
    bool        model_list_needs_key = false; // set before init: "/models" and "/v1/models" take the key
    int32_t     port = 8080;
    std::string listen_address;

    server_http_context();
    ~server_http_context();

    bool init(const common_params & params);
    bool start();
    void stop() const;

    // Error-body shape of each registered path; paths not in it answer in the OpenAI shape.
    std::unordered_map<std::string, server_error_shape> route_shapes;

    // The one registration loop: every row under the prefix, wrapped as the row says.
    void add_routes(const std::vector<server_route> & routes);
    // Methods registered on every path; and the one that answers 405 with them.
    std::unordered_map<std::string, std::set<std::string>> route_methods;

    server_error_shape shape_of(const std::string & path) const;
    server_error_shape shape_of_pattern(const std::string & path) const;
    // "GET, POST" for a path registered under other methods; empty for an unknown path.
    std::string        allowed_methods(const std::string & path) const;

    void get(const std::string & path, const server_http_handler & handler);
    void post(const std::string & path, const server_http_handler & handler);
    void del(const std::string & path, const server_http_handler & handler);

    // The Vertex AI health and predict routes when the platform asks for them; after the API routes.
    void register_gcp_compat();
};
