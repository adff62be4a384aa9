// The real vomba-server over HTTP on 127.0.0.1: start-up, the loading gate, API keys, CORS, the
// listeners, refused start-ups and the signals.

#include "server-fixture.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using json = nlohmann::ordered_json;

namespace {

// These three bodies are compared as whole strings, so member order and spacing count as much as
// the values. A change in how the server writes its errors shows up here even when the JSON means
// the same.
const char * k_loading_body = R"({"error":{"message":"Loading model","type":"unavailable_error","code":503}})";
const char * k_404_body     = R"({"error":{"message":"File Not Found","type":"not_found_error","code":404}})";
const char * k_key_body     = R"({"error":{"message":"Invalid API Key","type":"authentication_error","code":401}})";

// Port 0 lets the system pick a free port, so the tests read srv.port after wait_listening and not
// before. One slot with a 512 token context keeps start-up cheap. Tests append further options to
// this list, and those that need other slots or a larger context build their own.
std::vector<std::string> base_args(const std::string & model) {
    return { "-m", model, "--port", "0", "-t", "2", "-c", "512", "-np", "1" };
}

// A request that gets no answer within 10 s yields an empty result, which the tests catch with
// ASSERT_TRUE before they look at the status. A test that expects slower answers raises the read
// timeout on its own copy.
httplib::Client client(int port) {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(5);
    c.set_read_timeout(10);
    return c;
}

// A plain TCP connection to 127.0.0.1, for what a client library hides: several requests on one
// connection, pipelined bytes, the exact headers.
class raw_conn {
  public:
    // A constructor cannot report failure by its result, so the outcome of connect goes into
    // connected. Tests assert it before they send, since the other methods use fd without a check
    // of their own.
    explicit raw_conn(int port) : fd(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in a{};
        a.sin_family      = AF_INET;
        a.sin_port        = htons((uint16_t) port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected         = connect(fd, (sockaddr *) &a, sizeof(a)) == 0;
    }
    ~raw_conn() { close(fd); }

    // send may take fewer bytes than offered, above all for large bodies, so off moves on by what
    // was taken until the whole string is out. MSG_NOSIGNAL turns a write to a connection the
    // server has closed into a false return; without it SIGPIPE would end the test process.
    bool send_all(const std::string & bytes) const {
        size_t off = 0;
        while (off < bytes.size()) {
            const ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            off += (size_t) n;
        }
        return true;
    }

    // Reads until done(everything read so far) holds, the server closes, or timeout_s passes.
    std::string read_until(const std::function<bool(const std::string &)> & done, int timeout_s = 30) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
        // The condition is tested before each read and on all bytes since the last clear, so text
        // left by an earlier call counts and can end the call at once. The caller cannot tell a
        // timeout from success by the return alone and has to check the text.
        while (!done(got) && std::chrono::steady_clock::now() < deadline) {
            pollfd p{ fd, POLLIN, 0 };
            // Waiting in slices of 100 ms brings the loop back to the deadline test even when the
            // server stays silent. A plain recv would block past timeout_s.
            if (poll(&p, 1, 100) <= 0) {
                continue;
            }
            char          buf[65536];
            const ssize_t n = recv(fd, buf, sizeof(buf), 0);
            // Zero is an orderly close and a negative result is an error such as a reset; both
            // count as closed by the peer. A timeout leaves closed_by_peer false, and that is how
            // a test tells a closed connection from a quiet one.
            if (n <= 0) {
                closed_by_peer = true;
                break;
            }
            got.append(buf, (size_t) n);
        }
        return got;
    }

    // Forgets what was read, for the next exchange on the connection.
    void clear() { got.clear(); }

    bool connected      = false;
    bool closed_by_peer = false;

  private:
    int         fd;
    std::string got;
};

// Matches do not overlap, because the search goes on after the end of the last one: "aa" is found
// once in "aaa". The text looked for must not be empty, as the search would then stay where it is.
size_t count_of(const std::string & text, const std::string & what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) {
        n++;
    }
    return n;
}

