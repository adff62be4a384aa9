// The real vomba-server over HTTP on 127.0.0.1: start-up, the loading gate, API keys, CORS, the
// listeners, refused start-ups and the signals.

#include "server-fixture.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using json = nlohmann::ordered_json;

namespace {

const char * k_loading_body = R"({"error":{"message":"Loading model","type":"unavailable_error","code":503}})";
const char * k_404_body     = R"({"error":{"message":"File Not Found","type":"not_found_error","code":404}})";
const char * k_key_body     = R"({"error":{"message":"Invalid API Key","type":"authentication_error","code":401}})";

std::vector<std::string> base_args(const std::string & model) {
    return { "-m", model, "--port", "0", "-t", "2", "-c", "512", "-np", "1" };
}

httplib::Client client(int port) {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(5);
    c.set_read_timeout(10);
    return c;
}

} // namespace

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
        if (!r) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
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

        auto pre = c.Options("/v1/chat/completions", { { "Origin", cc.origin } });
        ASSERT_TRUE(pre);
        EXPECT_EQ(pre->status, 200);
        EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Methods"), "GET, POST, DELETE, OPTIONS");
        EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Credentials"), std::string(cc.credentials).empty() ? "false" : "true");
    }
}

TEST(server_http, unix_socket_listener) {
    const std::string path = testing::TempDir() + "vomba-" + std::to_string(getpid()) + ".sock";
    std::remove(path.c_str());
    server_process srv({ "-m", server_test_model_files().chat, "--host", path, "-t", "2", "-c", "512", "-np", "1" });
    ASSERT_TRUE(srv.wait_listening()) << srv.log();
    EXPECT_NE(srv.log().find("listening on unix://" + path), std::string::npos);

    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
    ASSERT_EQ(connect(fd, (sockaddr *) &a, sizeof(a)), 0);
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
    const start_case  cases[] = {
        { { "--port", "0" }, "failed to initialize router models: subprocess is not enabled on this build", "no model" },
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
        const std::string partial = "GET /health HTTP/1.1\r\n";
        ASSERT_EQ(write(fd, partial.data(), partial.size()), (ssize_t) partial.size());
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        srv.signal(SIGINT);
        srv.wait_log("cleaning up before exit", 10);
        srv.signal(SIGINT);
        EXPECT_EQ(srv.wait_exit(), 1) << srv.log();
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
    EXPECT_EQ(srv.log().find("api_keys: ****k"), std::string::npos) << "a short key is not shown";
}

TEST(server_http, tls_files_are_refused) {
    const std::string model = server_test_model_files().chat;
    const std::vector<std::vector<std::string>> cases = {
        { "-m", model, "--port", "0", "--ssl-key-file", "k.pem", "--ssl-cert-file", "c.pem" },
        { "-m", model, "--port", "0", "--ssl-key-file", "k.pem" },
        { "-m", model, "--port", "0", "--ssl-cert-file", "c.pem" },
    };
    for (const auto & args : cases) {
        SCOPED_TRACE(args[4]);
        server_process srv(args);
        const int rc = srv.wait_exit();
        EXPECT_EQ(rc, 1);
        EXPECT_NE(srv.log().find("the server is built without SSL support"), std::string::npos) << srv.log();
    }
}

