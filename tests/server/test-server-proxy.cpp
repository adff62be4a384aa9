// The HTTP front's outward parts against the real vomba-server: the CORS proxy relaying to a local
// fixture server, and the Vertex AI predict and health routes.

#include "server-fixture.h"
#include "server-http.h"
#include "server-http-proxy.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <thread>

using json = nlohmann::ordered_json;

namespace {

// Parsing runs with exceptions off, so a body that is not JSON becomes a discarded value, fails
// is_object() and gives "". A wrong kind of answer then shows up as a failed comparison of
// messages instead of an exception that ends the test.
std::string error_message(const std::string & body) {
    const json j = json::parse(body, nullptr, false);
    return j.is_object() && j.contains("error") ? j["error"].value("message", "") : "";
}

// A plain HTTP server on 127.0.0.1 that the proxy fetches from.
struct remote_fixture {
    httplib::Server srv;
    std::thread     th;
    // Stays below 1 until a bind succeeds, which is what the ASSERT_GT(remote.port, 0) in the
    // relay test checks.
    int             port = -1;

    // Routes are registered first, then the port is bound, then the listening thread starts. When
    // the constructor returns, port is therefore final and callers can build target URLs from it.
    remote_fixture() {
        srv.Get("/x", [](const httplib::Request &, httplib::Response & res) { res.set_content("hello", "text/plain"); });
        // Echoes two headers around a bar. A header that did not arrive reads as an empty string,
        // so "Bearer t|" proves both that Authorization came through and that X-Plain did not.
        srv.Get("/auth", [](const httplib::Request & req, httplib::Response & res) {
            res.set_content(req.get_header_value("Authorization") + "|" + req.get_header_value("X-Plain"), "text/plain");
        });
        srv.Post("/echo", [](const httplib::Request & req, httplib::Response & res) {
            res.set_content("posted:" + req.body, "text/plain");
        });
        srv.Get("/same", [](const httplib::Request &, httplib::Response & res) { res.set_redirect("/x"); });
        srv.Get("/other", [this](const httplib::Request &, httplib::Response & res) {
            res.set_redirect("http://localhost:" + std::to_string(port) + "/x");
        });
        port = srv.bind_to_any_port("127.0.0.1");
        // listen_after_bind() blocks until the server is stopped, so it needs a thread of its own.
        th   = std::thread([this] { srv.listen_after_bind(); });
        // Polls for at most 500 x 10 ms = 5 seconds, so that the first proxied request normally
        // meets a server that is already accepting.
        for (int i = 0; i < 500 && !srv.is_running(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // stop() has to come first: it makes listen_after_bind() return, and join() would otherwise
    // wait forever. The join cannot be left out either, since destroying a joinable std::thread
    // terminates the program.
    ~remote_fixture() {
        srv.stop();
        th.join();
    }
};

} // namespace

TEST(server_proxy, link_local_addresses_are_refused) {
    struct row {
        const char * host;
        bool         refused;
    };
    // Covers the IPv4 and IPv6 link-local ranges, including an address with a zone suffix and an
    // IPv4 address mapped into IPv6. Loopback and private addresses must stay allowed: the relay
    // test below fetches from 127.0.0.1.
    const row rows[] = {
        { "169.254.169.254", true }, { "169.254.0.1", true },   { "fe80::1", true },     { "fe80::1%eth0", true },
        { "::ffff:169.254.169.254", true }, { "127.0.0.1", false }, { "10.0.0.1", false }, { "192.168.1.2", false },
        { "::1", false },            { "8.8.8.8", false },
    };
    for (const row & r : rows) {
        EXPECT_EQ(server_proxy_address_refused(r.host), r.refused) << r.host;
    }
}

TEST(server_proxy, relays_to_a_local_server) {
    remote_fixture remote;
    ASSERT_GT(remote.port, 0);
    // Port 0 leaves the choice of a port to the system, so srv.port is used only after
    // wait_listening() has succeeded.
    server_process srv({ "-m", server_test_model_files().chat, "--port", "0", "-t", "2", "-c", "512", "-np", "1",
                         "--ui-mcp-proxy" });
    ASSERT_TRUE(srv.wait_listening()) << srv.log();
    httplib::Client   c    = server_test_client(srv.port);
    const std::string base = "http://127.0.0.1:" + std::to_string(remote.port);
    // The target travels as a single query value. Without the encoding, a character such as &
    // inside it would end the value early.
    auto              url  = [](const std::string & u) { return "/cors-proxy?url=" + httplib::detail::encode_query_param(u); };

    auto got = c.Get(url(base + "/x"));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, "hello");

    // One request covers four cases. The prefixed header goes out as "Authorization: Bearer t",
    // the client's own Authorization does not replace it, X-Plain is dropped, and a header that is
    // only the prefix, leaving an empty name, must not make the request fail.
    got = c.Get(url(base + "/auth"), { { "X-Vomba-Server-Proxy-Header-Authorization", "Bearer t" },
                                      { "Authorization", "Bearer not-forwarded" },
                                      { "X-Plain", "not forwarded" },
                                      { "X-Vomba-Server-Proxy-Header-", "nothing after the prefix" } });
    ASSERT_TRUE(got);
    EXPECT_EQ(got->body, "Bearer t|") << "only prefixed headers go out, under the rest of their name";

    auto posted = c.Post(url(base + "/echo"), "abc", "text/plain");
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->body, "posted:abc");