// Headers in extra_headers must each end in CRLF, since they are pasted in just before
// Content-Length. The length counts the bytes of the body: {"content":"ab"} gives 16. There is no
// Connection header, so under HTTP/1.1 the connection is meant to stay open after the answer.
std::string post_request(const std::string & path, const std::string & body, const std::string & extra_headers = "") {
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" + extra_headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

const std::string k_health_request = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string k_health_body    = R"({"status":"ok"})";
// The leading CRLF ends the data of the chunk before, then come the chunk of size zero and the
// empty line. Taking that CRLF into the match ties the zero to the start of a size line, so a size
// such as 10 does not match.
const std::string k_chunked_end    = "\r\n0\r\n\r\n";

// The same body sent in chunks of at most 4096 bytes.
std::string chunked_post(const std::string & path, const std::string & body, const std::string & type) {
    std::string out = "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Type: " + type +
                      "\r\nTransfer-Encoding: chunked\r\n\r\n";
    char size_line[32];
    // Sizes are written in hexadecimal without padding, as chunked coding asks. A body of 100000
    // bytes becomes 24 chunks headed 1000 and a last one of 1696 bytes headed 6a0. An empty body
    // skips the loop and leaves just the closing chunk.
    for (size_t at = 0; at < body.size(); at += 4096) {
        const size_t n = std::min<size_t>(4096, body.size() - at);
        std::snprintf(size_line, sizeof(size_line), "%zx\r\n", n);
        out += size_line + body.substr(at, n) + "\r\n";
    }
    return out + "0\r\n\r\n";
}

// The most memory the process has held resident, in kB.
long peak_rss_kb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string   line;
    while (std::getline(in, line)) {
        // The prefix is 6 characters long; stol skips the blanks after it and stops at the unit.
        // The value is a high-water mark that stays up after memory is freed, so a short spike
        // between two readings still shows. A missing file or line gives -1, which the caller must
        // rule out before it subtracts.
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

// The status and body of the first answer in bytes read from a connection.
std::pair<int, std::string> first_answer(const std::string & got) {
    const size_t head = got.find("\r\n\r\n");
    if (got.rfind("HTTP/1.1 ", 0) != 0 || head == std::string::npos) {
        return { -1, got };
    }
    return { std::stoi(got.substr(9, 3)), got.substr(head + 4) };
}

// Whether the first answer has come whole: as many body bytes as its Content-Length says. Cheap on
// purpose: parsing all that has come after every read made a large answer take longer to read, under a
// sanitizer, than the server keeps an idle connection open for the next request.
bool first_answer_whole(const std::string & got) {
    const size_t head = got.find("\r\n\r\n");
    if (got.rfind("HTTP/1.1 ", 0) != 0 || head == std::string::npos) {
        return false;
    }
    std::string headers = got.substr(0, head);
    // Header names are case-insensitive, so the head is lowered before the search. The unsigned
    // char parameter matters because tolower is undefined for negative values.
    std::transform(headers.begin(), headers.end(), headers.begin(), [](unsigned char c) { return (char) std::tolower(c); });
    // The CRLF in front makes the name match just at the start of a header line, not inside
    // another header's name or value.
    const size_t field = headers.find("\r\ncontent-length:");
    if (field == std::string::npos) {
        // With no length given, the answer counts as whole once the bytes after the head parse as
        // one JSON text. A body cut short is not valid JSON, so reading goes on.
        return json::accept(got.begin() + (std::ptrdiff_t) head + 4, got.end());
    }
    // The searched text is 17 characters with its CRLF and colon, so the digits start after field
    // + 17; stoul skips the blank before them and stops at the line's end. With a head of 100
    // bytes and a length of 15, the answer is whole from 119 bytes on: 100 + 4 + 15. Further bytes
    // do not undo that.
    return got.size() - (head + 4) >= std::stoul(headers.substr(field + 17));
}

} // namespace

// The port is chosen up front because the test has to knock before the server reports that it
// listens. The usual wait_listening might return too late to see the gate. The server must
// therefore open its listener first and load the model behind it.
TEST(server_http, health_is_refused_while_loading_then_ok_and_models_are_listed) {
    const int port = server_test_free_port();
    server_process srv({ "-m", server_test_model_files().sparse, "--port", std::to_string(port), "--load-mode", "none",
                         "-t", "2", "-c", "8192", "-np", "1" });
    bool saw_loading = false;
    bool saw_ok      = false;
    httplib::Client c = client(port);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!saw_ok && std::chrono::steady_clock::now() < deadline) {
        auto r = c.Get("/health");
        // No result means that nothing listens yet. The pause is just 1 ms, since a longer one
        // could sleep through the whole loading phase and leave saw_loading false.
        if (!r) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        // A 503 goes straight round the loop for the next try. Any other status ends the loop, so
        // an unexpected one fails the checks below at once and does not use up the 60 s.
        if (r->status == 503) {
            EXPECT_EQ(r->body, k_loading_body);
            saw_loading = true;
        } else {
            EXPECT_EQ(r->status, 200);
            EXPECT_EQ(r->body, R"({"status":"ok"})");
            saw_ok = true;
        }
    }
    ASSERT_TRUE(saw_ok) << srv.log();
    EXPECT_TRUE(saw_loading) << "the model loaded before the first answer";

    auto m = c.Get("/v1/models");
    ASSERT_TRUE(m);
    ASSERT_EQ(m->status, 200);
    EXPECT_EQ(m->get_header_value("Server"), "vombakit");
    const json body = json::parse(m->body);
    EXPECT_EQ(body["models"][0]["capabilities"], json::array({ "completion" }));
    EXPECT_EQ(body["models"][0]["tags"], json::array({ "" }));
    EXPECT_EQ(body["object"], "list");
    // without --alias the model's file name is the alias, and the first alias names the model: never
    // the path, which would show a client the server's folders
    const std::string file = server_test_model_files().sparse.substr(server_test_model_files().sparse.rfind('/') + 1);
    EXPECT_EQ(body["data"][0]["id"], file);
    EXPECT_EQ(body["data"][0]["aliases"], json::array({ file }));
    EXPECT_EQ(body["models"][0]["name"], file);
    EXPECT_EQ(body["data"][0]["owned_by"], "vombakit");
    EXPECT_EQ(body["data"][0]["meta"]["n_ctx"], 8192);

    auto missing = c.Get("/nothing/here");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->body, k_404_body);
    // The path is known to the server but the feature behind it is off, hence 403 with its own
    // error type and not the 404 of an unknown path. The API key test builds on this difference.
    auto disabled = c.Post("/tools", "{}", "application/json");
    ASSERT_TRUE(disabled);
    EXPECT_EQ(disabled->status, 403);
    EXPECT_EQ(disabled->body, R"({"error":{"message":"this feature is disabled","type":"feature_disabled"}})");
}

