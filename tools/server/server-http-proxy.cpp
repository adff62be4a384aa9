/*
 * Carries a request on to another HTTP server and hands the answer back in pieces.
 * server_proxy_request splits the target URL, picks the headers to pass on and builds a
 * server_http_proxy. Its constructor resolves and checks the host, starts a worker thread and
 * blocks until that thread reports a response status or an error. From then on the worker appends
 * body chunks to a queue and the next callback takes them off, both under the mutex of the shared
 * state. The destructor sets the cancel flag and then joins the worker.
 */
#include "server-http-proxy.h"

#include "server-common.h"

#include "log.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#define SRV_INF(fmt, ...) LOG_INF("srv  %12.*s: " fmt, 12, __func__, __VA_ARGS__)

namespace {

// Counts the redirects after the first request, so at most six requests go out.
constexpr int         k_max_redirects = 5;
constexpr const char  k_header_prefix[] = "x-vomba-server-proxy-header-";

std::string lower(std::string s) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char can hold.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return (char) std::tolower(c); });
    return s;
}

// Every address of the host, numeric; empty when it does not resolve.
std::vector<std::string> resolve(const std::string & host) {
    std::vector<std::string> out;
    addrinfo                 hints{};
    // AF_UNSPEC asks for IPv4 and IPv6 alike; fixing the socket type keeps each address from being
    // listed once per type.
    hints.ai_family   = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo * res    = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) {
        return out;
    }
    for (addrinfo * p = res; p != nullptr; p = p->ai_next) {
        char buf[INET6_ADDRSTRLEN] = {};
        if (getnameinfo(p->ai_addr, p->ai_addrlen, buf, sizeof(buf), nullptr, 0, NI_NUMERICHOST) == 0) {
            out.emplace_back(buf);
        }
    }
    freeaddrinfo(res);
    return out;
}

bool is_loopback_host(const std::string & host) {
    // rfind with position 0 can only match at the start, which makes it a prefix test.
    if (host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0) {
        return true;
    }
    return host.size() >= 5 && host.compare(host.size() - 5, 5, ".sock") == 0; // a Unix socket
}

} // namespace

bool server_proxy_address_refused(const std::string & numeric_host) {
    in_addr  v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, numeric_host.c_str(), &v4) == 1) {
        const uint32_t a = ntohl(v4.s_addr);
        return (a >> 16) == 0xA9FE; // 169.254.0.0/16
    }
    std::string h = numeric_host;
    const size_t pct = h.find('%'); // a zone index names a link
    // inet_pton does not accept a zone, so "fe80::1%eth0" is parsed as "fe80::1".
    if (pct != std::string::npos) {
        h.erase(pct);
    }
    if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
        const unsigned char * b = v6.s6_addr;
        // The mask keeps the top two bits of the second byte, so ten bits are compared in all:
        // fe80 to febf match, fec0 does not.
        if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) {
            return true; // fe80::/10
        }
        static const unsigned char mapped[12] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF };
        return std::memcmp(b, mapped, 12) == 0 && b[12] == 0xA9 && b[13] == 0xFE;
    }
    return false;
}

// Shared by the worker, the constructor and the next callback. The mutex guards the queue, the
// flags and the texts; headers_ready means that status and content_type are set.
struct server_http_proxy::state {
    std::mutex              mtx;
    std::condition_variable cv;
    std::deque<std::string> chunks;
    bool                    headers_ready = false;
    bool                    finished      = false;
    int                     status        = 500;
    std::string             content_type;
    std::string             error;
    // Atomic because the content receiver reads it before it takes the mutex.
    std::atomic<bool>       cancel{ false };
    std::thread             worker;
};

