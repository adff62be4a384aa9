/*
 * Turns a fault into an error object, wraps it in the shape of the route's API and puts it in a
 * response or a string. The numeric "code" inside the object drives the rest: both the HTTP status
 * and the Anthropic class are read back from it, so the two agree. The fixed bodies are returned
 * as bare strings, so their status has to be set separately.
 */
#include "server-errors.h"

#include "server-common.h"

// Context overflow and an invalid request share status 400, so only the type string tells them
// apart. The ordered JSON keeps the keys as written: code, message, type.
json format_error_response(const std::string & message, enum error_type type) {
    std::string type_str;
    int         code = 500;
    switch (type) {
        case ERROR_TYPE_INVALID_REQUEST:      type_str = "invalid_request_error";     code = 400; break;
        case ERROR_TYPE_AUTHENTICATION:       type_str = "authentication_error";      code = 401; break;
        case ERROR_TYPE_SERVER:               type_str = "server_error";              code = 500; break;
        case ERROR_TYPE_NOT_FOUND:            type_str = "not_found_error";           code = 404; break;
        case ERROR_TYPE_PERMISSION:           type_str = "permission_error";          code = 403; break;
        case ERROR_TYPE_UNAVAILABLE:          type_str = "unavailable_error";         code = 503; break;
        case ERROR_TYPE_NOT_SUPPORTED:        type_str = "not_supported_error";       code = 501; break;
        case ERROR_TYPE_EXCEED_CONTEXT_SIZE:  type_str = "exceed_context_size_error"; code = 400; break;
        default:                              type_str = "server_error";              code = 500; break;
    }
    return json{ { "code", code }, { "message", message }, { "type", type_str } };
}

// The type checks come before the read, so a non-object, or a code given as text such as "400",
// yields 500 instead of an exception.
int server_error_status(const json & err) {
    if (err.is_object() && err.contains("code") && err.at("code").is_number_integer()) {
        return err.at("code").get<int>();
    }
    return 500;
}

namespace {

// Anthropic clients read the class from error.type; their names differ from ours for a few classes.
std::string anthropic_error_type(const json & err) {
    // The class follows from the status alone and the object's own type is ignored: 503
    // unavailable_error becomes overloaded_error, and 501 not_supported_error falls to api_error.
    const int status = server_error_status(err);
    switch (status) {
        case 400:
        case 405: return "invalid_request_error";
        case 401: return "authentication_error";
        case 403: return "permission_error";
        case 404: return "not_found_error";
        case 413: return "request_too_large";
        case 429: return "rate_limit_error";
        case 503: return "overloaded_error";
        default:  return "api_error";
    }
}

} // namespace

json server_error_body(const json & err, server_error_shape shape) {
    if (shape == SERVER_ERROR_SHAPE_ANTHROPIC) {
        const std::string message = err.is_object() && err.contains("message") && err.at("message").is_string()
                                        ? err.at("message").get<std::string>()
                                        : std::string("unknown error");
        return json{ { "type", "error" }, { "error", { { "type", anthropic_error_type(err) }, { "message", message } } } };
    }
    return json{ { "error", err } };
}

// Overwrites status, content type and data; other fields of the response stay as they were.
void server_set_error(server_http_res & res, const json & err, server_error_shape shape) {
    res.status       = server_error_status(err);
    res.content_type = "application/json; charset=utf-8";
    res.data         = safe_json_to_str(server_error_body(err, shape));
}

server_http_res_ptr server_error_res(const std::string & message, error_type type, server_error_shape shape) {
    auto res = std::make_unique<server_http_res>();
    server_set_error(*res, format_error_response(message, type), shape);
    return res;
}

// This object has no "code", so the status cannot be read back from it.
std::string server_body_feature_disabled() {
    return safe_json_to_str(
        json{ { "error", { { "message", "this feature is disabled" }, { "type", "feature_disabled" } } } });
}

namespace {

// The front's own bodies name message, type and code in this order.
std::string front_body(const std::string & message, const char * type, int code, server_error_shape shape) {
    // The code must be set even for the Anthropic shape, whose body omits it, since the class is
    // chosen from it: 405 gives invalid_request_error.
    const json err = { { "message", message }, { "type", type }, { "code", code } };
    return safe_json_to_str(server_error_body(err, shape));
}

} // namespace

std::string server_body_not_found(server_error_shape shape) {
    return front_body("File Not Found", "not_found_error", 404, shape);
}

std::string server_body_loading(server_error_shape shape) {
    return front_body("Loading model", "unavailable_error", 503, shape);
}

std::string server_body_method_not_allowed(const std::string & method, server_error_shape shape) {
    return front_body("Method " + method + " is not allowed on this path", "invalid_request_error", 405, shape);
}

std::string server_body_invalid_key(server_error_shape shape) {
    return front_body("Invalid API Key", "authentication_error", 401, shape);
}
