/*
 * Runs plain HTTP requests through cpp-httplib and follows redirects itself. One parser splits a
 * URL into scheme, credentials, host, port and path; a client is then built for the origin, and
 * the path is passed separately with the request. The request loop repeats both steps for each
 * hop, so the HTTPS refusal and the origin check cover redirect targets too. The in-memory fetch
 * sits on top of that loop and adds a size cap and a default User-Agent.
 */
#undef ZARN_FILE // a batched build compiles the sources before this one in the same unit
#define ZARN_FILE "common/download-http"
#include "download.h"

#include <httplib.h>

#include <algorithm>
#include <stdexcept>

common_http_address common_http_parse_url(const std::string & url) {
    const size_t sep = url.find("://");
    if (sep == std::string::npos) {
        throw std::runtime_error("invalid URL: no scheme");
    }
    common_http_address u;
    u.scheme = url.substr(0, sep);
    if (u.scheme != "http" && u.scheme != "https") {
        throw std::runtime_error("unsupported URL scheme: " + u.scheme);
    }
    std::string rest = url.substr(sep + 3);
    const size_t at  = rest.find('@');
    if (at != std::string::npos) {
        const std::string info  = rest.substr(0, at);
        const size_t      colon = info.find(':');
        u.user                  = info.substr(0, colon);
        u.password              = colon == std::string::npos ? "" : info.substr(colon + 1);
        rest                    = rest.substr(at + 1);
    }
    const size_t slash     = rest.find('/');
    const std::string auth = rest.substr(0, slash);
    u.path                 = slash == std::string::npos ? "/" : rest.substr(slash);
    std::string port_text;
    // An IPv6 host contains colons itself, so the port is looked for only after the closing
    // bracket: "[::1]:8080" has close at 4, giving host "::1" and port text "8080".
    // common_http_format_host puts the brackets back.
    if (!auth.empty() && auth[0] == '[') {
        const size_t close = auth.find(']');
        if (close == std::string::npos) {
            throw std::runtime_error("invalid IPv6 URL authority: " + auth);
        }
        u.host = auth.substr(1, close - 1);
        if (close + 1 < auth.size() && auth[close + 1] == ':') {
            port_text = auth.substr(close + 2);
        }
    } else {
        const size_t colon = auth.find(':');
        u.host             = auth.substr(0, colon);
        if (colon != std::string::npos) {
            port_text = auth.substr(colon + 1);
        }
    }
    u.port = port_text.empty() ? (u.scheme == "http" ? 80 : 443) : std::stoi(port_text);
    if (u.host.empty()) {
        throw std::runtime_error("error: invalid URL format");
    }
    return u;
}

std::string common_http_format_host(const std::string & host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

std::string common_http_https_refusal() {
    return "HTTPS is not supported. Please rebuild with one of:\n"
           "  a TLS-capable HTTP client (this build speaks plain HTTP only)\n"
           "  or use a plain-http mirror through MODEL_ENDPOINT or HF_ENDPOINT";
}

// The client holds only the origin, so callers need the returned address for the path to request.
// Throws on a malformed URL and on https.
std::pair<std::unique_ptr<httplib::Client>, common_http_address> common_http_client(const std::string & url) {
    common_http_address u = common_http_parse_url(url);
    if (u.scheme == "https") {
        throw std::runtime_error(common_http_https_refusal());
    }
    auto cli = std::make_unique<httplib::Client>(u.scheme + "://" + common_http_format_host(u.host) + ":" +
                                                 std::to_string(u.port));
    if (!u.user.empty()) {
        cli->set_basic_auth(u.user, u.password);
    }
    // redirects are followed by common_http_request, which checks each hop
    cli->set_follow_location(false);
    return { std::move(cli), std::move(u) };
}

static bool iequals(const std::string & a, const std::string & b) {
    // Sizes are compared first because std::equal reads as many characters from b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower((unsigned char) x) == std::tolower((unsigned char) y);
           });
}

// The address a Location header names, relative to the address that answered.
static std::string resolve_location(const common_http_address & from, const std::string & location) {
    if (location.find("://") != std::string::npos) {
        return location;
    }
    const std::string base = from.scheme + "://" + common_http_format_host(from.host) + ":" + std::to_string(from.port);
    // Must precede the single-slash test, which would match as well: "//cdn/x" names a new host
    // and inherits only the scheme.
    if (location.rfind("//", 0) == 0) {
        return from.scheme + ":" + location;
    }
    if (!location.empty() && location[0] == '/') {
        return base + location;
    }
    // The query is cut first so that a slash inside it is not taken for a directory: from
    // "/a/b?x=/c", the location "d" resolves to "/a/d".
    std::string dir = from.path.substr(0, from.path.find('?'));
    dir             = dir.substr(0, dir.rfind('/') + 1);
    return base + dir + location;
}