server_http_proxy::server_http_proxy(const std::string & method, const std::string & scheme, const std::string & host,
                                     int port, const std::string & path,
                                     const std::map<std::string, std::string> & headers, const std::string & body,
                                     const std::map<std::string, uploaded_file> & files,
                                     std::function<bool()> should_stop, int timeout_write_s, int timeout_read_s) :
    st(std::make_shared<state>()) {
    // split_http_url lets https through as well, so it is turned away here, before there is a
    // thread to join.
    if (scheme != "http") {
        throw std::runtime_error("the proxy cannot reach " + scheme + " targets: this build has no TLS");
    }
    if (!files.empty()) {
        throw std::runtime_error("the proxy does not forward uploaded files");
    }
    // the address checked is the address used: the name is not looked up again
    const std::vector<std::string> addrs = resolve(host);
    if (addrs.empty()) {
        throw std::runtime_error("cannot resolve host: " + host);
    }
    // One refused address among several refuses the whole host, whichever would have been used.
    for (const auto & a : addrs) {
        if (server_proxy_address_refused(a)) {
            throw std::runtime_error("proxy target refused: link-local address " + a);
        }
    }
    const std::string addr = addrs[0];

    httplib::Headers out_headers;
    for (const auto & [k, v] : headers) {
        out_headers.emplace(k, v);
    }

    // Everything is captured by value: the thread goes on streaming after the constructor and its
    // reference parameters are gone.
    st->worker = std::thread([st = st, method, host, port, path, out_headers, body, should_stop, addr, timeout_write_s,
                              timeout_read_s]() {
        std::string cur_method = method;
        std::string cur_path   = path;
        std::string cur_body   = body;
        for (int hop = 0; hop <= k_max_redirects; ++hop) {
            httplib::Client cli(host, port);
            cli.set_hostname_addr_map({ { host, addr } });
            cli.set_connection_timeout(timeout_write_s);
            cli.set_write_timeout(timeout_write_s);
            cli.set_read_timeout(timeout_read_s);
            // The library must not follow redirects itself, or the host check below would be
            // skipped.
            cli.set_follow_location(false);

            std::string location;
            int         redirect_status = 0;
            httplib::Request r;
            r.method  = cur_method;
            r.path    = cur_path;
            r.headers = out_headers;
            r.body    = cur_body;
            // Returning false ends the exchange before the body. headers_ready stays unset, so the
            // constructor keeps waiting for the next hop. A 3xx without a Location is passed on as
            // an ordinary answer.
            r.response_handler = [&](const httplib::Response & resp) {
                if (resp.status >= 300 && resp.status < 400 && resp.has_header("Location")) {
                    location        = resp.get_header_value("Location");
                    redirect_status = resp.status;
                    return false;
                }
                std::lock_guard<std::mutex> lk(st->mtx);
                st->status        = resp.status;
                st->content_type  = resp.get_header_value("Content-Type");
                st->headers_ready = true;
                st->cv.notify_all();
                return true;
            };
            r.content_receiver = [&](const char * data, size_t n, uint64_t, uint64_t) {
                if (st->cancel.load() || (should_stop && should_stop())) {
                    return false;
                }
                std::lock_guard<std::mutex> lk(st->mtx);
                st->chunks.emplace_back(data, n);
                st->cv.notify_all();
                return true;
            };
            const httplib::Result res = cli.send(r);

            // A filled location means the handler above broke off the exchange on purpose, so the
            // error in res does not count.
            if (!location.empty()) {
                // the next hop stays on this host: a redirect must not carry the request elsewhere
                std::string next_path;
                if (location[0] == '/') {
                    next_path = location;
                } else {
                    try {
                        const common_http_url u = split_http_url(location);
                        // A relative location without a leading slash makes split_http_url throw,
                        // so it ends in the same error as a foreign host.
                        if (u.scheme != "http" || lower(u.host) != lower(host) || u.port != port) {
                            throw std::runtime_error("");
                        }
                        next_path = u.path;
                    } catch (const std::exception &) {
                        std::lock_guard<std::mutex> lk(st->mtx);
                        st->error    = "redirect to another host is not followed: " + location;
                        st->finished = true;
                        st->cv.notify_all();
                        return;
                    }
                }
                cur_path = next_path;
                // 307 and 308 repeat the method and body; after a 301, 302 or 303 the next hop is
                // a GET without a body.
                if (redirect_status != 307 && redirect_status != 308) {
                    cur_method = "GET";
                    cur_body.clear();
                }
                continue;
            }
            std::lock_guard<std::mutex> lk(st->mtx);
            // The constructor is the reader of error and stops waiting at headers_ready, so the
            // text matters only before that.
            if (!res && !st->headers_ready) {
                st->error = "proxy request failed: " + httplib::to_string(res.error());
            }
            st->finished = true;
            st->cv.notify_all();
            return;
        }
        // Reached when the sixth request was answered with a redirect too.
        std::lock_guard<std::mutex> lk(st->mtx);
        st->error    = "too many redirects";
        st->finished = true;
        st->cv.notify_all();
    });

    std::unique_lock<std::mutex> lk(st->mtx);
    st->cv.wait(lk, [this] { return st->headers_ready || st->finished; });
    if (!st->headers_ready) {
        const std::string err = st->error.empty() ? "proxy request failed" : st->error;
        // The destructor does not run when a constructor throws, and destroying a joinable
        // std::thread ends the program, so the join happens here.
        lk.unlock();
        st->worker.join();
        throw std::runtime_error(err);
    }
    status = st->status;
    if (!st->content_type.empty()) {
        content_type = st->content_type;
    }
    lk.unlock();

    std::shared_ptr<state> s = st;
    next = [s](std::string & out) -> bool {
        std::unique_lock<std::mutex> l(s->mtx);
        s->cv.wait(l, [&s] { return !s->chunks.empty() || s->finished; });
        // Queued chunks go out before finished counts: each call returns one chunk with true, and
        // the call after the last returns false and leaves out untouched.
        if (s->chunks.empty()) {
            return false;
        }
        out = std::move(s->chunks.front());
        s->chunks.pop_front();
        return true;
    };
}

