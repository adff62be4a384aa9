// Forwarding to a child: the request rewritten for 127.0.0.1 and the child's answer streamed back
// through a message pipe from a worker thread of its own.
#include "server-models.h"

#include "server-common.h"
#include "server-errors.h"

#include "log.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <random>

#define SRV_ERR(fmt, ...) LOG_ERR("srv  %12.*s: " fmt, 12, __func__, __VA_ARGS__)
#define SRV_INF(fmt, ...) LOG_INF("srv  %12.*s: " fmt, 12, __func__, __VA_ARGS__)
#define SRV_DBG(fmt, ...) LOG_DBG("srv  %12.*s: " fmt, 12, __func__, __VA_ARGS__)

namespace {

std::string to_lower_copy(const std::string & s) {
    std::string out = s;
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return (char) std::tolower(c); });
    return out;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Forwarding

std::string server_encode_qs(const std::string & text) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += (char) c;
        } else {
            out += common_string_format("%%%02X", c);
        }
    }
    return out;
}

namespace {

std::string header_safe(const std::string & s) {
    std::string out;
    for (char c : s) {
        if (c != '"' && c != '\r' && c != '\n') {
            out += c;
        }
    }
    return out;
}

std::string make_boundary() {
    static const char         chars[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    thread_local std::mt19937 rng{ std::random_device{}() };
    std::uniform_int_distribution<int> dist(0, 35);
    std::string                        b = "----vombakit-proxy-";
    for (int i = 0; i < 16; ++i) {
        b += chars[dist(rng)];
    }
    return b;
}

struct forward_msg {
    std::map<std::string, std::string> headers;
    int                                status = 0;
    std::string                        data;
    std::string                        content_type;
};

// The answer of a child, streamed through a pipe from the worker thread that runs the HTTP client.
struct server_models_forward : server_http_res {
    std::function<void()> cleanup;

    server_models_forward(const std::string & method, const std::string & host, int port, const std::string & path,
                          const std::map<std::string, std::string, server_ci_less> & headers, const std::string & body,
                          const std::map<std::string, uploaded_file> & files, std::function<bool()> should_stop,
                          int timeout_write_s, int timeout_read_s) {
        status = 500;
        auto cli = std::make_shared<httplib::Client>(host, port);
        cli->set_follow_location(false); // only the child answers: a redirect must not lead elsewhere
        cli->set_connection_timeout(timeout_write_s);
        cli->set_write_timeout(timeout_write_s);
        cli->set_read_timeout(timeout_read_s);

        auto pipe = std::make_shared<server_pipe<forward_msg>>();
        cleanup   = [pipe] {
            pipe->close_read();
            pipe->close_write();
        };
        next = [pipe, should_stop](std::string & out) {
            forward_msg m;
            const bool  ok = pipe->read(m, should_stop, true);
            if (ok && !m.data.empty()) {
                out = std::move(m.data);
            }
            return ok;
        };

        std::string out_body = body;
        std::string out_type;
        if (!files.empty()) {
            const json fields = json::parse(body, nullptr, false);
            if (fields.is_discarded()) {
                throw std::runtime_error("failed to parse multipart form fields JSON");
            }
            const std::string boundary = make_boundary();
            out_body                   = server_multipart_body(fields, files, boundary);
            out_type                   = "multipart/form-data; boundary=" + boundary;
        }

        auto req    = std::make_shared<httplib::Request>();
        req->method = method;
        req->path   = path;
        for (const auto & [name, value] : headers) {
            const std::string l = to_lower_copy(name);
            if (l == "accept-encoding" || l == "transfer-encoding" || l == "content-length" || l == "host") {
                continue;
            }
            if (l == "content-type") {
                if (!files.empty()) {
                    continue;
                }
                if (value.find("multipart/form-data") != std::string::npos) {
                    out_type = "application/json; charset=utf-8";
                    continue;
                }
            }
            req->headers.emplace(name, value);
        }
        req->headers.emplace("Host", host + (port == 80 ? "" : ":" + std::to_string(port)));
        req->body = out_body;
        if (!out_type.empty()) {
            req->headers.emplace("Content-Type", out_type);
        }
        req->response_handler = [pipe](const httplib::Response & r) {
            forward_msg m;
            m.status = r.status;
            for (const auto & [name, value] : r.headers) {
                const std::string l = to_lower_copy(name);
                if (l == "server" || l == "content-length" || l == "transfer-encoding" || l == "keep-alive" ||
                    l.rfind("access-control-", 0) == 0) {
                    continue;
                }
                if (l == "content-type") {
                    m.content_type = value;
                    continue;
                }
                m.headers[name] = value;
            }
            return pipe->write(std::move(m));
        };
        req->content_receiver = [pipe](const char * data, size_t n, uint64_t, uint64_t) {
            forward_msg m;
            m.data.assign(data, n);
            return pipe->write(std::move(m));
        };

        SRV_DBG("start proxy thread %s %s\n", method.c_str(), path.c_str());
        std::thread([cli, pipe, req] {
            const httplib::Result res = cli->send(*req);
            if (!res) {
                const std::string err = httplib::to_string(res.error());
                SRV_ERR("http client error: %s\n", err.c_str());
                forward_msg head;
                head.status = 500;
                pipe->write(std::move(head));
                forward_msg body_msg;
                body_msg.data = "proxy error: " + err;
                pipe->write(std::move(body_msg));
            }
            pipe->close_write();
            SRV_DBG("%s", "client request thread ended\n");
        }).detach();

        forward_msg head;
        if (pipe->read(head, should_stop, true)) {
            SRV_DBG("%s", "received response headers\n");
            status  = head.status;
            this->headers = head.headers;
            if (!head.content_type.empty()) {
                content_type = head.content_type;
            }
            if (!head.data.empty()) {
                // the error path of a transfer that never got a head: its text is the first chunk
                auto first = std::make_shared<std::string>(std::move(head.data));
                auto inner = next;
                next       = [first, inner](std::string & out) {
                    if (!first->empty()) {
                        out = std::move(*first);
                        first->clear();
                        return true;
                    }
                    return inner(out);
                };
            }
        } else {
            SRV_DBG("%s", "no response headers received (request cancelled?)\n");
        }
    }

    ~server_models_forward() override {
        if (cleanup) {
            cleanup();
        }
    }
};

} // namespace

std::string server_multipart_body(const json & fields, const std::map<std::string, uploaded_file> & files,
                                  const std::string & boundary) {
    std::string out;
    const auto  part = [&](const std::string & name, const std::string & value) {
        out += "--" + boundary + "\r\n";
        out += "Content-Disposition: form-data; name=\"" + header_safe(name) + "\"\r\n\r\n";
        out += value + "\r\n";
    };
    if (fields.is_object()) {
        for (const auto & [k, v] : fields.items()) {
            if (v.is_array()) {
                for (const auto & e : v) {
                    part(k, e.get<std::string>());
                }
            } else {
                part(k, v.get<std::string>());
            }
        }
    }
    for (const auto & [field, f] : files) {
        out += "--" + boundary + "\r\n";
        out += "Content-Disposition: form-data; name=\"" + header_safe(field) + "\"";
        if (!f.filename.empty()) {
            out += "; filename=\"" + header_safe(f.filename) + "\"";
        }
        out += "\r\n";
        out += "Content-Type: " + (f.content_type.empty() ? std::string("application/octet-stream")
                                                          : header_safe(f.content_type)) + "\r\n\r\n";
        out.append(f.data.begin(), f.data.end());
        out += "\r\n";
    }
    out += "--" + boundary + "--\r\n";
    return out;
}

server_http_res_ptr server_models::proxy_request(const server_http_req & req, const std::string & method,
                                                 const std::string & name, bool update_last_used, bool detach) {
    const auto meta = get_meta(name);
    if (!meta) {
        throw std::runtime_error("model name=" + name + " is not found");
    }
    if (!server_model_status_is_running(meta->status)) {
        throw std::invalid_argument("model name=" + name + " is not running");
    }
    if (update_last_used) {
        std::lock_guard<std::mutex> lock(mutex);
        const auto                  it = instances.find(meta->name);
        if (it != instances.end()) {
            it->second.meta.last_used = zarn_time_ms();
        }
    }
    SRV_INF("proxying request to model %s on port %d\n", meta->name.c_str(), meta->port);
    std::string path = req.path;
    if (!req.query_string.empty()) {
        path += "?" + req.query_string;
    }
    std::function<bool()> stop = detach ? std::function<bool()>([] { return false; }) : req.should_stop;
    return server_forward_request(method, meta->port, path, req.headers, req.body, req.files, stop,
                                  base_params.timeout_read, base_params.timeout_write);
}

server_http_res_ptr server_forward_request(const std::string & method, int port, const std::string & path,
                                           const std::map<std::string, std::string, server_ci_less> & headers,
                                           const std::string & body, const std::map<std::string, uploaded_file> & files,
                                           std::function<bool()> should_stop, int timeout_write_s, int timeout_read_s) {
    return std::make_unique<server_models_forward>(method, "127.0.0.1", port, path, headers, body, files,
                                                   std::move(should_stop), timeout_write_s, timeout_read_s);
}

