/*
 * Puts an HTTP front, built on httplib, before the program's route handlers. init creates the
 * server object and installs the limits, the CORS and key checks, the error bodies and the worker
 * pool; it has to run before add_routes and start, which use that object. A pool worker serves a
 * connection through one connection_stream and publishes it in t_connection, so that callbacks on
 * the same thread can bound the read or end the connection. make_route turns the library's request
 * into a server_http_req, calls the handler, and process_handler_response returns its answer whole
 * or as a chunked stream.
 */
#include "server-http.h"

#include "server-common.h"

#include "log.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <regex>
#include <set>
#include <string_view>
#include <unordered_set>

// "%12.*s" with 12 pads and cuts the function name to twelve columns. These macros need an
// argument after the format, which is why fixed texts are logged through "%s".
#define SRV_DET(fmt, ...) LOG_INFV(LOG_LEVEL_DETAIL, "srv  %12.*s: " fmt, 12, __func__, __VA_ARGS__)
#define SRV_INF(fmt, ...) LOG_INF("srv  %12.*s: " fmt, 12, __func__, __VA_ARGS__)
#define SRV_WRN(fmt, ...) LOG_WRN("srv  %12.*s: " fmt, 12, __func__, __VA_ARGS__)
#define SRV_ERR(fmt, ...) LOG_ERR("srv  %12.*s: " fmt, 12, __func__, __VA_ARGS__)
#define SRV_DBG(fmt, ...) LOG_DBG("srv  %12.*s: " fmt, 12, __func__, __VA_ARGS__)

bool server_ci_less::operator()(const std::string & a, const std::string & b) const {
    // Strings that differ only in case are equivalent: neither sorts before the other. unsigned
    // char keeps std::tolower defined for bytes above 0x7F.
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
        return std::tolower(x) < std::tolower(y);
    });
}

std::string server_http_req::get_param(const std::string & key, const std::string & def) const {
    auto it = params.find(key);
    // def stands in for a missing key only; a parameter given with an empty value returns that
    // empty value.
    return it != params.end() ? it->second : def;
}

std::string server_http_req::get_header(const std::string & key, const std::string & def) const {
    auto it = headers.find(key);
    return it != headers.end() ? it->second : def;
}

// Turns whatever func throws into an error response of the given shape. It covers the call itself,
// not a next callback that the returned response runs later.
server_http_handler ex_wrapper(server_http_handler func, server_error_shape shape) {
    return [func = std::move(func), shape](const server_http_req & req) -> server_http_res_ptr {
        std::string message;
        error_type  type   = ERROR_TYPE_SERVER;
        int         status = 0; // 0: the class's own
        // Handlers are tried from top to bottom, so the specific types have to stand before
        // std::exception, which would catch std::invalid_argument as well.
        try {
            return func(req);
        } catch (const server_status_error & e) {
            message = e.what();
            type    = ERROR_TYPE_INVALID_REQUEST;
            status  = e.status;
        } catch (const std::invalid_argument & e) {
            message = e.what();
            type    = ERROR_TYPE_INVALID_REQUEST;
        } catch (const std::exception & e) {
            message = e.what();
            type    = ERROR_TYPE_SERVER;
        } catch (...) {
            message = "unknown error";
            type    = ERROR_TYPE_SERVER;
        }

        auto res    = std::make_unique<server_http_res>();
        res->status = 500;
        // Building the error body may throw in turn; the fallback is a fixed text that needs no
        // formatting.
        try {
            server_set_error(*res, format_error_response(message, type), shape);
            // Written after server_set_error, so the status carried by the exception has the last
            // word.
            if (status != 0) {
                res->status = status;
            }
            // client faults are warnings; ours are errors
            if (type == ERROR_TYPE_INVALID_REQUEST) {
                SRV_WRN("got exception: %s\n", res->data.c_str());
            } else {
                SRV_ERR("got exception: %s\n", res->data.c_str());
            }
        } catch (const std::exception & e) {
            SRV_ERR("got another exception: %s | while handling exception: %s\n", e.what(), message.c_str());
            res->status = 500;
            res->data   = "Internal Server Error";
        }
        return res;
    };
}

common_http_url split_http_url(const std::string & url) {
    common_http_url parts;
    const size_t    scheme_end = url.find("://");
    if (scheme_end == std::string::npos) {
        throw std::runtime_error("invalid URL: no scheme");
    }
    parts.scheme = url.substr(0, scheme_end);
    if (parts.scheme != "http" && parts.scheme != "https") {
        throw std::runtime_error("unsupported URL scheme: " + parts.scheme);
    }
    std::string rest = url.substr(scheme_end + 3);

    // user information belongs to the authority: an "@" in the path is part of the path
    const size_t at = rest.find('@');
    // Without a slash, find returns npos, which is larger than any position, so the "@" still
    // counts as part of the authority.
    if (at != std::string::npos && at < rest.find('/')) {
        const std::string userinfo = rest.substr(0, at);
        const size_t      colon    = userinfo.find(':');
        if (colon != std::string::npos) {
            parts.user     = userinfo.substr(0, colon);
            parts.password = userinfo.substr(colon + 1);
        } else {
            parts.user = userinfo;
        }
        rest = rest.substr(at + 1);
    }

    std::string  authority;
    const size_t slash = rest.find('/');
    if (slash != std::string::npos) {
        authority  = rest.substr(0, slash);
        parts.path = rest.substr(slash);
    } else {
        authority  = rest;
        parts.path = "/";
    }

    std::string port_text;
    // The colons inside brackets belong to the address. For "[::1]:8080" the closing bracket is at
    // 4, so the host is the three characters from 1, "::1", and the port text starts at 6.
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos) {
            throw std::runtime_error("invalid IPv6 URL authority: " + authority);
        }
        parts.host = authority.substr(1, close - 1);
        if (close + 1 < authority.size() && authority[close + 1] == ':') {
            port_text = authority.substr(close + 2);
        }
    } else {
        const size_t colon = authority.find(':');
        if (colon != std::string::npos) {
            parts.host = authority.substr(0, colon);
            port_text  = authority.substr(colon + 1);
        } else {
            parts.host = authority;
        }
    }

    // A colon with nothing behind it leaves port_text empty and gets the scheme's default port.
    if (!port_text.empty()) {
        // std::stoi throws std::invalid_argument for text that does not start with a number,
        // unlike the runtime_error of the other failures here; ex_wrapper reports it as an invalid
        // request.
        parts.port = std::stoi(port_text);
    } else {
        parts.port = parts.scheme == "https" ? 443 : 80;
    }
    return parts;
}