TEST(server_http, cors_origins) {
    struct cors_case {
        std::vector<std::string> extra;
        const char *             origin;
        const char *             allow;
        const char *             credentials;
        const char *             why;
    };
    // The origins are read from the command line, so each case starts a server of its own. An
    // empty string in allow or credentials stands for a header that is not sent, since
    // get_header_value returns an empty string for a missing one.
    const cors_case cases[] = {
        { {}, "http://evil.test", "*", "", "defaults: a literal star without credentials" },
        { { "--cors-origins", "http://a.test,http://b.test" }, "http://b.test", "http://b.test", "true", "listed" },
        { { "--cors-origins", "http://a.test,http://b.test" }, "http://c.test", "", "", "not listed" },
    };
    for (const auto & cc : cases) {
        SCOPED_TRACE(cc.why);
        std::vector<std::string> args = base_args(server_test_model_files().chat);
        args.insert(args.end(), cc.extra.begin(), cc.extra.end());
        server_process srv(args);
        ASSERT_TRUE(srv.wait_listening()) << srv.log();
        httplib::Client c = client(srv.port);
        auto            r = c.Get("/health", { { "Origin", cc.origin } });
        ASSERT_TRUE(r);
        EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), cc.allow);
        EXPECT_EQ(r->get_header_value("Access-Control-Allow-Credentials"), cc.credentials);

        // The preflight answers 200 even to an origin that is not listed; the refusal lies in the
        // missing allow header, which the browser acts on.
        auto pre = c.Options("/v1/chat/completions", { { "Origin", cc.origin } });
        ASSERT_TRUE(pre);
        EXPECT_EQ(pre->status, 200);
        EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Methods"), "GET, POST, DELETE, OPTIONS");
        // Preflight and plain answers differ here: where the plain answer leaves the credentials
        // header out, the preflight spells out "false".
        EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Credentials"), std::string(cc.credentials).empty() ? "false" : "true");
    }
}

TEST(server_http, unix_socket_listener) {
    // The process id keeps parallel runs from sharing a socket path. The file is removed first
    // because binding to a path that exists fails, and a run that was cut off may have left one
    // behind.
    const std::string path = testing::TempDir() + "vomba-" + std::to_string(getpid()) + ".sock";
    std::remove(path.c_str());
    server_process srv({ "-m", server_test_model_files().chat, "--host", path, "-t", "2", "-c", "512", "-np", "1" });
    ASSERT_TRUE(srv.wait_listening()) << srv.log();
    EXPECT_NE(srv.log().find("listening on unix://" + path), std::string::npos);

    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // sun_path is a short fixed array, 108 bytes on Linux. snprintf cuts a longer path off and
    // ends it properly, and the connect below would then fail on the wrong name.
    std::snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
    ASSERT_EQ(connect(fd, (sockaddr *) &a, sizeof(a)), 0);
    // Connection: close makes the server end the connection after its answer. The read loop below
    // relies on that, as it runs until end of file and has no timeout.
    const std::string req = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(write(fd, req.data(), req.size()), (ssize_t) req.size());
    std::string resp;
    char        buf[512];
    ssize_t     n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) resp.append(buf, (size_t) n);
    close(fd);
    EXPECT_EQ(resp.rfind("HTTP/1.1 200", 0), 0u) << resp;
    EXPECT_NE(resp.find(R"({"status":"ok"})"), std::string::npos);
    std::remove(path.c_str());
}

TEST(server_http, refused_start_ups) {
    struct start_case {
        std::vector<std::string> args;
        const char *             message;
        const char *             why;
    };
    const std::string model = server_test_model_files().chat;
    // Each message names the option and the reason, so a case cannot pass because some other
    // argument was refused. "7abc" and "0x7fffffff" both begin with digits that a lenient parser
    // would take as 7 and 0, which shows that the whole text must be a decimal number. /dev/zero
    // has no end, so the server can exit here just because it stops reading at 16777216 bytes (16
    // MiB).
    const start_case  cases[] = {
        { { "-m", model, "--port", "0", "--mirostat", "3" },
          "error while handling argument \"--mirostat\": invalid mirostat version 3", "a version past the last" },
        { { "-m", model, "--port", "0", "--mirostat", "7abc" },
          "error while handling argument \"--mirostat\": invalid integer value '7abc'", "a number with letters after it" },
        { { "-m", model, "--port", "0", "-c", "0x7fffffff" },
          "error while handling argument \"-c\": invalid integer value '0x7fffffff'", "a hexadecimal integer" },
        { { "-m", model, "--port", "0", "--temp", "nan" },
          "error while handling argument \"--temp\": invalid number 'nan': not finite", "a float that is nan" },
        { { "-m", model, "--port", "0", "--chat-template-file", "/dev/zero" },
          "error: file '/dev/zero' is larger than 16777216 bytes", "a template file without end" },
    };
    for (const auto & sc : cases) {
        SCOPED_TRACE(sc.why);
        server_process srv(sc.args);
        // Exit status 1 tells an orderly refusal from a crash or from a server that starts in
        // spite of the argument.
        EXPECT_EQ(srv.wait_exit(), 1);
        EXPECT_NE(srv.log().find(sc.message), std::string::npos) << srv.log();
    }
}

TEST(server_http, slot_counts) {
    struct slot_case {
        std::vector<std::string> extra;
        const char *             line;
        const char *             why;
    };
    // The same 8192 tokens are shared out in two ways. Without -np the 4 slots draw on one common
    // buffer, so each may grow to the full 8192. With -np 4 the buffer is split, and each slot
    // gets 8192 / 4 = 2048.
    const slot_case cases[] = {
        { { "-c", "8192" }, "n_slots = 4, n_ctx_slot = 8192, kv_unified = 'true'", "auto: 4 slots over one buffer" },
        { { "-c", "8192", "-np", "4" }, "n_slots = 4, n_ctx_slot = 2048, kv_unified = 'false'", "4 slots of 2048" },
    };
    for (const auto & sc : cases) {
        SCOPED_TRACE(sc.why);
        std::vector<std::string> args = { "-m", server_test_model_files().chat, "--port", "0", "-t", "2" };
        args.insert(args.end(), sc.extra.begin(), sc.extra.end());
        server_process srv(args);
        ASSERT_TRUE(srv.wait_listening()) << srv.log();
        EXPECT_NE(srv.log().find(sc.line), std::string::npos) << srv.log();
    }
}

