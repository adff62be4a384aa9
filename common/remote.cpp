/*
 * Fetches one URL over plain HTTP and hands back the status code with the body.
 * common_remote_get_content runs the steps in order: parse_http_url splits and checks the URL,
 * connect_public resolves the host and connects to an address that address_is_public accepts,
 * send_all writes the request, and a read loop collects the reply until the server closes. dechunk
 * then undoes chunked coding before the body limit is checked a last time. The socket is
 * non-blocking, so connecting, sending and reading wait through wait_fd with the caller's timeout.
 * Failures leave as std::runtime_error, with fail_request holding the message that transfer
 * failures share.
 */
#include "remote.h"

#include "common.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace {

struct parsed_url {
    std::string host;
    std::string port = "80";
    std::string target; // path and query
};

[[noreturn]] void fail_request() {
    throw std::runtime_error("error: cannot make GET request");
}

parsed_url parse_http_url(const std::string & url) {
    if (url.rfind("https://", 0) == 0) {
        throw std::runtime_error("error: https URLs are not supported on this build");
    }
    if (url.rfind("http://", 0) != 0) {
        throw std::runtime_error("error: only http URLs can be fetched");
    }
    const std::string rest = url.substr(7);
    const size_t      cut  = rest.find_first_of("/?#");
    std::string       auth = rest.substr(0, cut);
    parsed_url        u;
    u.target = cut == std::string::npos ? "/" : rest.substr(cut);
    if (u.target[0] != '/') {
        u.target = "/" + u.target;
    }
    const size_t hash = u.target.find('#');
    if (hash != std::string::npos) {
        u.target.erase(hash);
    }
    if (auth.find('@') != std::string::npos) {
        throw std::runtime_error("error: URLs with credentials are not fetched");
    }
    // A bracketed host is an IPv6 literal, whose own colons must not be taken for the port
    // separator. "[::1]:8080" gives host "::1" without the brackets and port "8080"; anything but
    // ':' after the bracket is refused.
    if (!auth.empty() && auth[0] == '[') {
        const size_t close = auth.find(']');
        if (close == std::string::npos) {
            throw std::runtime_error("error: invalid URL host");
        }
        u.host = auth.substr(1, close - 1);
        if (close + 1 < auth.size()) {
            if (auth[close + 1] != ':') {
                throw std::runtime_error("error: invalid URL host");
            }
            u.port = auth.substr(close + 2);
        }
    } else {
        const size_t colon = auth.find(':');
        u.host             = auth.substr(0, colon);
        if (colon != std::string::npos) {
            u.port = auth.substr(colon + 1);
        }
    }
    // A colon with nothing after it leaves an empty port and is refused here, while no colon at
    // all keeps the default "80". An IPv6 address without brackets fails as well, since it is cut
    // at its first colon.
    if (u.host.empty() || u.port.empty() || u.port.find_first_not_of("0123456789") != std::string::npos) {
        throw std::runtime_error("error: invalid URL host");
    }
    for (char c : u.target) {
        if ((unsigned char) c <= ' ' || c == 0x7f) {
            throw std::runtime_error("error: invalid URL path"); // no header injection through the path
        }
    }
    return u;
}

// Takes the address in host byte order, so the first octet is the top byte. The masks cover whole
// ranges: (b1 & 0xf0) == 16 matches 172.16 to 172.31, (b1 & 0xc0) == 64 matches 100.64 to 100.127,
// and (b1 & 0xfe) == 18 matches 198.18 and 198.19.
bool ipv4_is_public(uint32_t a) {
    const uint8_t b0 = a >> 24, b1 = (a >> 16) & 0xff;
    if (b0 == 0 || b0 == 10 || b0 == 127 || b0 >= 224) return false;           // unspecified, private, loopback, multicast, reserved
    if (b0 == 169 && b1 == 254) return false;                                  // link-local (cloud metadata)
    if (b0 == 172 && (b1 & 0xf0) == 16) return false;                          // private
    if (b0 == 192 && b1 == 168) return false;                                  // private
    if (b0 == 100 && (b1 & 0xc0) == 64) return false;                          // shared address space
    if (b0 == 192 && b1 == 0 && ((a >> 8) & 0xff) == 0) return false;          // protocol assignments
    if (b0 == 198 && (b1 & 0xfe) == 18) return false;                          // benchmarking
    return true;
}