    got = c.Get(url(base + "/same"));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->body, "hello") << "a redirect on the same host is followed";

    // The counterpart of the first row in the table below: user@ passes, while u:p@ with a
    // password is refused.
    got = c.Get(url("http://user@127.0.0.1:" + std::to_string(remote.port) + "/x"));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->body, "hello") << "a user name alone is accepted";

    struct row {
        std::string target;
        int         status;
        std::string message;
    };
    const std::vector<row> refused = {
        { "http://u:p@127.0.0.1:" + std::to_string(remote.port) + "/x", 500, "authentication in target URL is not supported" },
        { base + "/other", 500, "redirect to another host is not followed: http://localhost:" + std::to_string(remote.port) + "/x" },
        { "http://169.254.169.254/latest/meta-data/", 500, "proxy target refused: link-local address 169.254.169.254" },
        { "https://127.0.0.1/", 500, "the proxy cannot reach https targets: this build has no TLS" },
        { "ftp://127.0.0.1/", 500, "unsupported URL scheme: ftp" },
        { "", 500, "invalid URL: no scheme" },
    };
    for (const row & r : refused) {
        auto res = c.Get(url(r.target));
        ASSERT_TRUE(res) << r.target;
        EXPECT_EQ(res->status, r.status) << r.target << ": " << res->body;
        EXPECT_EQ(error_message(res->body), r.message) << r.target;
    }

    // with the proxy on and no origins given, only local pages may read answers
    auto foreign = c.Get("/health", { { "Origin", "http://evil.example" } });
    ASSERT_TRUE(foreign);
    EXPECT_FALSE(foreign->has_header("Access-Control-Allow-Origin"));
    auto local = c.Get("/health", { { "Origin", "http://localhost:3000" } });
    ASSERT_TRUE(local);
    EXPECT_EQ(local->get_header_value("Access-Control-Allow-Origin"), "http://localhost:3000");
}

// The server still starts with this combination; the refusal comes per request as a 403. The
// target is a running fixture that the relay test reaches without trouble, so the status comes
// from the listen address and the missing key.
TEST(server_proxy, beyond_loopback_without_a_key_it_refuses) {
    remote_fixture remote;
    server_process srv({ "-m", server_test_model_files().chat, "--host", "0.0.0.0", "--port", "0", "-t", "2", "-c",
                         "512", "-np", "1", "--ui-mcp-proxy" });
    ASSERT_TRUE(srv.wait_listening()) << srv.log();
    httplib::Client c   = server_test_client(srv.port);
    auto            res = c.Get("/cors-proxy?url=" +
                                httplib::detail::encode_query_param("http://127.0.0.1:" + std::to_string(remote.port) + "/x"));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403) << res->body;
    EXPECT_NE(res->body.find("API key"), std::string::npos) << res->body;
}

// ---- Vertex AI ------------------------------------------------------------------------------------