server_http_proxy::~server_http_proxy() {
    // Set before the join, so the worker gives up at its next piece of data instead of reading the
    // whole body.
    st->cancel.store(true);
    if (st->worker.joinable()) {
        st->worker.join();
    }
}

server_http_res_ptr server_proxy_request(const server_http_req & req, const std::string & method) {
    const std::string     target = req.get_param("url");
    const common_http_url u      = split_http_url(target);
    if (u.host.empty()) {
        throw std::runtime_error("invalid target URL: missing host");
    }
    if (!u.password.empty()) {
        throw std::runtime_error("authentication in target URL is not supported");
    }
    // split_http_url strips the brackets of an IPv6 host; a colon in the host tells the log line
    // to put them back.
    const bool v6 = u.host.find(':') != std::string::npos;
    SRV_INF("proxying %s request to %s://%s%s%s:%i%s\n", method.c_str(), u.scheme.c_str(), v6 ? "[" : "", u.host.c_str(),
            v6 ? "]" : "", u.port, u.path.c_str());

    std::map<std::string, std::string> headers;
    // sizeof counts the terminating zero, hence the minus one.
    const size_t                       n_prefix = sizeof(k_header_prefix) - 1;
    for (const auto & [name, value] : req.headers) {
        // "X-Vomba-Server-Proxy-Header-Accept" is sent as "Accept". A header that is the bare
        // prefix is skipped, since its name would be empty.
        if (name.size() > n_prefix && lower(name).compare(0, n_prefix, k_header_prefix) == 0) {
            headers[name.substr(n_prefix)] = value;
        }
    }
    return std::make_unique<server_http_proxy>(method, u.scheme, u.host, u.port, u.path, headers, req.body, req.files,
                                               req.should_stop, 600, 600);
}

bool server_proxy_allowed(const common_params & params) {
    return !params.api_keys.empty() || is_loopback_host(params.hostname);
}