common_http_response common_http_request(const std::string & url, bool get, const common_http_headers & headers,
                                         const std::function<bool(const common_http_response &)> & on_head,
                                         const std::function<bool(const char *, size_t)> & on_body, int64_t timeout_s) {
    const common_http_address first = common_http_parse_url(url);
    std::string           next  = url;
    // Eleven requests at most, which means ten followed redirects.
    for (int hop = 0; hop <= 10; ++hop) {
        auto [cli, u] = common_http_client(next);
        // credentials are meant for the host the caller named, not for where it sends us
        const bool same_origin = u.host == first.host && u.port == first.port && u.scheme == first.scheme;
        if (!same_origin) {
            // The fresh client drops any basic auth that common_http_client took from the redirect
            // URL itself.
            cli = std::make_unique<httplib::Client>(u.scheme + "://" + common_http_format_host(u.host) + ":" +
                                                    std::to_string(u.port));
            cli->set_follow_location(false);
        }
        if (timeout_s > 0) {
            cli->set_read_timeout((time_t) timeout_s, 0);
            cli->set_write_timeout((time_t) timeout_s, 0);
        }
        httplib::Headers h;
        for (const auto & [k, v] : headers) {
            if (!same_origin && iequals(k, "Authorization")) {
                continue;
            }
            h.emplace(k, v);
        }
        common_http_response out;
        out.url              = next;
        std::string location;
        bool        redirect = false;
        // On GET this runs before the body. Returning false for a redirect cancels the transfer,
        // so on_head and on_body see nothing of intermediate responses.
        const auto  head_cb  = [&](const httplib::Response & r) {
            out.status = r.status;
            out.headers.clear();
            for (const auto & [k, v] : r.headers) {
                out.headers.emplace_back(k, v);
            }
            if (r.status >= 300 && r.status < 400 && r.has_header("Location")) {
                redirect = true;
                location = r.get_header_value("Location");
                return false;
            }
            return on_head ? on_head(out) : true;
        };
        httplib::Result res = get ? cli->Get(u.path, h, head_cb,
                                             [&](const char * data, size_t n) { return on_body ? on_body(data, n) : true; })
                                  : cli->Head(u.path, h);
        // HEAD is called without a header callback, so the same handler runs on the finished
        // result; its return value has no effect here.
        if (!get && res) {
            head_cb(res.value());
        }
        // Tested before res, because a GET that head_cb cancelled for a redirect looks like a
        // failed request.
        if (redirect) {
            next = resolve_location(u, location);
            continue;
        }
        if (!res) {
            out.error = httplib::to_string(res.error());
            // A callback that stops a GET shows up as Canceled; the real HTTP status is then kept
            // beside the error text. Other failures report -1.
            if (res.error() != httplib::Error::Canceled) {
                out.status = -1;
            }
            return out;
        }
        return out;
    }
    common_http_response out;
    out.error = "too many redirects";
    return out;
}

// An HTTP error such as 404 is returned with its body. Transport failures and an exceeded size
// limit throw.
std::pair<int64_t, std::vector<char>> common_http_get_content(const std::string & url,
                                                              const common_http_fetch_params & params) {
    common_http_headers headers = params.headers;
    const bool has_agent = std::any_of(headers.begin(), headers.end(), [](const auto & kv) {
        return iequals(kv.first, "User-Agent");
    });
    if (!has_agent) {
        headers.emplace_back("User-Agent", std::string("vombakit/") + vomba_build_info());
    }
    std::vector<char> body;
    bool              too_big = false;
    const common_http_response r = common_http_request(url, true, headers, nullptr, [&](const char * d, size_t n) {
        body.insert(body.end(), d, d + n);
        // Checked after appending: with max_size 100, chunks of 60 and 50 bytes reach 110 and
        // abort, while exactly 100 bytes pass. Zero or less means no limit.
        too_big = params.max_size > 0 && body.size() > (size_t) params.max_size;
        return !too_big;
    }, params.timeout);
    if (r.status < 0 || too_big || !r.error.empty()) {
        throw std::runtime_error("error: cannot make GET request");
    }
    return { r.status, std::move(body) };
}