bool server_secret_equal(const std::string & a, const std::string & b) {
    // every byte of the longer text is looked at, whatever differs first
    const size_t  n    = std::max(a.size(), b.size());
    // The length has to count on its own: the shorter text is padded with zeros below, so "ab" and
    // "ab" plus a zero byte would otherwise compare equal.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? (unsigned char) a[i] : 0;
        const unsigned char y = i < b.size() ? (unsigned char) b[i] : 0;
        // Differences are collected rather than returned at once, so the running time does not
        // show where the first one is.
        diff |= (unsigned char) (x ^ y);
    }
    return diff == 0;
}

server_cors_answer server_cors_for_origin(const common_params & params, const std::string & origin) {
    server_cors_answer ans;
    const std::string & cfg = params.cors_origins;

    if (cfg == "localhost") {
        if (origin.empty()) {
            return ans;
        }
        try {
            // An origin that is no URL, such as the "null" browsers send for opaque origins,
            // throws here and ends in the warning below.
            const common_http_url u = split_http_url(origin);
            if (u.host == "localhost" || u.host == "127.0.0.1" || u.host == "::1") {
                ans.allow_origin      = origin;
                ans.allow_credentials = params.cors_credentials;
                return ans;
            }
        } catch (const std::exception &) {
        }
        SRV_WRN("(CORS) skip non-localhost origin: %s\n", origin.c_str());
        return ans;
    }

    // "*" is answered literally and never with credentials: reflecting any Origin with credentials
    // would let every web page drive and read the server
    for (const std::string & raw : common_string_split(cfg, ",")) {
        const std::string allowed = common_string_strip(raw);
        if (allowed == "*") {
            ans.allow_origin      = "*";
            ans.allow_credentials = false;
            return ans;
        }
        if (!origin.empty() && allowed == origin) {
            ans.allow_origin      = origin;
            ans.allow_credentials = params.cors_credentials;
            return ans;
        }
    }
    return ans;
}

// ---------------------------------------------------------------------------------------------
// The library's server with what this version lacks: a Unix-domain listener and a worker pool that grows.

namespace {

// Declared ahead because connection_stream uses it before its definition.
std::string sockaddr_text(const sockaddr_storage & sa, int & port);

// Waits up to timeout_ms for the socket to be ready for events; false on time-out or error.
bool socket_wait(int fd, short events, int64_t timeout_ms) {
    pollfd p{ fd, events, 0 };
    while (true) {
        // poll takes an int, so a longer time-out is clamped. A wait interrupted by a signal
        // starts again with the full time.
        const int n = ::poll(&p, 1, (int) std::min<int64_t>(timeout_ms, INT32_MAX));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A hang-up or socket error also counts as ready; the recv or send that follows then
        // reports it.
        return n > 0;
    }
}

// One connection's byte stream over all of its requests. The library reads ahead into a buffer of
// each request's own stream and drops it afterwards, so pipelined requests behind the first were lost;
// this buffer lives as long as the connection.
class connection_stream : public httplib::Stream {
  public:
    connection_stream(socket_t sock, int64_t read_ms, int64_t write_ms) :
        sock(sock), read_ms(read_ms), write_ms(write_ms) {}

    bool has_buffered() const { return off < buf.size(); }

    // A new request: what it reads is no longer counted against an earlier body budget.
    void begin_request() {
        // buf and off are left alone, since they may already hold the start of this request.
        budget      = 0;
        used        = 0;
        over_budget = false;
        unread_body = false;
    }

    // From now on at most n more bytes are read for this request; past that reads fail.
    void limit_rest(size_t n) {
        // Counting starts afresh, so the header bytes already handed out are free. Body bytes that
        // were read ahead into buf do count, because read adds them to used when it delivers them.
        budget = n;
        used   = 0;
    }

    bool over_budget = false;
    // answered before its body was read: the body must not be taken for the next request
    bool unread_body = false;

    // Buffered bytes are checked first: a request that lies completely in buf would otherwise wait
    // for data that is not coming.
    bool is_readable() const override { return has_buffered() || socket_wait(sock, POLLIN, read_ms); }

    bool is_writable() const override { return socket_wait(sock, POLLOUT, write_ms); }

    ssize_t read(char * ptr, size_t size) override {
        if (budget > 0) {
            // The -1 makes the library's read fail; over_budget tells the error handler to answer
            // 413 and the connection loop to stop.
            if (used >= budget) {
                over_budget = true;
                return -1;
            }
            // With a budget of 10 and 8 used, a request for 4 bytes gets 2, and the next read
            // fails.
            size = std::min(size, budget - used);
        }
        if (!has_buffered()) {
            if (!socket_wait(sock, POLLIN, read_ms)) {
                return -1;
            }
            buf.resize(k_chunk);
            off             = 0;
            const ssize_t n = ::recv(sock, buf.data(), buf.size(), 0);
            // 0 means that the peer has closed and is passed on as such. Clearing buf matters: it
            // was just resized with off at 0, so has_buffered would report 4096 bytes that never
            // arrived.
            if (n <= 0) {
                buf.clear();
                return n;
            }
            buf.resize((size_t) n);
        }
        // Delivers from the buffer alone, so a read may return fewer bytes than asked for.
        const size_t n = std::min(size, buf.size() - off);
        std::memcpy(ptr, buf.data() + off, n);
        off += n;
        used += n;
        return (ssize_t) n;
    }

    // A stream writes an event a token: the socket is waited for only when it has no room, not polled
    // before every write.
    ssize_t write(const char * ptr, size_t size) override {
        while (true) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE, and
            // MSG_DONTWAIT makes this one call non-blocking. The count may be less than size, so
            // callers have to loop as write_chunk does.
            const ssize_t n = ::send(sock, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                return n;
            }
            // An interrupted send is repeated at once; only a full socket buffer waits, for at
            // most write_ms each time.
            if (errno != EINTR && !is_writable()) {
                return -1;
            }
        }
    }

    void get_remote_ip_and_port(std::string & ip, int & port) const override {
        sockaddr_storage sa{};
        socklen_t        len = sizeof(sa);
        // On failure ip and port keep the values they came with.
        if (::getpeername(sock, (sockaddr *) &sa, &len) == 0) {
            ip = sockaddr_text(sa, port);
        }
    }

