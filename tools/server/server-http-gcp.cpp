// Vertex AI custom-container routes: the platform's health path and a predict path whose instances
// each name one of the server's own endpoints.

#include "server-http.h"

#include "server-common.h"

#include "json-body.h"
#include "log.h"

#include <cctype>
#include <cstdlib>
#include <future>
#include <unordered_map>

// At least one argument must follow fmt, so a plain text is logged through "%s". The function name
// is padded to 12 characters and also cut there.
#define SRV_WRN(fmt, ...) LOG_WRN("srv  %12.*s: " fmt, 12, __func__, __VA_ARGS__)
#define SRV_ERR(fmt, ...) LOG_ERR("srv  %12.*s: " fmt, 12, __func__, __VA_ARGS__)

namespace {

// Each instance gets its own thread, so this also bounds the threads that one predict request
// starts itself.
constexpr size_t k_max_instances = 128;

json error_object(const std::string & msg, error_type type) {
    return server_error_body(format_error_response(msg, type));
}

server_http_res_ptr bad_request(const std::string & msg) {
    return server_error_res(msg, ERROR_TYPE_INVALID_REQUEST);
}

} // namespace

// An empty variable counts as unset. The slash is added only to a value from the environment,
// "ping" becoming "/ping"; def is returned as given, so a default path must carry its own.
std::string gcp_params::getenv(const char * name, const std::string & def, bool leading_slash) {
    const char * v = std::getenv(name);
    if (v == nullptr || *v == '\0') {
        return def;
    }
    std::string s = v;
    if (leading_slash && s[0] != '/') {
        s.insert(s.begin(), '/');
    }
    return s;
}

// The mode must match exactly. The port is parsed in any mode, and std::stoi throws out of the
// constructor if the text holds no leading number.
gcp_params::gcp_params() {
    enabled       = getenv("AIP_MODE", "", false) == "PREDICTION";
    health_route  = getenv("AIP_HEALTH_ROUTE", "", true);
    predict_route = getenv("AIP_PREDICT_ROUTE", "/predict", true);
    port          = std::stoi(getenv("AIP_HTTP_PORT", "8080", false));
}

// Makes a camel-case name of a route: "/v1/chat/completions" loses "/v1" and the next slash, then
// the inner separator is dropped and the letter after it raised, giving "chatCompletions". A bare
// "/v1" is too short to be stripped and gives "v1". Reading stops at ':', so path parameters do
// not enter the name.
std::string gcp_request_format_name(const std::string & path) {
    std::string p = path;
    if (p.size() >= 4 && p.compare(0, 3, "/v1") == 0) {
        p.erase(0, 3);
    }
    if (!p.empty() && p[0] == '/') {
        p.erase(0, 1);
    }
    std::string name;
    for (size_t i = 0; i < p.size() && p[i] != ':'; ++i) {
        const char c = p[i];
        if (c == '-' || c == '/' || c == '_') {
            continue;
        }
        const bool after_sep = i > 0 && (p[i - 1] == '-' || p[i - 1] == '/' || p[i - 1] == '_');
        name += after_sep ? (char) std::toupper((unsigned char) c) : c;
    }
    return name;
}

// A host set explicitly wins; otherwise the server listens on all IPv4 interfaces, as loopback
// cannot be reached from outside the container.
std::string gcp_listen_host(const common_params & params, bool gcp_enabled) {
    return gcp_enabled && !params.hostname_set ? "0.0.0.0" : params.hostname;
}