// One interrupt lets the server clean up and exit with 0. A second one during the clean-up ends it
// at once with 1. Holding the clean-up open long enough for the second signal to land is what the
// stalled client is for.
TEST(server_http, interrupts) {
    {
        server_process srv(base_args(server_test_model_files().chat));
        ASSERT_TRUE(srv.wait_listening()) << srv.log();
        srv.signal(SIGINT);
        EXPECT_EQ(srv.wait_exit(), 0) << srv.log();
    }
    {
        server_process srv(base_args(server_test_model_files().chat));
        ASSERT_TRUE(srv.wait_listening()) << srv.log();
        // a client that never finishes its request holds a worker, so the clean-up waits for it
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family      = AF_INET;
        a.sin_port        = htons((uint16_t) srv.port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, (sockaddr *) &a, sizeof(a)), 0);
        // The blank line that ends a request head is left out, so the server has to go on waiting
        // for more headers.
        const std::string partial = "GET /health HTTP/1.1\r\n";
        ASSERT_EQ(write(fd, partial.data(), partial.size()), (ssize_t) partial.size());
        // The server needs a moment to accept the connection and hand it to a worker. If the
        // signal came first, the clean-up could have nothing to wait for and finish with 0.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        srv.signal(SIGINT);
        // The second signal has to wait for this log line. Two SIGINTs sent back to back can merge
        // into one while the first is pending, and the server would then see a single interrupt.
        srv.wait_log("cleaning up before exit", 10);
        srv.signal(SIGINT);
        EXPECT_EQ(srv.wait_exit(), 1) << srv.log();
        // The socket stays open until the process has gone. Closed any earlier, it would free the
        // worker and let the clean-up end by itself.
        close(fd);
        EXPECT_NE(srv.log().find("Received second interrupt, terminating immediately."), std::string::npos);
    }
}

TEST(server_http, api_keys) {
    std::vector<std::string> args = base_args(server_test_model_files().chat);
    args.insert(args.end(), { "--api-key", "k" });
    server_process srv(args);
    ASSERT_TRUE(srv.wait_listening()) << srv.log();
    httplib::Client c = client(srv.port);

    struct key_case {
        const char *     path;
        httplib::Headers headers;
        int              status;
        const char *     why;
    };
    // /tools is switched off on this server, so a 403 there proves that the key was accepted and
    // the request went on to the route, while 401 means that it stopped at the key check. The
    // longer key "kk" guards against a comparison by prefix.
    const key_case cases[] = {
        { "/tools", {}, 401, "no key on a protected path" },
        { "/tools", { { "Authorization", "Bearer k" } }, 403, "bearer key" },
        { "/tools", { { "authorization", "k" } }, 403, "bare key, lower-case header name" },
        { "/tools", { { "X-Api-Key", "k" } }, 403, "x-api-key" },
        { "/tools", { { "x-api-key", "k" } }, 403, "x-api-key in lower case" },
        { "/tools", { { "Authorization", "bearer k" } }, 401, "the scheme word is case-sensitive" },
        { "/tools", { { "Authorization", "Bearer kk" } }, 401, "a longer key" },
        { "/tools", { { "Authorization", "" }, { "X-Api-Key", "k" } }, 403, "empty authorization falls back" },
        { "/health", {}, 200, "health needs no key" },
        { "/v1/models", {}, 200, "the model list needs no key" },
        { "/nothing/here", { { "Authorization", "Bearer k" } }, 404, "unknown path" },
    };
    for (const auto & kc : cases) {
        SCOPED_TRACE(kc.why);
        auto r = c.Get(kc.path, kc.headers);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, kc.status);
        if (kc.status == 401) {
            EXPECT_EQ(r->body, k_key_body);
        }
        if (kc.status == 404) {
            EXPECT_EQ(r->body, k_404_body);
        }
    }
    // The key is a single character, so a log line that masks a key but shows its last characters
    // would give away all of it.
    EXPECT_EQ(srv.log().find("api_keys: ****k"), std::string::npos) << "a short key is not shown";
}

TEST(server_http, tls_files_are_refused) {
    const std::string model = server_test_model_files().chat;
    // Either option alone is enough for the refusal. The test does not create the .pem files, and
    // the expected message is about the build and not about a missing file, so the options are
    // refused as such.
    const std::vector<std::vector<std::string>> cases = {
        { "-m", model, "--port", "0", "--ssl-key-file", "k.pem", "--ssl-cert-file", "c.pem" },
        { "-m", model, "--port", "0", "--ssl-key-file", "k.pem" },
        { "-m", model, "--port", "0", "--ssl-cert-file", "c.pem" },
    };
    for (const auto & args : cases) {
        // Index 4 is the first option after the model and the port, the one that sets the case
        // apart.
        SCOPED_TRACE(args[4]);
        server_process srv(args);
        const int rc = srv.wait_exit();
        EXPECT_EQ(rc, 1);
        EXPECT_NE(srv.log().find("the server is built without SSL support"), std::string::npos) << srv.log();
    }
}