    void get_local_ip_and_port(std::string & ip, int & port) const override {
        sockaddr_storage sa{};
        socklen_t        len = sizeof(sa);
        if (::getsockname(sock, (sockaddr *) &sa, &len) == 0) {
            ip = sockaddr_text(sa, port);
        }
    }

    socket_t socket() const override { return sock; }

  private:
    static constexpr size_t k_chunk = 4096;

    socket_t          sock;
    int64_t           read_ms;
    int64_t           write_ms;
    // The bytes from off to the end of buf have been received but not yet handed out.
    std::vector<char> buf;
    size_t            off    = 0;
    size_t            budget = 0; // 0: no limit
    size_t            used   = 0;
};

// The connection the calling worker serves: the middleware and the error handler run on that thread.
thread_local connection_stream * t_connection = nullptr;

class server_httplib : public httplib::Server {
  public:
    bool bind_unix(const std::string & path) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return false;
        }
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // A path exactly as long as sun_path is refused too, because the terminating zero has to
        // fit; the memcpy below copies it with the text.
        if (path.size() >= sizeof(addr.sun_path)) {
            ::close(fd);
            return false;
        }
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        // bind fails when the path already exists, and nothing here removes it.
        if (::bind(fd, (const sockaddr *) &addr, sizeof(addr)) != 0 || ::listen(fd, SOMAXCONN) != 0) {
            ::close(fd);
            return false;
        }
        // The library accepts on svr_sock_, so listen_after_bind works from here as it does after
        // bind_to_port.
        svr_sock_ = fd;
        return true;
    }

    // The library listens with a backlog of 5: a burst of clients would overflow it.
    void raise_backlog() {
        // Calling listen again on a listening socket just changes its backlog, so this has to
        // follow the bind that sets svr_sock_.
        const socket_t fd = svr_sock_;
        if (fd != INVALID_SOCKET) {
            ::listen(fd, SOMAXCONN);
        }
    }

  private:
    // The library's keep-alive loop with one stream for the whole connection (see connection_stream).
    bool process_and_close_socket(socket_t sock) override {
        // The library keeps seconds and microseconds apart; 1 s and 500000 us become 1500 ms.
        connection_stream strm(sock, (int64_t) read_timeout_sec_ * 1000 + read_timeout_usec_ / 1000,
                               (int64_t) write_timeout_sec_ * 1000 + write_timeout_usec_ / 1000);
        bool ret = false;
        for (size_t left = keep_alive_max_count_; left > 0; --left) {
            // Pipelined bytes in the buffer are served straight away: the socket may stay silent
            // although a request is waiting.
            if (!strm.has_buffered() && !wait_next_request(sock)) {
                break;
            }
            bool connection_closed = false;
            strm.begin_request();
            t_connection = &strm;
            // left == 1 tells the library that this is the connection's last request, so its
            // answer can say so.
            ret          = process_request(strm, left == 1, connection_closed, nullptr);
            t_connection = nullptr;
            // an oversized body was left half read: what follows on the connection is not a request
            if (!ret || connection_closed || strm.over_budget || strm.unread_body) {
                break;
            }
        }
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        return ret;
    }

    // The next request's first bytes within the keep-alive time-out, given up when the server stops.
    bool wait_next_request(socket_t sock) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
        // Waiting in slices of 50 ms lets the worker notice a stop, which invalidates svr_sock_,
        // long before the keep-alive time is up. A peer that has closed counts as readable, and
        // process_request then fails on the empty read.
        while (svr_sock_ != INVALID_SOCKET) {
            if (socket_wait(sock, POLLIN, 50)) {
                return true;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
        }
        return false;
    }
};

// Permanent workers plus up to n_extra more while all are busy; an extra worker ends after idle_s idle.
class server_thread_pool : public httplib::TaskQueue {
  public:
    server_thread_pool(size_t n_base, size_t n_extra, int idle_s) : n_max(n_base + n_extra), idle(idle_s) {
        // The threads start in the constructor's body, when the mutex and conditions declared
        // further down are already initialised.
        for (size_t i = 0; i < n_base; ++i) {
            permanent.emplace_back([this] { work(true); });
        }
        n_threads = n_base;
    }

    void enqueue(std::function<void()> fn) override {
        std::unique_lock<std::mutex> lock(mutex);
        jobs.push_back(std::move(fn));
        // n_idle still includes workers that were notified but have not got the lock back, so it
        // is compared with all queued jobs: with two idle and two jobs nothing is started, a third
        // job starts an extra worker.
        if (jobs.size() > n_idle && n_threads < n_max) {
            // Counted before the thread exists, so the limit holds for the next caller and a
            // shutdown right after this still waits for the new worker.
            n_threads++;
            n_extra_alive++;
            std::thread([this] { work(false); }).detach();
        }
        cond.notify_one();
    }

    void shutdown() override {
        {
            std::unique_lock<std::mutex> lock(mutex);
            shut = true;
        }
        cond.notify_all();
        // Joined without holding the mutex, because the workers need it to finish.
        for (auto & t : permanent) {
            t.join();
        }
        std::unique_lock<std::mutex> lock(mutex);
        // Extra workers are detached and cannot be joined. They use this object's members, so
        // shutdown returns only after the last one has signed off.
        cond_extra_done.wait(lock, [this] { return n_extra_alive == 0; });
    }

  private:
    void work(bool is_permanent) {
        server_thread_no_wake_preemption();
        std::unique_lock<std::mutex> lock(mutex);
        while (true) {
            n_idle++;
            if (is_permanent) {
                cond.wait(lock, [this] { return shut || !jobs.empty(); });
            } else {
                // An extra worker whose wait times out finds no job and leaves the loop below.
                cond.wait_for(lock, std::chrono::seconds(idle), [this] { return shut || !jobs.empty(); });
            }
            n_idle--;
            // shut alone does not end a worker: jobs queued before the shutdown are still run, and
            // a worker leaves once the queue is empty.
            if (jobs.empty()) {
                if (shut || !is_permanent) {
                    break;
                }
                continue;
            }
            auto fn = std::move(jobs.front());
            jobs.pop_front();
            // The job runs without the lock; otherwise one request would block all other workers
            // and enqueue.
            lock.unlock();
            fn();
            lock.lock();
        }
        n_threads--;
        if (!is_permanent) {
            // The count and the notification happen under one lock, so shutdown cannot see zero
            // and let the pool be destroyed before cond_extra_done has been notified.
            n_extra_alive--;
            cond_extra_done.notify_all();
        }
    }