bool address_is_public(const sockaddr * sa) {
    if (sa->sa_family == AF_INET) {
        return ipv4_is_public(ntohl(((const sockaddr_in *) sa)->sin_addr.s_addr));
    }
    // A family that is neither IPv4 nor IPv6 cannot be judged, so it counts as not public.
    if (sa->sa_family != AF_INET6) {
        return false;
    }
    const uint8_t * b = ((const sockaddr_in6 *) sa)->sin6_addr.s6_addr;
    static const uint8_t zero[16] = {};
    if (memcmp(b, zero, 15) == 0 && (b[15] == 0 || b[15] == 1)) return false; // unspecified, loopback
    const bool v4_mapped = memcmp(b, zero, 10) == 0 && b[10] == 0xff && b[11] == 0xff;
    const bool v4_compat = memcmp(b, zero, 12) == 0;
    if (v4_mapped || v4_compat) {
        return ipv4_is_public((uint32_t) b[12] << 24 | (uint32_t) b[13] << 16 | (uint32_t) b[14] << 8 | b[15]);
    }
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false; // link-local
    if ((b[0] & 0xfe) == 0xfc) return false;                 // unique local
    if (b[0] == 0xff) return false;                          // multicast
    if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b) return false; // NAT64 can reach any IPv4
    return true;
}

// Closes the socket on every way out of the scope, which matters because the request code reports
// errors by throwing. -1 means nothing is held; 0 is a valid descriptor.
struct fd_guard {
    int fd = -1;
    ~fd_guard() {
        if (fd >= 0) close(fd);
    }
};

// Returns what poll returns: above 0 when the descriptor has an event, 0 on timeout, below 0 on
// error. A timeout of 0 or less waits without limit; 5 becomes 5000 ms. An interrupted poll is
// started again.
int wait_fd(int fd, short events, long timeout_s) {
    pollfd p{ fd, events, 0 };
    int    r;
    do {
        r = poll(&p, 1, timeout_s > 0 ? (int) (timeout_s * 1000) : -1);
    } while (r < 0 && errno == EINTR);
    return r;
}

// A connected socket to the first public address that answers.
int connect_public(const parsed_url & u, long timeout_s) {
    addrinfo hints{};
    hints.ai_family   = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo * res    = nullptr;
    if (getaddrinfo(u.host.c_str(), u.port.c_str(), &hints, &res) != 0 || res == nullptr) {
        fail_request();
    }
    bool any_public = false;
    int  fd_ok      = -1;
    for (addrinfo * ai = res; ai != nullptr && fd_ok < 0; ai = ai->ai_next) {
        // The check reads the same sockaddr that connect gets below. A second lookup by name could
        // give another address than the one checked.
        if (!address_is_public(ai->ai_addr)) {
            continue;
        }
        any_public = true;
        int fd     = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
        if (fd < 0) {
            continue;
        }
        int r = connect(fd, ai->ai_addr, ai->ai_addrlen);
        // A non-blocking connect reports EINPROGRESS and goes on in the background. The socket
        // turning writable means just that the attempt has ended; SO_ERROR tells whether it
        // succeeded.
        if (r < 0 && errno == EINPROGRESS && wait_fd(fd, POLLOUT, timeout_s) > 0) {
            int       err = 0;
            socklen_t len = sizeof(err);
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            r = err == 0 ? 0 : -1;
        }
        if (r == 0) {
            fd_ok = fd;
        } else {
            close(fd);
        }
    }
    freeaddrinfo(res);
    // Tells a host whose addresses were all refused from one that has a public address but did not
    // answer, which gets the general message below.
    if (!any_public) {
        throw std::runtime_error("error: '" + u.host + "' is not a public address; it is not fetched");
    }
    if (fd_ok < 0) {
        fail_request();
    }
    return fd_ok;
}

void send_all(int fd, const std::string & data, long timeout_s) {
    size_t off = 0;
    while (off < data.size()) {
        // MSG_NOSIGNAL makes a connection closed by the peer show up as an error here instead of a
        // SIGPIPE that would end the process. A send may take just part of the data, so off moves
        // on by what was taken.
        const ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n > 0) {
            off += (size_t) n;
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (wait_fd(fd, POLLOUT, timeout_s) <= 0) fail_request();
        } else {
            fail_request();
        }
    }
}

