#pragma once

// Error bodies of every route and of the HTTP front's middleware: the error object of a class, the
// response around it in the shape of the API a route belongs to, and the named bodies the front answers
// by itself. Stateless; safe from any thread.

#include "server-http.h"

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>

using json = nlohmann::ordered_json;

enum error_type {
    ERROR_TYPE_INVALID_REQUEST,
    ERROR_TYPE_AUTHENTICATION,
    ERROR_TYPE_SERVER,
    ERROR_TYPE_NOT_FOUND,
    ERROR_TYPE_PERMISSION,
    ERROR_TYPE_UNAVAILABLE,
    ERROR_TYPE_NOT_SUPPORTED,
    ERROR_TYPE_EXCEED_CONTEXT_SIZE,
};

// A client fault answered with its own HTTP status; the body keeps the invalid-request class.
struct server_status_error : std::invalid_argument {
    int status;
    server_status_error(int status, const std::string & message) : std::invalid_argument(message), status(status) {}
};

// {"code", "message", "type"} for the class; an unknown class gives 500 "server_error".
json format_error_response(const std::string & message, enum error_type type);

// The HTTP status an error object names in "code"; 500 when it has none.
int server_error_status(const json & err);

// The whole error body of an error object in the shape of the route's API:
// OpenAI and native {"error": err}; Anthropic {"type":"error","error":{"type":..., "message":...}}.
json server_error_body(const json & err, server_error_shape shape = SERVER_ERROR_SHAPE_OPENAI);

// Sets status and JSON body of a response from an error object.
void server_set_error(server_http_res & res, const json & err, server_error_shape shape = SERVER_ERROR_SHAPE_OPENAI);

// A fresh response holding the error of a message and class.
server_http_res_ptr server_error_res(const std::string & message, error_type type,
                                     server_error_shape shape = SERVER_ERROR_SHAPE_OPENAI);

// Bodies with their own fixed text: a switched-off feature (403), an unknown path (404), a server still
// loading its model (503), a missing or wrong API key (401).
std::string server_body_feature_disabled();
std::string server_body_not_found(server_error_shape shape);
std::string server_body_loading(server_error_shape shape);
std::string server_body_invalid_key(server_error_shape shape);
// A known path asked with a method it does not take (405).
std::string server_body_method_not_allowed(const std::string & method, server_error_shape shape);