// Call after the other routes are registered: the name map is a snapshot of route_handlers, and a
// configured health alias asserts that "/health" is there.
void server_http_context::register_gcp_compat() {
    const gcp_params gcp;
    if (!gcp.enabled) {
        return;
    }
    if (route_handlers.count(gcp.predict_route) > 0) {
        SRV_ERR("AIP_PREDICT_ROUTE=%s conflicts with an existing vomba-server route\n", gcp.predict_route.c_str());
        std::exit(1);
    }
    // Shared with the handler, which needs the map after this call has returned. emplace keeps the
    // first path of a name, so if "/v1/models" and "/models" both exist, whichever is visited
    // first gets "models".
    auto names = std::make_shared<std::unordered_map<std::string, std::string>>();
    for (const auto & [path, handler] : route_handlers) {
        names->emplace(gcp_request_format_name(path), path);
    }
    if (!gcp.health_route.empty()) {
        const auto it = route_handlers.find("/health");
        ZARN_ASSERT(it != route_handlers.end());
        const server_http_handler health = it->second;
        // the registry holds the health handler already wrapped
        add_routes({ { "GET", gcp.health_route, health, SERVER_ERROR_SHAPE_OPENAI, false } });
    }

    const server_http_handler predict = [this, names](const server_http_req & req) -> server_http_res_ptr {
        json body;
        try {
            body = common_json_parse_client(req.body);
        } catch (const std::exception & e) {
            return bad_request(e.what());
        }
        if (!body.is_object()) {
            return bad_request("request body must be a JSON object");
        }
        if (!body.contains("instances") || !body.at("instances").is_array()) {
            return bad_request("request body must include an array field named instances");
        }
        const json & instances = body.at("instances");
        if (instances.size() > k_max_instances) {
            return bad_request("instances array exceeds maximum size of " + std::to_string(k_max_instances));
        }

        // Faults become error objects, so one bad instance does not spoil the others. req can be
        // captured by reference because the handler waits for the futures before it returns.
        auto run = [this, names, &req](const json instance) -> json {
            if (!instance.is_object()) {
                return error_object("each instance must be a JSON object", ERROR_TYPE_INVALID_REQUEST);
            }
            if (!instance.contains("@requestFormat") || !instance.at("@requestFormat").is_string()) {
                return error_object("each instance must include a string @requestFormat", ERROR_TYPE_INVALID_REQUEST);
            }
            try {
                json inner = instance;
                inner.erase("@requestFormat");
                if (inner.contains("stream")) {
                    SRV_WRN("%s", "ignoring client-provided stream field in instance, streaming is not supported in "
                                  "predict route\n");
                    inner["stream"] = false;
                }
                const std::string format = instance.at("@requestFormat").get<std::string>();
                std::string       path;
                const auto        n = names->find(format);
                if (n != names->end()) {
                    path = n->second;
                } else if (route_handlers.count(format) > 0) {
                    path = format;
                } else {
                    return error_object("no handler registered for @requestFormat: " + format, ERROR_TYPE_INVALID_REQUEST);
                }
                // The endpoint is given the path with the prefix, while the registry is keyed
                // without it. Headers, parameters and should_stop come from the outer request, so
                // its stop check covers each instance too.
                const server_http_req sub{ req.params, req.headers, prefix + path, req.query_string, inner.dump(), {},
                                           req.should_stop };
                server_http_res_ptr   res = route_handlers.at(path)(sub);
                if (res == nullptr) {
                    throw std::runtime_error("empty response from internal handler");
                }
                if (res->next) {
                    throw std::invalid_argument("predict route does not support streaming responses");
                }
                if (res->data.empty()) {
                    return json();
                }
                // Parsing with exceptions off lets a body that is not JSON pass through as a JSON
                // string. Only the body is carried over, so an endpoint's own error appears as
                // that instance's prediction.
                const json parsed = json::parse(res->data, nullptr, false);
                return parsed.is_discarded() ? json(res->data) : parsed;
            } catch (const std::invalid_argument & e) {
                // This handler must stand before the one for std::exception, its base, or client
                // faults would be reported as server errors.
                return error_object(e.what(), ERROR_TYPE_INVALID_REQUEST);
            } catch (const std::exception & e) {
                return error_object(e.what(), ERROR_TYPE_SERVER);
            } catch (...) {
                return error_object("unknown error", ERROR_TYPE_SERVER);
            }
        };

        std::vector<std::future<json>> futures;
        for (const auto & inst : instances) {
            // The explicit policy starts a thread at once; the default one may defer the work
            // until get(), which would run the instances one after another.
            futures.push_back(std::async(std::launch::async, run, inst));
        }
        json predictions = json::array();
        // Futures are read in launch order, so predictions[i] answers instances[i] whichever
        // finishes first. An empty instances array gives an empty predictions array.
        for (auto & f : futures) {
            predictions.push_back(f.get());
        }
        auto res  = std::make_unique<server_http_res>();
        res->data = safe_json_to_str(json{ { "predictions", predictions } });
        return res;
    };
    // each instance answers its own error inside the predictions
    add_routes({ { "POST", gcp.predict_route, predict, SERVER_ERROR_SHAPE_OPENAI, false } });
}