TEST(server_http_conn, a_connection_serves_the_next_request_after_each_kind_of_answer) {
    server_process srv(base_args(server_test_model_files().chat));
    ASSERT_TRUE(srv.wait_listening()) << srv.log();
    // last_bytes tells the reader where the first answer ends: a stream ends with its closing
    // chunk, a plain JSON answer with its last brace.
    struct reuse_case {
        std::string request;
        std::string last_bytes;
        const char * why;
    };
    const reuse_case cases[] = {
        { post_request("/completion", R"({"prompt":"x","n_predict":3,"stream":true})"), k_chunked_end,
          "a finished native stream" },
        { post_request("/v1/chat/completions",
                       R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":3,"stream":true})"),
          k_chunked_end, "a finished chat stream" },
        { post_request("/completion", R"({"prompt":"x","n_predict":2})"), "}", "a whole answer" },
    };
    for (const auto & rc : cases) {
        SCOPED_TRACE(rc.why);
        raw_conn conn(srv.port);
        ASSERT_TRUE(conn.connected);
        ASSERT_TRUE(conn.send_all(rc.request));
        const std::string first = conn.read_until([&](const std::string & got) {
            const size_t head = got.find("\r\n\r\n");
            return head != std::string::npos && got.size() >= rc.last_bytes.size() &&
                   got.compare(got.size() - rc.last_bytes.size(), rc.last_bytes.size(), rc.last_bytes) == 0;
        });
        ASSERT_EQ(first.rfind("HTTP/1.1 200", 0), 0u) << first;
        EXPECT_EQ(first.find("Connection: close"), std::string::npos) << first;
        // Without this the second read would also return the first answer, and a failure message
        // would mix the two.
        conn.clear();
        ASSERT_TRUE(conn.send_all(k_health_request));
        const std::string second =
            conn.read_until([](const std::string & got) { return got.find(k_health_body) != std::string::npos; });
        EXPECT_NE(second.find(k_health_body), std::string::npos) << "no answer on the same connection: " << second;
        // A server could answer and then hang up, so the test also asks that no close was seen up
        // to the end of the second answer.
        EXPECT_FALSE(conn.closed_by_peer);
    }
}

// Each wire format's streamed body as a client reads it: chunked, every chunk whole events, every
// event's JSON in the compact form the JSON library writes, the body closed by the last chunk. The
// library never compresses an event stream, whatever the client accepts.
TEST(server_http_conn, streamed_bodies_are_whole_events_a_chunk_in_compact_json) {
    server_process srv(base_args(server_test_model_files().chat));
    ASSERT_TRUE(srv.wait_listening()) << srv.log();
    const std::string messages = R"("messages":[{"role":"user","content":"hi"}])";
    struct wire_case {
        std::string  path;
        std::string  body;
        std::string  headers;
        const char * why;
    };
    const wire_case cases[] = {
        { "/completion", R"({"prompt":"x","n_predict":4,"stream":true})", "", "native" },
        { "/completion", R"({"prompt":"x","n_predict":3,"n_probs":2,"stream":true})", "", "native with probabilities" },
        { "/completion", R"({"prompt":"x","n_predict":4,"stream":true})", "Accept-Encoding: gzip, br\r\n",
          "native, to a client that takes compressed bodies" },
        { "/v1/completions", R"({"prompt":"x","max_tokens":4,"stream":true})", "", "completions" },
        { "/v1/chat/completions", "{" + messages + R"(,"max_tokens":4,"stream":true})", "", "chat" },
        { "/v1/responses", R"({"input":"hi","max_output_tokens":4,"stream":true})", "", "responses" },
        { "/v1/messages", "{" + messages + R"(,"max_tokens":4,"stream":true})", "anthropic-version: 2023-06-01\r\n",
          "anthropic" },
    };
    for (const auto & wc : cases) {
        SCOPED_TRACE(wc.why);
        raw_conn conn(srv.port);
        ASSERT_TRUE(conn.connected);
        ASSERT_TRUE(conn.send_all(post_request(wc.path, wc.body, wc.headers)));
        const std::string got = conn.read_until([](const std::string & g) {
            return g.size() >= k_chunked_end.size() && g.compare(g.size() - k_chunked_end.size(), k_chunked_end.size(), k_chunked_end) == 0;
        });
        const size_t head_end = got.find("\r\n\r\n");
        ASSERT_NE(head_end, std::string::npos) << got;
        ASSERT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
        ASSERT_NE(got.substr(0, head_end).find("Transfer-Encoding: chunked"), std::string::npos) << got;
        size_t at       = head_end + 4;
        size_t n_events = 0;
        // Walks the chunks by hand, with at on the first byte of a size line. If at is 100 and the
        // line reads 1a, n is 26, the data runs from 104 to 129, its CRLF sits at 130, and the
        // next size line starts at 104 + 26 + 2 = 132.
        while (true) {
            const size_t line_end = got.find("\r\n", at);
            ASSERT_NE(line_end, std::string::npos) << "a chunk without its size line at " << at << ": " << got;
            const std::string size_text = got.substr(at, line_end - at);
            ASSERT_FALSE(size_text.empty());
            ASSERT_EQ(size_text.find_first_not_of("0123456789abcdef"), std::string::npos) << size_text;
            ASSERT_TRUE(size_text == "0" || size_text[0] != '0') << "a size with leading zeros: " << size_text;
            const size_t n = std::stoul(size_text, nullptr, 16);
            at             = line_end + 2;
            if (n == 0) {
                // After the zero size there may be just the empty line that ends the trailer part.
                // More bytes would be taken for the start of the next answer on a connection that
                // is kept open.
                EXPECT_EQ(got.substr(at), "\r\n") << "bytes after the last chunk";
                break;
            }
            // substr cuts silently at the end of the string, so a chunk that claims more than was
            // received has to be caught before its data is taken.
            ASSERT_LE(at + n + 2, got.size()) << got;
            const std::string data = got.substr(at, n);
            EXPECT_EQ(got.substr(at + n, 2), "\r\n");
            at += n + 2;
            ASSERT_GE(data.size(), 2u);
            EXPECT_EQ(data.compare(data.size() - 2, 2, "\n\n"), 0) << "a chunk that ends inside an event: " << data;
            for (size_t e = 0; e < data.size();) {
                const size_t      end   = data.find("\n\n", e);
                const std::string event = data.substr(e, end - e);
                e                       = end + 2;
                n_events++;
                // Splits an event into lines; the last has no newline, so min puts its end at the
                // event's size. For "event: a\ndata: {}", 17 characters, the lines are 0 to 8 and
                // 9 to 17, and l = 18 then ends the loop. An empty event still gives one empty
                // line, which fails the check on the line's start.
                for (size_t l = 0; l <= event.size();) {
                    const size_t      nl   = std::min(event.find('\n', l), event.size());
                    const std::string line = event.substr(l, nl - l);
                    l                      = nl + 1;
                    // A line holds JSON after "data: ", names the event, or is the [DONE] mark,
                    // which is not JSON and has to be let through before parsing. Other lines,
                    // such as comments, fail.
                    if (line.rfind("data: ", 0) != 0 || line == "data: [DONE]") {
                        EXPECT_TRUE(line.rfind("event: ", 0) == 0 || line == "data: [DONE]") << line;
                        continue;
                    }
                    const std::string text = line.substr(6);
                    // The third argument turns exceptions off, so broken JSON comes back as a
                    // discarded value and the failure message can show the text.
                    const json        j    = json::parse(text, nullptr, false);
                    ASSERT_FALSE(j.is_discarded()) << text;
                    // Writing the parsed value out again must give the same bytes. That works
                    // because the ordered JSON type keeps the members in the order they came; with
                    // a sorting type the check would fail on correct text. A space after a colon,
                    // as in {"a": 1}, is enough to fail it.
                    EXPECT_EQ(j.dump(), text);
                }
            }
        }
        // A server that gathered the whole result into a single event would satisfy the checks
        // above, so at least two are asked for.
        EXPECT_GE(n_events, 2u) << got;
    }
}