// Chunked transfer coding, decoded; false when the text is not well formed.
bool dechunk(const std::string & in, std::string & out) {
    // For "5\r\nhello\r\n0\r\n\r\n" the size line gives n = 5 and pos = 3, "hello" is appended,
    // and pos moves to 10, past the data and its line end. The size 0 then ends the body, and
    // trailers after it are ignored. Text that stops before a zero chunk gives false.
    size_t pos = 0;
    while (true) {
        const size_t eol = in.find("\r\n", pos);
        if (eol == std::string::npos) return false;
        size_t n = 0;
        try {
            n = std::stoul(in.substr(pos, eol - pos), nullptr, 16);
        } catch (const std::exception &) {
            return false;
        }
        pos = eol + 2;
        if (n == 0) return true;
        if (in.size() - pos < n) return false;
        out.append(in, pos, n);
        pos += n + 2;
    }
}

} // namespace

std::string common_remote_url_for_log(const std::string & url) {
    std::string s   = url.substr(0, url.find_first_of("?#"));
    const size_t sc = s.find("://");
    const size_t st = sc == std::string::npos ? 0 : sc + 3;
    const size_t sl = s.find('/', st);
    const size_t at = s.rfind('@', sl == std::string::npos ? s.size() : sl);
    if (at != std::string::npos && at >= st) {
        s.erase(st, at + 1 - st);
    }
    return s;
}

std::pair<long, std::vector<char>> common_remote_get_content(const std::string & url, const common_remote_params & params) {
    const parsed_url u = parse_http_url(url);
    fd_guard         sock;
    sock.fd = connect_public(u, params.timeout);

    // parse_http_url took the brackets off an IPv6 host, and the Host header needs them back. The
    // port is named there unless it is 80.
    const bool  v6   = u.host.find(':') != std::string::npos;
    std::string req  = "GET " + u.target + " HTTP/1.1\r\n";
    req             += "Host: " + (v6 ? "[" + u.host + "]" : u.host) + (u.port == "80" ? "" : ":" + u.port) + "\r\n";
    req             += std::string("User-Agent: vomba/") + vomba_build_info() + "\r\n";
    req             += "Accept: */*\r\nConnection: close\r\n";
    for (const auto & h : params.headers) {
        // A line break inside a header would start another header line or end the head early, so
        // it is refused before anything is sent.
        if (h.find_first_of("\r\n") != std::string::npos) {
            throw std::runtime_error("error: invalid request header");
        }
        req += h + "\r\n";
    }
    req += "\r\n";
    send_all(sock.fd, req, params.timeout);

    // headers are bounded apart from the body limit
    const size_t k_max_head = 64 * 1024;
    std::string  raw;
    size_t       head_end = std::string::npos;
    char         buf[16384];
    while (true) {
        if (wait_fd(sock.fd, POLLIN, params.timeout) <= 0) {
            fail_request();
        }
        const ssize_t n = recv(sock.fd, buf, sizeof(buf), 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n < 0) fail_request();
        // The request asked for "Connection: close", so the end of the stream marks the end of the
        // reply.
        if (n == 0) break;
        raw.append(buf, (size_t) n);
        if (head_end == std::string::npos) {
            head_end = raw.find("\r\n\r\n");
            if (head_end == std::string::npos && raw.size() > k_max_head) fail_request();
        }
        if (head_end != std::string::npos && params.max_size > 0 &&
            raw.size() - head_end - 4 > (size_t) params.max_size + 64) {
            fail_request(); // cancelled: the body is larger than allowed (with room for chunk framing)
        }
    }
    if (head_end == std::string::npos) {
        fail_request();
    }
    const std::string head = raw.substr(0, head_end);
    long              status = 0;
    // "HTTP/1.1 200" is 12 characters long with the status at offset 9, so a shorter head holds no
    // complete status.
    if (head.rfind("HTTP/1.", 0) != 0 || head.size() < 12) {
        fail_request();
    }
    status = std::strtol(head.c_str() + 9, nullptr, 10);

    std::string lower = head;
    for (char & c : lower) c = (char) tolower((unsigned char) c);
    std::string body = raw.substr(head_end + 4);
    // Header names ignore case, hence the lowercase copy. The leading line break ties the match to
    // the start of a header line.
    if (lower.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
        std::string plain;
        if (!dechunk(body, plain)) fail_request();
        body.swap(plain);
    }
    // The limit is applied again to the decoded body, because the read loop let up to 64 bytes
    // more than max_size through.
    if (params.max_size > 0 && body.size() > (size_t) params.max_size) {
        fail_request();
    }
    return { status, std::vector<char>(body.begin(), body.end()) };
}