TEST(server_vertex, request_format_names) {
    struct row {
        const char * path;
        const char * name;
    };
    // A leading /v1 is dropped when something follows it, and the remaining words, split at
    // slashes and dashes, are joined in camel case: /v1/chat/completions becomes chatCompletions.
    // A parameter segment such as :id_slot adds nothing, and /v1 alone keeps its name.
    const row rows[] = {
        { "/v1/chat/completions", "chatCompletions" }, { "/lora-adapters", "loraAdapters" },
        { "/apply-template", "applyTemplate" },        { "/slots/:id_slot", "slots" },
        { "/completion", "completion" },               { "/", "" },
        { "/v1", "v1" },                               { "/v1/embeddings", "embeddings" },
    };
    for (const row & r : rows) {
        EXPECT_EQ(gcp_request_format_name(r.path), r.name) << r.path;
    }
}

TEST(server_vertex, predict_runs_each_instance_through_its_endpoint) {
    const int port = server_test_free_port();
    // The server process inherits these variables from the test process, so they must be set
    // before srv is constructed.
    setenv("AIP_MODE", "PREDICTION", 1);
    setenv("AIP_HTTP_PORT", std::to_string(port).c_str(), 1);
    // Given without a leading slash on purpose: the requests below go to /predict, so the server
    // has to add it.
    setenv("AIP_PREDICT_ROUTE", "predict", 1);
    setenv("AIP_HEALTH_ROUTE", "/ping", 1);
    server_process srv({ "-m", server_test_model_files().chat, "--host", "127.0.0.1", "--port", "0", "-t", "2", "-c",
                         "512", "-np", "2" });
    // Cleared before the first assertion, because a failing ASSERT leaves the test at once and
    // would let the variables leak into servers started by later tests.
    for (const char * v : { "AIP_MODE", "AIP_HTTP_PORT", "AIP_PREDICT_ROUTE", "AIP_HEALTH_ROUTE" }) {
        unsetenv(v);
    }
    ASSERT_TRUE(srv.wait_listening()) << srv.log();
    EXPECT_EQ(srv.port, port) << "the platform's port wins";
    httplib::Client c = server_test_client(port);

    auto ping = c.Get("/ping");
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->body, R"({"status":"ok"})");

    const json by_name = { { "@requestFormat", "tokenize" }, { "content", "ab" } };
    const json by_path = { { "@requestFormat", "/tokenize" }, { "content", "ab" } };
    // ignore_eos keeps the model from ending early, so n_predict 2 gives exactly two tokens and
    // the count checked below is stable.
    const json streamed = { { "@requestFormat", "completion" }, { "prompt", "a" }, { "n_predict", 2 },
                            { "ignore_eos", true }, { "stream", true } };
    // Six instances, answered by position: two that tokenize, one without a format, one streamed,
    // one with an unknown format and one that is a bare number.
    const json body = { { "instances", { by_name, by_path, { { "content", "no format" } }, streamed,
                                         { { "@requestFormat", "nothing" } }, 5 } } };
    auto res = c.Post("/predict", body.dump(), "application/json");
    ASSERT_TRUE(res);
    // The whole request is a 200 although three instances fail. Their errors take their places in
    // predictions, so indexes still match the instances sent.
    ASSERT_EQ(res->status, 200) << res->body;
    const json p = json::parse(res->body)["predictions"];
    ASSERT_EQ(p.size(), 6u);
    EXPECT_EQ(p[0], p[1]) << "a name and a path reach the same endpoint";
    EXPECT_EQ(p[0]["tokens"].size(), 2u);
    EXPECT_EQ(p[2]["error"]["message"], "each instance must include a string @requestFormat");
    EXPECT_EQ(p[3]["tokens_predicted"], 2) << "a streamed instance is answered whole";
    EXPECT_EQ(p[4]["error"]["message"], "no handler registered for @requestFormat: nothing");
    EXPECT_EQ(p[5]["error"]["message"], "each instance must be a JSON object");

    struct row {
        std::string body;
        std::string message;
    };
    // 129 instances is one above the limit. Erasing one further down leaves exactly 128, so both
    // sides of the boundary are tested.
    json many = json::array();
    for (int i = 0; i < 129; ++i) {
        many.push_back(by_name);
    }
    const std::vector<row> bad = {
        { json{ { "instances", many } }.dump(), "instances array exceeds maximum size of 128" },
        { "[]", "request body must be a JSON object" },
        { R"({"instances":{}})", "request body must include an array field named instances" },
    };
    for (const row & r : bad) {
        auto got = c.Post("/predict", r.body, "application/json");
        ASSERT_TRUE(got);
        EXPECT_EQ(got->status, 400);
        EXPECT_EQ(error_message(got->body), r.message);
    }
    many.erase(many.begin());
    auto full = c.Post("/predict", json{ { "instances", many } }.dump(), "application/json");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->status, 200) << "128 instances are served";
    EXPECT_EQ(json::parse(full->body)["predictions"].size(), 128u);
}