TEST(server_http_conn, pipelined_requests_are_all_answered_in_order) {
    server_process srv(base_args(server_test_model_files().chat));
    ASSERT_TRUE(srv.wait_listening()) << srv.log();
    const std::string tokenize = post_request("/tokenize", R"({"content":"ab"})");
    struct pipe_case {
        std::string              bytes;
        std::vector<std::string> bodies;
        const char *             why;
    };
    // The /tokenize body is given by its opening alone, because the token numbers depend on the
    // model.
    const pipe_case cases[] = {
        { k_health_request + k_health_request + k_health_request, { k_health_body, k_health_body, k_health_body },
          "three GETs in one write" },
        { k_health_request + tokenize + k_health_request, { k_health_body, R"({"tokens":)", k_health_body },
          "a body between two requests is read as that request's body only" },
    };
    for (const auto & pc : cases) {
        SCOPED_TRACE(pc.why);
        raw_conn conn(srv.port);
        ASSERT_TRUE(conn.connected);
        ASSERT_TRUE(conn.send_all(pc.bytes));
        // The count alone would stop the read too soon, when the last status line is in but its
        // body is not. The second half waits until the last expected body stands behind the last
        // status line.
        const std::string got = conn.read_until([&](const std::string & g) {
            return count_of(g, "HTTP/1.1 200") == pc.bodies.size() && g.rfind(pc.bodies.back()) > g.rfind("HTTP/1.1");
        });
        EXPECT_EQ(count_of(got, "HTTP/1.1 200"), pc.bodies.size()) << got;
        size_t at = 0;
        for (const auto & b : pc.bodies) {
            // Each search starts behind the body found before, so three equal bodies must be there
            // three times, and a body that comes too early is not found. The health body is 15
            // characters, so a match at 200 moves the next search to 215.
            at = got.find(b, at);
            ASSERT_NE(at, std::string::npos) << "missing or out of order: " << b << "\n" << got;
            at += b.size();
        }
    }
}