    const size_t n_max;
    const int    idle;

    std::mutex                       mutex;
    std::condition_variable          cond;
    std::condition_variable          cond_extra_done;
    std::list<std::function<void()>> jobs;
    std::vector<std::thread>         permanent;
    // Once the pool is built, these counters and shut are read and changed under mutex.
    size_t                           n_threads     = 0;
    size_t                           n_idle        = 0;
    size_t                           n_extra_alive = 0;
    bool                             shut          = false;
};

std::string sockaddr_text(const sockaddr_storage & sa, int & port) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (sa.ss_family == AF_INET) {
        const auto * a = (const sockaddr_in *) &sa;
        inet_ntop(AF_INET, &a->sin_addr, buf, sizeof(buf));
        port = ntohs(a->sin_port);
    } else if (sa.ss_family == AF_INET6) {
        const auto * a = (const sockaddr_in6 *) &sa;
        inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof(buf));
        port = ntohs(a->sin6_port);
    } else {
        // Families without ports, such as Unix sockets, give an empty text and -1, which
        // find_request_socket takes as a reason to give up.
        port = -1;
    }
    return buf;
}

// The socket of a request being served, found by its two endpoints; -1 when not found (Unix sockets).
// The library keeps that socket open until the handler returns, so the descriptor stays valid meanwhile.
int find_request_socket(const httplib::Request & req) {
    if (req.remote_port < 0 || req.local_port < 0) {
        return -1;
    }
    DIR * dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return -1;
    }
    int found = -1;
    while (const dirent * ent = readdir(dir)) {
        char *     end = nullptr;
        const long fd  = std::strtol(ent->d_name, &end, 10);
        // Skips "." and "..", and takes an entry only when its whole name is a number.
        if (end == ent->d_name || *end != '\0') {
            continue;
        }
        sockaddr_storage local{};
        sockaddr_storage peer{};
        socklen_t        ll = sizeof(local);
        socklen_t        pl = sizeof(peer);
        // Files, pipes and the listening socket fail one of these two calls, which leaves only
        // connected sockets.
        if (getsockname((int) fd, (sockaddr *) &local, &ll) != 0 || getpeername((int) fd, (sockaddr *) &peer, &pl) != 0) {
            continue;
        }
        int lport = -1;
        int pport = -1;
        sockaddr_text(local, lport);
        const std::string paddr = sockaddr_text(peer, pport);
        // All connections to this server share the local port; the peer's address and port tell
        // them apart. Both address texts come from sockaddr_text, so they are written alike.
        if (lport == req.local_port && pport == req.remote_port && paddr == req.remote_addr) {
            found = (int) fd;
            break;
        }
    }
    closedir(dir);
    return found;
}

bool socket_is_closed(int fd) {
    char          c;
    // MSG_PEEK leaves the byte in the socket, so a pipelined request is not damaged by the check.
    // 0 is the peer's orderly close, and EAGAIN means open but silent.
    const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) {
        return true;
    }
    if (n < 0) {
        return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    }
    return false;
}