TEST(server_vertex, a_platform_port_that_is_not_a_number_stops_the_start) {
    setenv("AIP_MODE", "PREDICTION", 1);
    setenv("AIP_HTTP_PORT", "eighty", 1);
    server_process srv({ "-m", server_test_model_files().chat, "--port", "0", "-t", "2", "-c", "512", "-np", "1" });
    unsetenv("AIP_MODE");
    unsetenv("AIP_HTTP_PORT");
    // A bad platform port must end the process with status 1; falling back to the --port 0 on the
    // command line would keep it running.
    EXPECT_EQ(srv.wait_exit(60), 1);
    EXPECT_NE(srv.log().find("AIP_HTTP_PORT is not a valid port"), std::string::npos) << srv.log();
}

TEST(server_vertex, the_listen_host_in_prediction_mode) {
    common_params given;
    given.hostname     = "127.0.0.1";
    given.hostname_set = true;
    const common_params unset;
    struct host_case {
        const common_params * params;
        bool                  enabled;
        const char *          want;
        const char *          why;
    };
    const host_case cases[] = {
        { &unset, true, "0.0.0.0", "a container is reached from outside: all interfaces" },
        { &given, true, "127.0.0.1", "a --host given is kept, even when it is the default" },
        { &unset, false, "127.0.0.1", "outside prediction mode the default stays loopback" },
    };
    for (const auto & hc : cases) {
        SCOPED_TRACE(hc.why);
        EXPECT_EQ(gcp_listen_host(*hc.params, hc.enabled), hc.want);
    }
}

TEST(server_vertex, the_health_route_needs_no_key_and_predict_keeps_it) {
    const int port = server_test_free_port();
    // AIP_PREDICT_ROUTE is left out here, so the requests to /predict also rely on that being the
    // default route.
    setenv("AIP_MODE", "PREDICTION", 1);
    setenv("AIP_HTTP_PORT", std::to_string(port).c_str(), 1);
    setenv("AIP_HEALTH_ROUTE", "/ping", 1);
    server_process srv({ "-m", server_test_model_files().chat, "--host", "127.0.0.1", "--port", "0", "-t", "2", "-c",
                         "512", "-np", "1", "--api-key", "k" });
    for (const char * v : { "AIP_MODE", "AIP_HTTP_PORT", "AIP_HEALTH_ROUTE" }) {
        unsetenv(v);
    }
    ASSERT_TRUE(srv.wait_listening()) << srv.log();
    EXPECT_NE(srv.log().find("listening on http://127.0.0.1:" + std::to_string(port)), std::string::npos)
        << "--host given: no other address";
    httplib::Client c = server_test_client(port);
    const std::string predict = R"({"instances":[{"@requestFormat":"tokenize","content":"ab"}]})";
    struct key_case {
        const char *     method;
        const char *     path;
        httplib::Headers headers;
        int              status;
        const char *     why;
    };
    // The /ping/x row guards against matching the open path by prefix. It expects 401 and not 404,
    // so the key is checked even for a path that no route serves.
    const key_case cases[] = {
        { "GET", "/ping", {}, 200, "the platform's health checker sends no key" },
        { "POST", "/predict", {}, 401, "predictions still need the key" },
        { "POST", "/predict", { { "Authorization", "Bearer k" } }, 200, "with the key" },
        { "GET", "/ping/x", {}, 401, "only the health path itself is open" },
    };
    for (const auto & kc : cases) {
        SCOPED_TRACE(kc.why);
        auto r = std::string(kc.method) == "GET" ? c.Get(kc.path, kc.headers)
                                                 : c.Post(kc.path, kc.headers, predict, "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, kc.status) << r->body;
    }
}