TEST(server_http_body, bodies_the_parser_refuses_are_client_errors) {
    server_process srv(base_args(server_test_model_files().chat));
    ASSERT_TRUE(srv.wait_listening()) << srv.log();
    httplib::Client c = client(srv.port);
    c.set_read_timeout(60);

    struct body_case {
        const char * path;
        std::string  body;
        const char * why;
    };
    // The largest double is about 1.8e308, so 1e400 does not fit, and an integer too long for 64
    // bits is read as a double and fails in the same way. The refusal comes from parsing the body,
    // which is why a bad number in an unused member counts too.
    const body_case refused[] = {
        { "/completion", R"({"prompt":"x","temperature":1e400})", "a number beyond a double as a setting" },
        { "/v1/chat/completions", R"({"messages":[{"role":"user","content":"hi"}],"extra":[[-1e400]]})",
          "deep inside a member nobody reads" },
        { "/v1/completions", R"({"prompt":"x","n":1)" + std::string(400, '0') + "}", "an integer of 401 digits" },
        { "/tokenize", R"({"content":"x","a":1e999})", "on a route without generation" },
        { "/v1/messages", R"({"model":"m","max_tokens":1,"messages":[],"t":1e400})", "the Anthropic route" },
    };
    for (const auto & bc : refused) {
        SCOPED_TRACE(bc.why);
        auto r = c.Post(bc.path, bc.body, "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400) << r->body;
        const json body = json::parse(r->body, nullptr, false);
        ASSERT_TRUE(body.is_object()) << r->body;
        // Searches the whole answer and not one member, so the check holds for routes that lay
        // their error object out differently.
        EXPECT_NE(body.dump().find("number overflow"), std::string::npos) << r->body;
        // A bad body must cost one request and not the server, so its health is asked for after
        // each case.
        auto h = c.Get("/health");
        ASSERT_TRUE(h);
        EXPECT_EQ(h->status, 200);
    }

    // an object of n members: "content" (or "a" inside an array when nested) and m1, m2, ...
    const auto wide = [](int n, bool nested) {
        std::string w = R"({"content":"ab")";
        w += nested ? R"(,"x":[{"a":0)" : "";
        // Starts at 1 because the first member is already written. For n = 3 this gives
        // {"content":"ab","m1":1,"m2":2}, or nested {"content":"ab","x":[{"a":0,"m1":1,"m2":2}]}.
        // When nested, the outer object has two members, so just the inner one can reach the
        // limit.
        for (int i = 1; i < n; ++i) {
            w += ",\"m" + std::to_string(i) + "\":" + std::to_string(i);
        }
        return w + (nested ? "}]}" : "}");
    };
    struct wide_case {
        int          members;
        bool         nested;
        int          status;
        const char * why;
    };
    const wide_case wide_cases[] = {
        { 8192, false, 200, "as many members as an object may have" },
        { 8193, false, 400, "one more" },
        { 8193, true, 400, "any object counts, not only the body's own" },
        // built member by member against all earlier ones this took 21 s before it was answered
        { 100000, false, 400, "the 2.8 MB object of 100k members" },
    };
    c.set_read_timeout(30);
    for (const auto & wc : wide_cases) {
        SCOPED_TRACE(wc.why);
        auto r = c.Post("/tokenize", wide(wc.members, wc.nested), "application/json");
        ASSERT_TRUE(r) << httplib::to_string(r.error());
        EXPECT_EQ(r->status, wc.status) << r->body.substr(0, 300);
        if (wc.status == 400) {
            EXPECT_NE(r->body.find("JSON object has more than 8192 members"), std::string::npos) << r->body;
        }
    }
}

TEST(server_http_body, bodies_over_the_limit_are_refused_in_json_before_they_are_parsed) {
    std::vector<std::string> args = base_args(server_test_model_files().chat);
    args.insert(args.end(), { "--max-body-size", "65536" });
    server_process srv(args);
    ASSERT_TRUE(srv.wait_listening()) << srv.log();

    // a /tokenize body of exactly n bytes
    const auto tokenize_body = [](size_t n) { return R"({"content":")" + std::string(n - 14, 'a') + R"("})"; };
    const std::string json_type = "application/json";
    struct limit_case {
        std::string  request;
        int          status;
        bool         same_connection_serves_on;
        const char * why;
    };
    // Over the limit, what counts is whether the server still knows where the next request starts.
    // If it reads or skips the body to its end, the connection can go on; if it gives up partway,
    // it has to close. The form body of 10000 bytes is well under the 65536 set here, so its 413
    // comes from a smaller bound for forms.
    const limit_case cases[] = {
        { post_request("/tokenize", tokenize_body(65536)), 200, true, "exactly the limit" },
        { post_request("/tokenize", tokenize_body(65537)), 413, true, "one byte over, with a length: skipped, not kept" },
        { chunked_post("/tokenize", tokenize_body(65536), json_type), 200, true, "chunked, exactly the limit" },
        { chunked_post("/tokenize", tokenize_body(100000), json_type), 413, true,
          "chunked, over the limit but read whole" },
        { chunked_post("/tokenize", tokenize_body(300000), json_type), 413, false,
          "chunked, far over: reading stops and the connection ends" },
        { "POST /tokenize HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
          "Content-Length: 10000\r\n\r\n" + std::string(10000, 'a'),
          413, true, "a form body over the form bound" },
    };
    for (const auto & lc : cases) {
        SCOPED_TRACE(lc.why);
        raw_conn conn(srv.port);
        ASSERT_TRUE(conn.connected);
        ASSERT_TRUE(conn.send_all(lc.request));
        const std::string got = conn.read_until(first_answer_whole);
        const auto [status, body] = first_answer(got);
        EXPECT_EQ(status, lc.status) << got;
        const json j = json::parse(body, nullptr, false);
        ASSERT_TRUE(j.is_object()) << got;
        if (lc.status == 413) {
            ASSERT_TRUE(j.contains("error")) << body;
            EXPECT_EQ(j["error"]["code"], 413) << body;
            EXPECT_EQ(j["error"]["type"], "invalid_request_error") << body;
            EXPECT_TRUE(j["error"]["message"].is_string()) << body;
        } else {
            EXPECT_TRUE(j.contains("tokens")) << body.substr(0, 200);
        }
        conn.clear();
        if (lc.same_connection_serves_on) {
            // If bytes of the refused body were still unread, the server would take them for the
            // start of this request and the health answer would not come.
            ASSERT_TRUE(conn.send_all(k_health_request));
            const std::string next =
                conn.read_until([](const std::string & g) { return g.find(k_health_body) != std::string::npos; });
            EXPECT_NE(next.find(k_health_body), std::string::npos) << next;
        } else {
            EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
        }
        // A new connection shows that the server as a whole still serves, also in the case where
        // the one above was ended.
        httplib::Client c = client(srv.port);
        auto            h = c.Get("/health");
        ASSERT_TRUE(h);
        EXPECT_EQ(h->status, 200);
    }
}

TEST(server_http_body, a_100_mb_body_leaves_peak_memory_where_it_was) {
    // the default limit
    server_process srv(base_args(server_test_model_files().chat));
    ASSERT_TRUE(srv.wait_listening()) << srv.log();
    httplib::Client c = client(srv.port);
    // The first request brings in memory that is then kept. Doing it before the first reading
    // keeps that growth out of the difference.
    auto            warm = c.Post("/tokenize", R"({"content":"warm up"})", "application/json");
    ASSERT_TRUE(warm);
    const long before = peak_rss_kb(srv.pid);
    ASSERT_GT(before, 0);

    // 100u << 20 is 104857600 letters, sent with a true Content-Length, so the server can see from
    // the head that the body is too large.
    const std::string huge = R"({"content":")" + std::string(100u << 20, 'a') + R"("})";
    raw_conn          conn(srv.port);
    ASSERT_TRUE(conn.connected);
    ASSERT_TRUE(conn.send_all(post_request("/tokenize", huge)));
    const std::string got = conn.read_until(first_answer_whole, 120);
    const auto [status, body] = first_answer(got);
    EXPECT_EQ(status, 413) << got.substr(0, 300);
    const long after = peak_rss_kb(srv.pid);
    // kept whole, the body alone would add 100 MB, its tokens many times more
    EXPECT_LT(after - before, 32 * 1024) << "peak RSS grew from " << before << " kB to " << after << " kB";
}

// A client that waits for a slot should learn at once that its request was taken, so the head must
// come while the slot is still busy. The steps depend on their order: the first stream must be
// seen running before the second is sent.
TEST(server_http_conn, a_queued_stream_gets_its_headers_before_a_slot_frees) {
    // one slot, held by a long stream on the slow model
    server_process srv({ "-m", server_test_model_files().sparse, "--port", "0", "-t", "2", "-c", "8192", "-np", "1" });
    ASSERT_TRUE(srv.wait_listening()) << srv.log();
    const auto has_head = [](const std::string & g) { return g.find("\r\n\r\n") != std::string::npos; };

    // Held by pointer so that the test can hang up in the middle, which the destructor does by
    // closing the socket.
    auto busy = std::make_unique<raw_conn>(srv.port);
    ASSERT_TRUE(busy->connected);
    ASSERT_TRUE(busy->send_all(
        post_request("/completion", R"({"prompt":"go on","n_predict":8000,"ignore_eos":true,"stream":true})")));
    // The first data line proves that the long stream has the slot. Without this wait the short
    // request might get it first. ignore_eos keeps the model from stopping early, and 8000 tokens
    // still fit the context of 8192 with this short prompt.
    const std::string busy_got = busy->read_until([](const std::string & g) { return g.find("data: ") != std::string::npos; });
    ASSERT_NE(busy_got.find("data: "), std::string::npos) << "the first stream never started: " << busy_got;

    raw_conn queued(srv.port);
    ASSERT_TRUE(queued.connected);
    ASSERT_TRUE(queued.send_all(post_request("/completion", R"({"prompt":"x","n_predict":2,"stream":true})")));
    const std::string head = queued.read_until(has_head);
    ASSERT_TRUE(has_head(head)) << "no headers while queued: " << head;
    EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
    EXPECT_NE(head.find("Content-Type: text/event-stream"), std::string::npos) << head;
    const std::string busy_now = busy->read_until([](const std::string &) { return true; });
    EXPECT_EQ(busy_now.find(k_chunked_end), std::string::npos) << "the slot was already free";

    // the busy client leaves, its task is cancelled, and the queued stream runs to its end
    busy.reset();
    // The head read before is still in the buffer and the stream is added to it. The long timeout
    // leaves room for the cancelled task to let go of the slot and for the slow model to run.
    const std::string all =
        queued.read_until([](const std::string & g) { return g.find(k_chunked_end) != std::string::npos; }, 120);
    EXPECT_NE(all.find(k_chunked_end), std::string::npos) << all;
    // The closing chunk alone would also end a stream that was broken off; the stop mark shows
    // that the generation came to its end.
    EXPECT_NE(all.find(R"("stop":true)"), std::string::npos) << all;
}

TEST(server_http_conn, a_body_answered_before_it_is_read_is_never_served_as_a_request) {
    std::vector<std::string> args = base_args(server_test_model_files().chat);
    args.insert(args.end(), { "--api-key", "k" });
    server_process srv(args);
    ASSERT_TRUE(srv.wait_listening()) << srv.log();
    // a body that is itself a request: taken for one, a proxy in front would hand its answer to
    // whichever client sent the next request on that connection
    const std::string inner = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string length = "Content-Length: " + std::to_string(inner.size()) + "\r\n\r\n";
    struct early_case {
        std::string  request;
        int          status;
        const char * why;
    };
    // The preflight carries no key and still gets 200, so it is answered ahead of the key check.
    // That makes it a second way to answer before the body has been read.
    const early_case cases[] = {
        { "POST /tokenize HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" + length + inner, 401,
          "refused for its key" },
        { "OPTIONS /tokenize HTTP/1.1\r\nHost: x\r\n" + length + inner, 200, "a preflight with a body" },
        { chunked_post("/tokenize", inner, "application/json"), 401, "refused for its key, chunked" },
    };
    for (const auto & ec : cases) {
        SCOPED_TRACE(ec.why);
        raw_conn conn(srv.port);
        ASSERT_TRUE(conn.connected);
        ASSERT_TRUE(conn.send_all(ec.request));
        // until the server closes; a second answer would come at once
        const std::string got = conn.read_until([](const std::string &) { return false; }, 10);
        EXPECT_TRUE(conn.closed_by_peer) << got;
        EXPECT_EQ(first_answer(got).first, ec.status) << got;
        // The blank after the version restricts the count to status lines, since a request line
        // ends right after the version.
        EXPECT_EQ(count_of(got, "HTTP/1.1 "), 1u) << got;
        EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
    }
}