// Form encoding: "a b&c" becomes "a+b%26c". A literal plus becomes "%2B", which keeps it apart
// from a space.
std::string encode_query_component(const std::string & s) {
    static const char * hex = "0123456789ABCDEF";
    std::string         out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += (char) c;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string percent_decode(const std::string & s) {
    auto hexval = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // Both digits have to be there: in "%41" the test is 2 < 3 and yields "A". An incomplete
        // or non-hex sequence is copied as it stands, and "+" is not turned into a space.
        if (s[i] == '%' && i + 2 < s.size()) {
            const int hi = hexval(s[i + 1]);
            const int lo = hexval(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += (char) (hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

// "/slots/:id_slot" as the library's regular expression, with the names of its parameters.
std::string route_pattern(const std::string & path, std::vector<std::string> & names) {
    // "/slots/:id_slot" becomes "/slots/([^/]+)" with the name "id_slot". Literal parentheses are
    // escaped, so group i + 1 belongs to names[i], which make_route relies on.
    std::string out;
    size_t      i = 0;
    while (i < path.size()) {
        // A colon opens a parameter only at the start of a segment; the one in "/a:b" is literal.
        if (path[i] == ':' && (i == 0 || path[i - 1] == '/')) {
            size_t j = i + 1;
            while (j < path.size() && path[j] != '/') j++;
            names.push_back(path.substr(i + 1, j - i - 1));
            out += "([^/]+)";
            i = j;
            continue;
        }
        if (std::strchr("\\^$.|?*+()[]{}", path[i]) != nullptr) {
            out += '\\';
        }
        out += path[i];
        i++;
    }
    return out;
}

const std::unordered_set<std::string> & ui_paths() {
    // These paths are answered even while ready is still false.
    static const std::unordered_set<std::string> paths = { "/" };
    return paths;
}

const std::unordered_set<std::string> & public_paths() {
    // Paths that need no API key, compared with the full request path. The set is built once, on
    // the first call, and the language makes that initialisation thread-safe.
    static const std::unordered_set<std::string> paths = [] {
        std::unordered_set<std::string> p = { "/health", "/v1/health", "/models", "/v1/models" };
        p.insert(ui_paths().begin(), ui_paths().end());
        return p;
    }();
    return paths;
}

std::string body_too_large(const std::string & message, server_error_shape shape) {
    json err    = format_error_response(message, ERROR_TYPE_INVALID_REQUEST);
    // format_error_response is given a class of error, not a status, so the code is set by hand to
    // agree with the 413 of the response.
    err["code"] = 413;
    return safe_json_to_str(server_error_body(err, shape));
}

} // namespace

// Keeps the library's types behind a pointer. body_limit is 0 until init stores it, and get, post
// and del hand it to their routes.
struct server_http_context::holder {
    std::unique_ptr<server_httplib> server;
    size_t                          body_limit = 0;
};

server_http_context::server_http_context() : srv(std::make_unique<holder>()) {}

server_http_context::~server_http_context() = default;

// Returns false, after logging why, when the configuration cannot be served. port and host may
// differ from params afterwards, and start uses the members.
bool server_http_context::init(const common_params & params) {
    prefix = params.api_prefix;
    port   = params.port;
    host   = params.hostname;

    bool        gcp_enabled = false;
    int32_t     gcp_port    = 0;
    std::string gcp_health;
    try {
        // Reads the platform settings on construction and throws when the port is not a number.
        const gcp_params gcp;
        gcp_enabled = gcp.enabled;
        gcp_port    = gcp.port;
        gcp_health  = gcp.health_route;
    } catch (const std::exception & e) {
        // a platform port that is not a number ends the start-up with a message, not an abort
        SRV_ERR("AIP_HTTP_PORT is not a valid port: %s\n", e.what());
        return false;
    }
    // Compared before port is replaced below, so the warning can name both values.
    if (gcp_enabled && gcp_port != port) {
        SRV_WRN("AIP_MODE is PREDICTION: listening on AIP_HTTP_PORT %d instead of %d\n", gcp_port, port);
    }
    if (gcp_enabled) {
        port = gcp_port;
        host = gcp_listen_host(params, gcp_enabled);
        if (!params.hostname_set) {
            SRV_INF("Google Cloud Platform compat: no --host given, listening on all interfaces (%s) at "
                     "AIP_HTTP_PORT %d\n",
                     host.c_str(), port);
        }
    }
    // the platform's health checker sends no key; the predict route keeps the check
    const std::string health_path = gcp_enabled && !gcp_health.empty() ? prefix + gcp_health : std::string();

    // there is no TLS in this build: either file alone would promise an encrypted server that is not
    if (!params.ssl_key_file.empty() || !params.ssl_cert_file.empty()) {
        SRV_ERR("%s", "the server is built without SSL support\n");
        return false;
    }

    // Everything below is set on this object; a second call to init would replace it together with
    // its routes.
    srv->server = std::make_unique<server_httplib>();
    auto & s    = *srv->server;

    s.set_default_headers({ { "Server", "vombakit" } });

    // Takes what escapes a route handler, such as a throw from a route that add_routes did not
    // wrap in ex_wrapper.
    s.set_exception_handler([](const httplib::Request &, httplib::Response & res, const std::exception_ptr & ep) {
        std::string message;
        try {
            std::rethrow_exception(ep);
        } catch (const std::exception & e) {
            message = e.what();
        } catch (...) {
            message = "Unknown Exception";
        }
        res.status = 500;
        res.set_content(message, "text/plain");
        SRV_ERR("got exception: %s\n", message.c_str());
    });

    const size_t body_limit = (size_t) params.max_body_size;
    srv->body_limit         = body_limit;
    // the library refuses a larger Content-Length itself (413) and skips the body without keeping it
    s.set_payload_max_length(body_limit);

    s.set_error_handler([this, body_limit](const httplib::Request & req, httplib::Response & res) {
        // an empty body: no route took the request (a handler's own 404 carries its body)
        if (res.status == 404 && res.body.empty()) {
            // A non-empty list means that the path exists under another method: a POST to a
            // GET-only route is answered 405 with "Allow: GET".
            const std::string allow = allowed_methods(req.path);
            if (!allow.empty()) {
                res.status = 405;
                res.set_header("Allow", allow);
                res.set_content(server_body_method_not_allowed(req.method, shape_of_pattern(req.path)),
                                "application/json; charset=utf-8");
                return;
            }
            // No registered pattern matches at this point, so shape_of falls back to the default
            // shape.
            res.set_content(server_body_not_found(shape_of(req.path)), "application/json; charset=utf-8");
            return;
        }
        if (res.status == 404) {
            return; // the handler's own answer
        }
        const bool over_budget = t_connection != nullptr && t_connection->over_budget;
        if (over_budget) {
            // a chunked body that ran past its budget fails the library's read as a plain 400
            res.status = 413;
            res.set_header("Connection", "close");
        }
        // The 413 from make_route already carries a body and is left as it is.
        if (res.status != 413 || !res.body.empty()) {
            return;
        }
        // the library's own 413s come without a body: a Content-Length over the limit, or a form body
        // over the library's fixed bound for forms
        const bool form = !over_budget &&
                          req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0 &&
                          req.get_header_value<uint64_t>("Content-Length") <= body_limit;
        const std::string message = form ? "form-encoded request body is larger than the form limit"
                                         : "request body is larger than the limit of " + std::to_string(body_limit) +
                                               " bytes";
        res.set_content(body_too_large(message, shape_of_pattern(req.path)), "application/json; charset=utf-8");
    });

    s.set_read_timeout(params.timeout_read);
    s.set_write_timeout(params.timeout_write);
    // a streamed answer is many small writes: without this, a write behind one not yet acknowledged
    // (the chunked body's end right after the last event) waits for the peer's delayed ACK
    s.set_tcp_nodelay(true);

    const bool reuse_port = params.reuse_port;
    // These options replace the library's own. SO_REUSEADDR lets a restarted server bind while old
    // connections are still in TIME_WAIT; SO_REUSEPORT is set only on request, since it lets
    // several processes share the port.
    s.set_socket_options([reuse_port](socket_t sock) {
        int on = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        if (reuse_port) {
            setsockopt(sock, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
        }
    });

    // only the last characters of a single key, never the key itself
    if (params.api_keys.size() == 1) {
        const std::string & k = params.api_keys[0];
        // A key of four characters or fewer would be shown whole, so nothing of it is printed.
        SRV_DET("api_keys: ****%s\n", k.size() > 4 ? k.substr(k.size() - 4).c_str() : "");
    } else if (params.api_keys.size() > 1) {
        SRV_DET("api_keys: %zu keys loaded\n", params.api_keys.size());
    }

    // The handler below runs long after init has returned, so it owns copies instead of holding
    // the params reference.
    const common_params      params_copy = params;
    std::vector<std::string> api_keys    = params.api_keys;
    s.set_pre_routing_handler([this, params_copy, api_keys, body_limit, health_path](const httplib::Request & req,
                                                                                    httplib::Response &       res) {
        // Set before any early answer, so a browser page can also read the 401 and 503 answers.
        const server_cors_answer cors = server_cors_for_origin(params_copy, req.get_header_value("Origin"));
        if (!cors.allow_origin.empty()) {
            res.set_header("Access-Control-Allow-Origin", cors.allow_origin);
            if (cors.allow_origin != "*") {
                // The answer depends on the Origin header; without this a cache could give one
                // origin's answer to another.
                res.set_header("Vary", "Origin");
            }
            if (cors.allow_credentials) {
                res.set_header("Access-Control-Allow-Credentials", "true");
            }
        }

        // an answer given here comes before the body is read: the connection ends with it, or the
        // body's bytes would be served as a request of their own
        const auto answered = [&req, &res]() {
            if (req.has_header("Transfer-Encoding") || req.get_header_value<uint64_t>("Content-Length") > 0) {
                res.set_header("Connection", "close");
                if (t_connection != nullptr) {
                    t_connection->unread_body = true;
                }
            }
            return httplib::Server::HandlerResponse::Handled;
        };

        if (t_connection != nullptr && req.has_header("Transfer-Encoding")) {
            // the library takes chunked bodies whole, whatever their size; the chunk framing counts as
            // well, so the read stops at twice the limit and the body itself is checked by the route
            t_connection->limit_rest(2 * body_limit);
        }

        // Stands before the readiness and key checks because browsers send a preflight without
        // credentials; a 401 here would block the real request.
        if (req.method == "OPTIONS") {
            res.set_header("Access-Control-Allow-Credentials", cors.allow_credentials ? "true" : "false");
            res.set_header("Access-Control-Allow-Methods", params_copy.cors_methods);
            res.set_header("Access-Control-Allow-Headers", params_copy.cors_headers);
            res.set_content("", "text/html");
            return answered();
        }

        // Until ready is set, everything but the UI path gets 503, the health paths included.
        if (!ready.load() && ui_paths().count(req.path) == 0) {
            res.status = 503;
            res.set_content(server_body_loading(shape_of(req.path)),
                            "application/json; charset=utf-8");
            return answered();
        }

        // The model lists are public only as long as model_list_needs_key is off.
        const bool is_public = public_paths().count(req.path) != 0 &&
                               !(model_list_needs_key && (req.path == "/models" || req.path == "/v1/models"));
        if (!api_keys.empty() && !is_public && (health_path.empty() || req.path != health_path)) {
            std::string key = req.get_header_value("Authorization");
            // X-Api-Key is looked at only when Authorization is missing or empty. "Bearer " is cut
            // off if present; otherwise the value is compared as it came.
            if (key.empty()) {
                key = req.get_header_value("X-Api-Key");
            }
            if (key.rfind("Bearer ", 0) == 0) {
                key = key.substr(7);
            }
            bool ok = false;
            // All keys are compared without leaving early, so the time taken does not show which
            // one matched.
            for (const auto & k : api_keys) {
                ok |= server_secret_equal(key, k);
            }
            if (!ok) {
                res.status = 401;
                res.set_content(server_body_invalid_key(shape_of(req.path)),
                                "application/json; charset=utf-8");
                SRV_WRN("%s", "unauthorized: Invalid API Key\n");
                return answered();
            }
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    int n_threads = params.threads_http;
    if (n_threads < 1) {
        const int hw = (int) std::thread::hardware_concurrency();
        // With 8 hardware threads and n_parallel 4 this is max(7, 8) = 8. hardware_concurrency may
        // return 0 when the number is unknown, and then n_parallel + 4 wins.
        n_threads    = std::max(hw - 1, params.n_parallel + 4);
    }
    SRV_DET("using %d threads for HTTP server\n", n_threads);
    // The library calls this when it starts to listen and deletes the pool itself. A worker is
    // tied to its connection for as long as that lasts, hence up to 1024 extra ones, which end
    // after 3 idle seconds.
    s.new_task_queue = [n_threads] { return new server_thread_pool((size_t) n_threads, 1024, 3); };

    if (params.ui) {
        if (!params.path.empty()) {
            if (!s.set_mount_point(prefix + "/", params.path)) {
                SRV_ERR("static assets path not found: %s\n", params.path.c_str());
                return false;
            }
        }
    } else {
        SRV_INF("%s", "The UI is disabled\n");
        SRV_INF("%s", "Use --ui/--no-ui (or deprecated --webui/--no-webui) to enable/disable\n");
    }
    return true;
}

// Binds, then listens on a thread of its own; returns false only when the bind fails. A host that
// ends in ".sock" is taken as the path of a Unix socket.
bool server_http_context::start() {
    auto & s = *srv->server;

    const bool is_sock = host.size() >= 5 && host.compare(host.size() - 5, 5, ".sock") == 0;
    bool       ok      = false;
    if (is_sock) {
        SRV_DET("%s", "setting address family to AF_UNIX\n");
        ok = s.bind_unix(host);
    } else {
        SRV_DET("%s", "binding port with default address family\n");
        // Port 0 lets the system choose; the chosen port is stored, so that listen_address names
        // the real one.
        if (port == 0) {
            const int p = s.bind_to_any_port(host);
            ok          = p > 0;
            if (ok) port = p;
        } else {
            ok = s.bind_to_port(host, port);
        }
    }
    if (!ok) {
        SRV_ERR("couldn't bind HTTP server socket, hostname: %s, port: %d\n", host.c_str(), port);
        return false;
    }
    s.raise_backlog();

    // The thread holds a reference to the server object, which therefore has to outlive
    // listener_thread.
    listener_thread = std::thread([&s] { s.listen_after_bind(); });

    // this library version cannot say when it listens: wait for its running flag, bounded
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!s.is_running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    if (is_sock) {
        listen_address = "unix://" + host;
    } else {
        const bool v6  = host.find(':') != std::string::npos;
        // The temporary bracketed string lives until the end of the full expression, so its
        // c_str() is still valid inside the call.
        listen_address = common_string_format("http://%s:%d", v6 ? ("[" + host + "]").c_str() : host.c_str(), port);
    }
    return true;
}

void server_http_context::stop() const {
    // Does nothing before init. The listening thread is told to end but is not joined here.
    if (srv && srv->server) {
        srv->server->stop();
    }
}

namespace {

// One chunk of a chunked body in one write, framed as the library frames it (hex size, CRLF, data,
// CRLF) but without its copies and allocations each event.
bool write_chunk(connection_stream & strm, const std::string & data, std::string & framed) {
    using namespace std::string_view_literals;
    static const char hex[] = "0123456789abcdef";
    // Two hex digits a byte is the most a size_t can need.
    char              size[2 * sizeof(size_t)];
    size_t            n = sizeof(size);
    // Digits are written from the end backwards: 300 bytes are 0x12C, stored as c, 2, 1 and read
    // as "12c". The first condition forces at least one digit for a size of 0.
    for (size_t v = data.size(); n == sizeof(size) || v > 0; v >>= 4) {
        size[--n] = hex[v & 15];
    }
    // Only emptied, so the caller's string keeps its memory for the next chunk.
    framed.clear();
    framed.append(size + n, sizeof(size) - n);
    framed += "\r\n"sv;
    framed += data;
    framed += "\r\n"sv;
    for (size_t off = 0; off < framed.size();) {
        // The stream may take only part of the data, so the rest is offered again until the frame
        // is out.
        const ssize_t k = strm.write(framed.data() + off, framed.size() - off);
        if (k < 0) {
            return false;
        }
        off += (size_t) k;
    }
    return true;
}

// Hands a handler's answer to the library. Without next the body is complete and set at once; with
// next the library pulls chunks after the route has returned, so the request and the response have
// to be kept alive until then.
void process_handler_response(std::shared_ptr<server_http_req> req, server_http_res_ptr res_in,
                              httplib::Response & res) {
    res.status = res_in->status;
    if (!res_in->next) {
        for (const auto & [k, v] : res_in->headers) {
            res.set_header(k, v);
        }
        res.set_content(res_in->data, res_in->content_type);
        // Runs when the body has been handed over, before the library sends it.
        res_in->on_complete();
        return;
    }

    // Asks a reverse proxy such as nginx not to collect the stream, which would hold events back.
    res_in->headers["X-Accel-Buffering"] = "no";
    for (const auto & [k, v] : res_in->headers) {
        res.set_header(k, v);
    }
    // The library stores its callbacks in std::function, which needs copyable captures; a
    // unique_ptr is not, and both callbacks share the response.
    std::shared_ptr<server_http_res> r(std::move(res_in));
    const std::string                content_type = r->content_type;
    httplib::Response *              lres         = &res; // the library's, alive while it writes the body
    res.set_chunked_content_provider(
        content_type,
        // the buffers are kept from event to event; direct: 1 when the chunks go straight to the connection
        [r, lres, chunk = std::string(), framed = std::string(), direct = -1](size_t, httplib::DataSink & sink) mutable
        -> bool {
            chunk.clear();
            // The last call may return false and still fill chunk, so the data is written before
            // more is looked at.
            const bool more = r->next(chunk);
            // An empty chunk must not be written: a chunk of size 0 marks the end of a chunked
            // body.
            if (!chunk.empty()) {
                // Decided at the first chunk and not earlier, because the library adds
                // Content-Encoding only after the route has returned.
                if (direct < 0) {
                    // a compressed body is framed by the library after its compressor
                    direct = t_connection != nullptr && !lres->has_header("Content-Encoding") ? 1 : 0;
                }
                if (!(direct ? write_chunk(*t_connection, chunk, framed) : sink.write(chunk.data(), chunk.size()))) {
                    return false;
                }
                SRV_DBG("http: streamed chunk: %s\n", chunk.c_str());
            }
            if (more) {
                return true;
            }
            // the library takes false for a cancelled body and drops the connection: a finished
            // stream says true, so the connection stays open for the next request
            sink.done();
            SRV_DBG("%s", "http: stream ended\n");
            return true;
        },
        [r, req](bool) mutable {
            // The response goes before the request: destroying a server_http_proxy joins its
            // worker, and that worker may still call should_stop, which uses the request_holder
            // that req keeps alive.
            r->on_complete();
            r.reset();
            req.reset();
        });
}

// State behind should_stop for one request: the descriptor found for it, the time of the next look
// and the last result.
struct request_holder {
    std::function<bool()> should_stop;
    int                   fd = -2; // -2 not looked up yet
    // a stream asks before every event: the socket is looked at once in a while, and a write to a
    // closed one fails anyway
    std::chrono::steady_clock::time_point next_look{};
    bool                                  closed = false;
};

// Builds the library's handler for a route: checks the size, copies the request into a
// server_http_req, runs the handler and passes on its answer. names are the path parameters in the
// order of the pattern's groups.
httplib::Server::Handler make_route(const server_http_handler & handler, std::vector<std::string> names, bool is_post,
                                    size_t body_limit, server_error_shape shape) {
    return [handler, names, is_post, body_limit, shape](const httplib::Request & lreq, httplib::Response & lres) {
        if (lreq.body.size() > body_limit) {
            // a chunked body under the read budget but over the limit
            lres.status = 413;
            lres.set_content(body_too_large("request body is larger than the limit of " + std::to_string(body_limit) +
                                            " bytes",
                                            shape),
                             "application/json; charset=utf-8");
            return;
        }
        auto holder = std::make_shared<request_holder>();
        // the check is only valid while the library serves the request: a streamed body keeps it
        // alive until released, which happens before the library closes the socket
        const httplib::Request * lreq_ptr = &lreq;
        // Captures a raw pointer because the holder stores this very function: a shared_ptr in it
        // would keep the holder alive forever.
        holder->should_stop = [holder_raw = holder.get(), lreq_ptr]() {
            if (holder_raw->fd == -2) {
                // Looked up on first use, since it walks all open descriptors, and only once: a
                // failed search leaves -1, not -2.
                holder_raw->fd = find_request_socket(*lreq_ptr);
            }
            const auto now = std::chrono::steady_clock::now();
            // Within 20 ms of the last look the stored result is returned. Once closed it stays
            // closed, and a request whose socket was not found is never reported as closed.
            if (holder_raw->fd < 0 || holder_raw->closed || now < holder_raw->next_look) {
                return holder_raw->closed;
            }
            holder_raw->next_look = now + std::chrono::milliseconds(20);
            holder_raw->closed    = socket_is_closed(holder_raw->fd);
            return holder_raw->closed;
        };

        // The deleter owns a reference to the holder, so the raw pointer in should_stop is valid
        // for as long as req exists.
        auto req = std::shared_ptr<server_http_req>(new server_http_req{ {}, {}, lreq.path, {}, lreq.body, {}, holder->should_stop },
                                                    [holder](server_http_req * p) { delete p; });

        for (const auto & [k, v] : lreq.params) {
            // A repeated parameter keeps only its last value here, while query_string below holds
            // each of them.
            req->params[k] = v;
        }
        // matches[0] is the whole path, so the groups start at 1. Written after the query
        // parameters, a path parameter replaces a query parameter of the same name.
        for (size_t i = 0; i < names.size() && i + 1 < lreq.matches.size(); ++i) {
            req->params[names[i]] = percent_decode(lreq.matches[i + 1].str());
        }
        for (const auto & [k, v] : lreq.headers) {
            req->headers[k] = v;
        }
        // Rebuilt from the parsed parameters, which the library keeps sorted by name: "b=1&a=2"
        // comes out as "a=2&b=1".
        for (const auto & [k, v] : lreq.params) {
            if (!req->query_string.empty()) req->query_string += "&";
            req->query_string += encode_query_component(k) + "=" + encode_query_component(v);
        }

        if (is_post && lreq.is_multipart_form_data()) {
            // A multipart form becomes a JSON object, which replaces the raw body. Parts with a
            // file name go to files instead, where the last one of a name stays.
            json fields = json::object();
            for (const auto & [name, part] : lreq.files) {
                if (!part.filename.empty()) {
                    uploaded_file f;
                    f.data.assign(part.content.begin(), part.content.end());
                    f.filename         = part.filename;
                    f.content_type     = part.content_type;
                    req->files[name]   = std::move(f);
                    continue;
                }
                // A field sent once stays a string; "a" followed by "b" turns into ["a"] and then
                // ["a","b"].
                if (!fields.contains(name)) {
                    fields[name] = part.content;
                } else {
                    if (!fields[name].is_array()) {
                        // Copied first, because the assignment on the next line overwrites the
                        // value it is built from.
                        json first   = fields[name];
                        fields[name] = json::array({ first });
                    }
                    fields[name].push_back(part.content);
                }
            }
            // strict makes dump throw on bytes that are not valid UTF-8 instead of replacing them,
            // and the handler is then not called.
            req->body = fields.dump(-1, ' ', false, json::error_handler_t::strict);
        }

        server_http_res_ptr res = handler(*req);
        process_handler_response(req, std::move(res), lres);
    };
}

} // namespace

// Needs the server object from init, since each route is registered with the library straight
// away.
void server_http_context::add_routes(const std::vector<server_route> & routes) {
    for (const server_route & r : routes) {
        const server_http_handler h = r.wrapped ? ex_wrapper(r.handler, r.shape) : r.handler;
        // Recorded before the call to get, post or del, which read the shape back through
        // shape_of. The shape is kept per path, so the last route added for a path sets it for
        // error answers.
        route_shapes[prefix + r.path] = r.shape;
        route_methods[prefix + r.path].insert(r.method);
        const std::string method = r.method;
        if (method == "GET") {
            get(r.path, h);
        } else if (method == "POST") {
            post(r.path, h);
        } else if (method == "DELETE") {
            del(r.path, h);
        } else {
            SRV_ERR("route %s %s: unknown method\n", r.method, r.path.c_str());
        }
    }
}

namespace {

// A request path against a registered one whose ":name" segments match any one segment.
bool path_matches(const std::string & pattern, const std::string & path) {
    // Walks pattern and path together: "/slots/:id_slot" matches "/slots/3" but not "/slots/3/x"
    // or "/slots/".
    size_t i = 0;
    size_t j = 0;
    while (i < pattern.size() && j < path.size()) {
        if (pattern[i] == ':' && (i == 0 || pattern[i - 1] == '/')) {
            while (i < pattern.size() && pattern[i] != '/') i++;
            const size_t start = j;
            while (j < path.size() && path[j] != '/') j++;
            // A parameter needs at least one character, as in the "([^/]+)" of route_pattern.
            if (j == start) return false;
            continue;
        }
        if (pattern[i] != path[j]) return false;
        i++;
        j++;
    }
    // Both have to be used up, or a mere prefix would count as a match.
    return i == pattern.size() && j == path.size();
}

} // namespace

std::string server_http_context::allowed_methods(const std::string & path) const {
    // Several patterns may match one path; the set drops duplicate methods and sorts them, giving
    // for example "GET, POST".
    std::set<std::string> methods;
    for (const auto & [pattern, m] : route_methods) {
        if (path_matches(pattern, path)) {
            methods.insert(m.begin(), m.end());
        }
    }
    std::string out;
    for (const std::string & m : methods) {
        out += (out.empty() ? "" : ", ") + m;
    }
    return out;
}

server_error_shape server_http_context::shape_of_pattern(const std::string & path) const {
    // The first matching pattern in the map's order decides. Takes a real request path, unlike
    // shape_of, which looks for the registered text itself.
    for (const auto & [pattern, shape] : route_shapes) {
        if (path_matches(pattern, path)) {
            return shape;
        }
    }
    return SERVER_ERROR_SHAPE_OPENAI;
}

server_error_shape server_http_context::shape_of(const std::string & path) const {
    // Exact lookup without matching: at registration it is given the pattern text, such as
    // "/slots/:id_slot".
    const auto it = route_shapes.find(path);
    return it == route_shapes.end() ? SERVER_ERROR_SHAPE_OPENAI : it->second;
}

void server_http_context::get(const std::string & path, const server_http_handler & handler) {
    // route_handlers uses the path without the prefix, while the library's pattern and
    // route_shapes include it.
    route_handlers.emplace(path, handler);
    std::vector<std::string> names;
    // Has to run before make_route, which copies the names this call fills in.
    const std::string        pattern = route_pattern(prefix + path, names);
    srv->server->Get(pattern, make_route(handler, names, false, srv->body_limit, shape_of(prefix + path)));
}

void server_http_context::post(const std::string & path, const server_http_handler & handler) {
    route_handlers.emplace(path, handler);
    std::vector<std::string> names;
    const std::string        pattern = route_pattern(prefix + path, names);
    // true turns on the multipart handling in make_route; the GET and DELETE routes leave such a
    // body as it is.
    srv->server->Post(pattern, make_route(handler, names, true, srv->body_limit, shape_of(prefix + path)));
}

void server_http_context::del(const std::string & path, const server_http_handler & handler) {
    route_handlers.emplace(path, handler);
    std::vector<std::string> names;
    const std::string        pattern = route_pattern(prefix + path, names);
    srv->server->Delete(pattern, make_route(handler, names, false, srv->body_limit, shape_of(prefix + path)));
}
