#pragma once

// The CORS proxy: forwards a request to the HTTP server named by its "url" parameter and streams the
// answer back. Only headers the client names with the "x-vomba-server-proxy-header-" prefix are sent.

#include "server-http.h"

#include <map>
#include <string>

// The answer of one outbound request: status and headers once the remote has answered, then the
// body chunk by chunk from a thread of its own. A redirect is followed only within the same host.
struct server_http_proxy : server_http_res {
    struct state;
    std::shared_ptr<state> st;

    server_http_proxy(const std::string & method, const std::string & scheme, const std::string & host, int port,
                      const std::string & path, const std::map<std::string, std::string> & headers,
                      const std::string & body, const std::map<std::string, uploaded_file> & files,
                      std::function<bool()> should_stop, int timeout_write_s, int timeout_read_s);
    ~server_http_proxy() override;
};

// True for addresses the proxy never reaches: link-local ones, where cloud metadata services live.
bool server_proxy_address_refused(const std::string & numeric_host);

// The proxy's answer for a request; throws std::runtime_error for a refused target.
server_http_res_ptr server_proxy_request(const server_http_req & req, const std::string & method);

// Whether the proxy may serve at all: a server that listens beyond loopback needs API keys.
bool server_proxy_allowed(const common_params & params);
