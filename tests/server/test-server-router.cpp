// Router mode against the real vomba-server: a models folder of two tiny models, children started on
// demand, streamed chat through a child, eviction at the model limit, events, reload, a child killed
// from outside, the API key on every route, shutdown without orphans; the child's side of the line
// protocol; the message pipe and the forwarding helpers.

#include "server-fixture.h"
#include "server-model.h"
#include "download-standin.h"
#include "server-models.h"

#include "common.h"
#include "download.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

const std::string k_key = "router-test-key-7f3a";

std::string read_file(const std::string & path) {
    std::ifstream     f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Processes whose parent is pid, read from /proc.
std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> out;
    DIR *              d = opendir("/proc");
    if (d == nullptr) {
        return out;
    }
    while (dirent * e = readdir(d)) {
        const pid_t p = (pid_t) atoi(e->d_name);
        if (p <= 0) {
            continue;
        }
        const std::string stat  = read_file("/proc/" + std::to_string(p) + "/stat");
        const size_t      close = stat.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        std::istringstream rest(stat.substr(close + 2));
        char               state = 0;
        pid_t              ppid  = 0;
        rest >> state >> ppid;
        if (ppid == pid && state != 'Z') {
            out.push_back(p);
        }
    }
    closedir(d);
    return out;
}

// Gone, or ended and waiting to be collected by someone: not running in any case.
bool process_ended(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) {
        return true;
    }
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

bool wait_for(const std::function<bool()> & cond, int timeout_s) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    while (std::chrono::steady_clock::now() < deadline) {
        if (cond()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return cond();
}

httplib::Headers auth() {
    return { { "Authorization", "Bearer " + k_key } };
}

json get_json(int port, const std::string & path, int * status = nullptr) {
    httplib::Client c = server_test_client(port);
    auto            r = c.Get(path, auth());
    if (status != nullptr) {
        *status = r ? r->status : -1;
    }
    return r ? json::parse(r->body, nullptr, false) : json();
}

json model_entry(int port, const std::string & id) {
    const json list = get_json(port, "/v1/models");
    if (list.is_object() && list.contains("data")) {
        for (const auto & m : list["data"]) {
            if (m.value("id", "") == id) {
                return m;
            }
        }
    }
    return json();
}

std::string model_status(int port, const std::string & id) {
    const json m = model_entry(port, id);
    return m.is_object() ? m["status"].value("value", "") : "";
}

// The event stream of a router, gathered by a thread until stop() (bounded by the client time-out).
struct event_listener {
    std::atomic<bool> done{ false };
    std::mutex        mutex;
    std::string       text;
    httplib::Client   client;
    std::thread       th;

    explicit event_listener(int port) : client(server_test_client(port, 300)) {
        th = std::thread([this] {
            client.Get("/models/sse", auth(), [this](const char * data, size_t n) {
                std::lock_guard<std::mutex> lock(mutex);
                text.append(data, n);
                return !done.load();
            });
        });
    }
    bool saw(const std::string & needle, int timeout_s = 60) {
        return wait_for([&] {
            std::lock_guard<std::mutex> lock(mutex);
            return text.find(needle) != std::string::npos;
        }, timeout_s);
    }
    void stop() {
        done.store(true);
        client.stop(); // the stream sends nothing while nothing happens
        if (th.joinable()) {
            th.join();
        }
    }
    ~event_listener() { stop(); }
};

// A folder of models named as given, each the fixture kit's chat model (a link to it).
// Lines of a child's output through its descriptor, each read bounded in time.
struct bounded_lines {
    int         fd;
    std::string pending;
    bool        ended = false;

    // False at the end of the output or when nothing completes a line within timeout_s.
    bool next(std::string & line, int timeout_s) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
        for (;;) {
            const size_t nl = pending.find('\n');
            if (nl != std::string::npos) {
                line = pending.substr(0, nl + 1);
                pending.erase(0, nl + 1);
                return true;
            }
            if (ended || std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            pollfd pfd{ fd, POLLIN, 0 };
            if (poll(&pfd, 1, 100) <= 0) {
                continue;
            }
            char          buf[65536];
            const ssize_t n = read(fd, buf, sizeof(buf));
            if (n <= 0) {
                ended = true;
            } else {
                pending.append(buf, (size_t) n);
            }
        }
    }
    // Reads to the end of the output; false when it did not come within timeout_s.
    bool until_end(int timeout_s) {
        std::string line;
        const auto  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
        while (!ended && std::chrono::steady_clock::now() < deadline) {
            next(line, 1);
        }
        return ended;
    }
};

std::string make_models_dir(const std::string & tag, const std::vector<std::string> & names,
                            const std::string & model = server_test_model_files().chat) {
    const std::string dir = testing::TempDir() + "router-" + tag + "-" + std::to_string(getpid());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    for (const std::string & n : names) {
        std::filesystem::create_symlink(model, dir + "/" + n + ".vorf");
    }
    return dir;
}

// An empty download cache: the catalogue holds only what a test puts in its folder.
void isolate_cache() {
    static const std::string cache = [] {
        const std::string c = testing::TempDir() + "router-cache-" + std::to_string(getpid());
        std::filesystem::create_directories(c);
        return c;
    }();
    setenv("VOMBA_CACHE", cache.c_str(), 1);
    setenv("HF_HUB_CACHE", (cache + "/hub").c_str(), 1);
}

std::string chat_stream(int port, const std::string & model, int * status) {
    httplib::Client c = server_test_client(port);
    const json body = { { "model", model }, { "stream", true }, { "max_tokens", 4 },
                        { "messages", json::array({ { { "role", "user" }, { "content", "hi" } } }) } };
    auto r = c.Post("/v1/chat/completions", auth(), body.dump(), "application/json");
    *status = r ? r->status : -1;
    return r ? r->body : "";
}

} // namespace

TEST(server_router, serves_models_through_children_it_starts) {
    isolate_cache();
    const std::string dir = make_models_dir("life", { "alpha", "beta" });
    std::ofstream(dir + "/presets.ini") << "[alpha]\nalias = a1,  a2 ,\nstop-timeout = 5\n";
    server_process srv({ "--models-dir", dir, "--models-preset", dir + "/presets.ini", "--models-max", "1", "--port",
                         "0", "--api-key", k_key, "-c", "256", "-t", "1", "-np", "1" });
    ASSERT_TRUE(srv.wait_listening()) << srv.log();

    {
        httplib::Client c = server_test_client(srv.port);
        auto            r = c.Get("/v1/models");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 401) << "the model list takes the key in router mode";
    }
    json list = get_json(srv.port, "/v1/models");
    ASSERT_TRUE(list.is_object()) << srv.log();
    ASSERT_EQ(list["data"].size(), 2u) << list.dump();
    EXPECT_EQ(list["data"][0]["id"], "alpha");
    EXPECT_EQ(list["data"][1]["id"], "beta");
    EXPECT_EQ(list["data"][0]["status"]["value"], "unloaded");
    EXPECT_EQ(list["data"][0]["source"], "preset") << "a preset section over a folder model marks it a preset entry";
    EXPECT_EQ(list["data"][1]["source"], "models_dir");
    EXPECT_EQ(list["data"][0]["aliases"], json::array({ "a1", "a2" })) << "aliases stripped, empty pieces dropped";
    EXPECT_EQ(list["data"][0]["can_remove"], false);
    EXPECT_TRUE(children_of(srv.pid).empty()) << "nothing starts before it is asked for";

    event_listener events(srv.port);
    // subscribed once a reload's event arrives: events before that reach nobody
    bool subscribed = false;
    for (int i = 0; i < 50 && !subscribed; ++i) {
        get_json(srv.port, "/v1/models?reload=1");
        subscribed = events.saw(R"("event":"models_reload")", 1);
    }
    ASSERT_TRUE(subscribed);

    // first request: the child really starts and the stream comes through it
    int               status = 0;
    const std::string body   = chat_stream(srv.port, "a2", &status); // by alias
    EXPECT_EQ(status, 200) << body << srv.log();
    EXPECT_NE(body.find("data: "), std::string::npos) << body;
    EXPECT_NE(body.find("[DONE]"), std::string::npos) << body;
    EXPECT_EQ(model_status(srv.port, "alpha"), "loaded");
    std::vector<pid_t> kids = children_of(srv.pid);
    ASSERT_EQ(kids.size(), 1u);
    const pid_t alpha_pid = kids[0];
    EXPECT_EQ(read_file("/proc/" + std::to_string(alpha_pid) + "/cmdline").find(k_key), std::string::npos)
        << "the key is never on a child's command line";
    const std::string environ = read_file("/proc/" + std::to_string(alpha_pid) + "/environ");
    EXPECT_NE(environ.find("VOMBA_API_KEY=" + k_key), std::string::npos) << "the child gets the key through its environment";
    EXPECT_NE(environ.find("VOMBA_SERVER_ROUTER_PORT="), std::string::npos);
    {
        // the child itself refuses a request without the key
        const json a = model_entry(srv.port, "alpha");
        const auto & args = a["status"]["args"];
        int child_port = -1;
        for (size_t i = 0; i + 1 < args.size(); ++i) {
            if (args[i] == "--port") {
                child_port = std::stoi(args[i + 1].get<std::string>());
            }
        }
        ASSERT_GT(child_port, 0) << a.dump();
        httplib::Client c = server_test_client(child_port);
        auto            r = c.Get("/slots");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 401);
    }
    EXPECT_TRUE(events.saw(R"({"model":"alpha","event":"model_status","data":{"status":"loading"}})"));
    EXPECT_TRUE(events.saw(R"("model":"alpha","event":"status_change","data":{"status":"loaded")"));

    // the limit of one running model: beta's first request evicts alpha
    const std::string body2 = chat_stream(srv.port, "beta", &status);
    EXPECT_EQ(status, 200) << body2;
    EXPECT_EQ(model_status(srv.port, "alpha"), "unloaded");
    EXPECT_EQ(model_status(srv.port, "beta"), "loaded");
    EXPECT_TRUE(wait_for([&] { return process_ended(alpha_pid); }, 30)) << "the evicted child ended";
    EXPECT_TRUE(srv.wait_log("models_max limit reached, removing LRU name=alpha"));
    EXPECT_TRUE(events.saw(R"({"model":"alpha","event":"status_change","data":{"status":"unloaded","exit_code":0}})"));

    // a child killed from outside is noticed, reported as failed and started again on the next request
    kids = children_of(srv.pid);
    ASSERT_EQ(kids.size(), 1u);
    kill(kids[0], SIGKILL);
    EXPECT_TRUE(wait_for([&] { return model_status(srv.port, "beta") == "unloaded"; }, 30));
    const json beta = model_entry(srv.port, "beta");
    EXPECT_EQ(beta["status"].value("exit_code", 0), 128 + SIGKILL) << beta.dump();
    EXPECT_EQ(beta["status"].value("failed", false), true);
    EXPECT_TRUE(events.saw(R"("model":"beta","event":"status_change","data":{"status":"unloaded","exit_code":137})"));
    chat_stream(srv.port, "beta", &status);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(model_status(srv.port, "beta"), "loaded");

    {
        const json props = get_json(srv.port, "/props?model=beta", &status);
        EXPECT_EQ(status, 200);
        EXPECT_FALSE(props.contains("role")) << "the child's own properties, not the router's: " << props.dump();
    }

    // reload: a model added to the folder appears; a running one whose alias alone changed keeps its child
    std::filesystem::create_symlink(server_test_model_files().chat, dir + "/gamma.vorf");
    std::ofstream(dir + "/presets.ini") << "[alpha]\nalias = a1,  a2 ,\n[beta]\nalias = b1\n";
    kids = children_of(srv.pid);
    ASSERT_EQ(kids.size(), 1u);
    list = get_json(srv.port, "/v1/models?reload=1");
    ASSERT_EQ(list["data"].size(), 3u) << list.dump();
    EXPECT_EQ(list["data"][2]["id"], "gamma");
    EXPECT_EQ(model_status(srv.port, "beta"), "loaded");
    EXPECT_EQ(children_of(srv.pid), kids) << "same child";
    EXPECT_TRUE(events.saw(R"({"model":"*","event":"models_reload"})")) << "the event text as sent";

    // any other change stops the running child; the model starts anew on its next request
    // (options of the router's own command line win over the file: -c would not change)
    std::ofstream(dir + "/presets.ini") << "[beta]\nalias = b1\nn-predict = 77\n";
    list = get_json(srv.port, "/v1/models?reload=1");
    EXPECT_EQ(model_status(srv.port, "beta"), "unloaded");
    EXPECT_TRUE(wait_for([&] { return process_ended(kids[0]); }, 30));
    EXPECT_EQ(model_entry(srv.port, "alpha")["aliases"], json::array()) << "its preset section is gone";
    chat_stream(srv.port, "b1", &status);
    EXPECT_EQ(status, 200);
    const json beta_args = model_entry(srv.port, "beta")["status"]["args"];
    EXPECT_NE(std::find(beta_args.begin(), beta_args.end(), "77"), beta_args.end()) << beta_args.dump();
    events.stop();

    // SIGTERM stops every child before the router ends: none is left behind
    kids = children_of(srv.pid);
    ASSERT_EQ(kids.size(), 1u);
    srv.signal(SIGTERM);
    EXPECT_EQ(srv.wait_exit(60), 0) << srv.log();
    for (pid_t k : kids) {
        EXPECT_TRUE(process_ended(k)) << "orphan child " << k;
    }
    std::filesystem::remove_all(dir);
}

TEST(server_router, answers_and_refuses_requests) {
    isolate_cache();
    const std::string dir = make_models_dir("errors", { "alpha" });
    std::ofstream(dir + "/broken.vorf") << "not a model";
    server_process srv({ "--models-dir", dir, "--port", "0", "--api-key", k_key });
    ASSERT_TRUE(srv.wait_listening()) << srv.log();

    struct route_case {
        const char * method;
        std::string  path;
        std::string  body;
        bool         with_key;
        int          status;
        std::string  contains;
        const char * why;
    };
    const route_case cases[] = {
        { "GET", "/props", "", true, 200, R"("role":"router")", "the router's own properties" },
        { "GET", "/health", "", false, 200, R"({"status":"ok"})", "health needs no key" },
        { "POST", "/models/load", R"({"model":"alpha"})", false, 401, "", "model management takes the key" },
        { "POST", "/models/load", "{}", true, 404, "model is not found", "load without a model" },
        { "POST", "/models/unload", "{}", true, 400, "model is not found", "unload without a model" },
        { "POST", "/models/unload", R"({"model":"alpha"})", true, 400, "model is not running", "unload of an idle model" },
        { "POST", "/v1/chat/completions", R"({"messages":[]})", true, 400, "model name is missing from the request",
          "no model named" },
        { "POST", "/v1/chat/completions", R"({"model":"nope"})", true, 400, "model 'nope' not found", "unknown model" },
        { "POST", "/v1/chat/completions?autoload=0", R"({"model":"alpha"})", true, 400, "model is not loaded",
          "autoload switched off by the query" },
        { "POST", "/v1/chat/completions", "not json", true, 400, "Failed to parse JSON", "a body that is not JSON" },
        { "DELETE", "/models", "", true, 400, "model must be a non-empty string", "remove without a model" },
        { "DELETE", "/models?model=alpha", "", true, 500, "model name=alpha is not removable (not from cache)",
          "only cached models can be removed" },
        { "GET", "/v1/stream", "", true, 400, "Missing conversation id in path", "resume without a conversation" },
        { "GET", "/v1/stream?conv_id=c1", "", true, 404, "Stream not found or expired", "unknown conversation" },
        { "POST", "/v1/streams/lookup", "not json", true, 200, "[]", "lookup with a bad body" },
        { "DELETE", "/v1/stream?conv_id=c1", "", true, 204, "", "stop of an unknown conversation" },
        { "POST", "/v1/chat/completions", R"({"model":"broken"})", true, 500, "model name=broken failed to load",
          "a child that dies while loading fails the request instead of leaving it waiting" },
        { "GET", "/v1/models", "", true, 200, R"("value":"unloaded","args")", "the failed child is listed unloaded" },
    };
    for (const route_case & c : cases) {
        SCOPED_TRACE(c.why);
        httplib::Client  cli = server_test_client(srv.port);
        httplib::Headers h   = c.with_key ? auth() : httplib::Headers{};
        httplib::Result  r   = std::string(c.method) == "GET"    ? cli.Get(c.path, h) :
                               std::string(c.method) == "DELETE" ? cli.Delete(c.path, h) :
                                                                   cli.Post(c.path, h, c.body, "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << r->body;
        EXPECT_NE(r->body.find(c.contains), std::string::npos) << r->body;
    }
    EXPECT_TRUE(children_of(srv.pid).empty()) << "no child is left running";
    const json broken = model_entry(srv.port, "broken");
    EXPECT_EQ(broken["status"].value("failed", false), true) << broken.dump();
    EXPECT_EQ(broken["status"].value("exit_code", 0), 1);
    srv.signal(SIGTERM);
    EXPECT_EQ(srv.wait_exit(60), 0);
    std::filesystem::remove_all(dir);
}

TEST(server_router, stop_during_a_load_cancels_the_waiting_request) {
    isolate_cache();
    // the sparse model loads slowly enough for a stop to arrive while its child is still loading
    const std::string dir = make_models_dir("conv", { "slow" }, server_test_model_files().sparse);
    server_process    srv({ "--models-dir", dir, "--port", "0", "--api-key", k_key, "-c", "256", "-t", "1", "-np", "1" });
    ASSERT_TRUE(srv.wait_listening()) << srv.log();

    int         status = 0;
    std::string answer;
    std::thread waiting([&] {
        httplib::Client  c = server_test_client(srv.port);
        httplib::Headers h = auth();
        h.emplace("x-conversation-id", "conv-9");
        const json body = { { "model", "slow" }, { "max_tokens", 1 },
                            { "messages", json::array({ { { "role", "user" }, { "content", "hi" } } }) } };
        auto r = c.Post("/v1/chat/completions", h, body.dump(), "application/json");
        status = r ? r->status : -1;
        answer = r ? r->body : "";
    });
    ASSERT_TRUE(srv.wait_log("waiting until model name=slow is fully loaded"));
    {
        httplib::Client c = server_test_client(srv.port);
        auto            r = c.Delete("/v1/stream?conv_id=conv-9", auth());
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 204);
    }
    waiting.join();
    const std::string stop_line = "router stop for conv_id=conv-9 while model name=slow is loading";
    srv.wait_log(stop_line);
    const std::string log      = srv.settled_log();
    const auto        t_loaded = log.find("cmd_child_to_router:state:{\"state\":\"ready\"");
    const auto        t_stop   = log.find(stop_line);
    ASSERT_NE(t_stop, std::string::npos) << log;
    if (t_loaded != std::string::npos && t_loaded < t_stop) {
        GTEST_SKIP() << "the model finished loading before the stop arrived on this machine";
    }
    EXPECT_EQ(status, 400) << answer;
    EXPECT_NE(answer.find("request cancelled by a stop while the model was loading"), std::string::npos) << answer;
    srv.signal(SIGTERM);
    EXPECT_EQ(srv.wait_exit(60), 0);
    std::filesystem::remove_all(dir);
}

TEST(server_router, downloads_a_model_in_a_child_then_removes_it) {
    isolate_cache();
    standin_hub hub;
    const std::string model = read_file(server_test_model_files().chat);
    hub.repos["org/tiny"]   = { { "tiny-Q8_0.vorf", model, common_sha256_file(server_test_model_files().chat) } };
    hub.start();
    setenv("MODEL_ENDPOINT", hub.base().c_str(), 1);
    server_process srv({ "--port", "0", "--api-key", k_key });
    unsetenv("MODEL_ENDPOINT");
    ASSERT_TRUE(srv.wait_listening()) << srv.log();
    EXPECT_EQ(get_json(srv.port, "/v1/models")["data"].size(), 0u) << "an empty catalogue";

    event_listener events(srv.port);
    bool subscribed = false;
    for (int i = 0; i < 50 && !subscribed; ++i) {
        get_json(srv.port, "/v1/models?reload=1");
        subscribed = events.saw(R"("event":"models_reload")", 1);
    }
    ASSERT_TRUE(subscribed);

    httplib::Client c = server_test_client(srv.port);
    auto            r = c.Post("/models", auth(), R"({"model":"org/tiny"})", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body << srv.log();
    EXPECT_TRUE(events.saw(R"({"model":"org/tiny","event":"model_status","data":{"status":"downloading"}})"));
    EXPECT_TRUE(events.saw(R"("model":"org/tiny","event":"download_progress")")) << srv.log();
    EXPECT_TRUE(events.saw(R"({"model":"org/tiny","event":"download_finished"})")) << srv.log();
    EXPECT_TRUE(wait_for([&] { return children_of(srv.pid).empty(); }, 30)) << "the download child was told to exit";

    // the next look at the catalogue takes the download in as a cache entry
    json entry;
    ASSERT_TRUE(wait_for([&] {
        const json list = get_json(srv.port, "/v1/models");
        for (const auto & m : list["data"]) {
            if (m.value("source", "") == "cache") {
                entry = m;
            }
        }
        return entry.is_object();
    }, 30)) << srv.log();
    const std::string id = entry["id"];
    EXPECT_EQ(id.rfind("org/tiny:", 0), 0u) << id;
    EXPECT_EQ(entry["can_remove"], true);
    EXPECT_EQ(entry["status"]["value"], "unloaded");

    auto d = c.Delete("/models?model=" + server_encode_qs(id), auth());
    ASSERT_TRUE(d);
    EXPECT_EQ(d->status, 200) << d->body;
    EXPECT_TRUE(events.saw(R"({"model":")" + id + R"(","event":"model_remove"})"));
    EXPECT_EQ(get_json(srv.port, "/v1/models?reload=1")["data"].size(), 0u) << "the files left the cache";
    events.stop();
    srv.signal(SIGTERM);
    EXPECT_EQ(srv.wait_exit(60), 0);
}

TEST(server_router, starts_models_marked_for_start_up) {
    isolate_cache();
    const std::string dir = make_models_dir("startup", { "alpha", "beta" });
    std::ofstream(dir + "/presets.ini") << "[*]\nthreads = 1\n[alpha]\nload-on-startup = true\nstop-timeout = 3\n";
    server_process srv({ "--models-dir", dir, "--models-preset", dir + "/presets.ini", "--port", "0", "-c", "256" });
    ASSERT_TRUE(srv.wait_listening()) << srv.log();
    EXPECT_TRUE(srv.wait_log("(startup) loading model alpha"));
    EXPECT_TRUE(wait_for([&] { return model_status(srv.port, "alpha") == "loaded"; }, 60)) << srv.log();
    EXPECT_EQ(model_status(srv.port, "beta"), "unloaded");
    const json args = model_entry(srv.port, "beta")["status"]["args"];
    EXPECT_NE(std::find(args.begin(), args.end(), "--threads"), args.end()) << "the global section reaches every model";
    EXPECT_EQ(std::find(args.begin(), args.end(), "--stop-timeout"), args.end()) << "preset-only options stay out";
    srv.signal(SIGTERM);
    EXPECT_EQ(srv.wait_exit(60), 0);
    std::filesystem::remove_all(dir);
}

TEST(server_router, refuses_start_ups) {
    isolate_cache();
    const std::string dir = make_models_dir("start", { "alpha", "beta" });
    std::ofstream(dir + "/bad.ini") << "[alpha]\nctx-size = lots\n";
    std::ofstream(dir + "/many.ini") << "[alpha]\nload-on-startup = true\n[beta]\nload-on-startup = true\n";
    std::ofstream(dir + "/shared.ini") << "[alpha]\nalias = same\n[beta]\nalias = other, same\n";
    std::ofstream(dir + "/named.ini") << "[alpha]\nalias = beta\n";
    struct start_case { std::vector<std::string> args; std::string message; const char * why; };
    const start_case cases[] = {
        { { "--models-preset", dir + "/bad.ini", "--port", "0" },
          "failed to initialize router models: option 'ctx-size' in preset 'alpha' of " + dir +
              "/bad.ini: invalid integer value 'lots'",
          "a preset value the command line refuses" },
        { { "--models-dir", dir, "--models-preset", dir + "/many.ini", "--models-max", "1", "--port", "0" },
          "number of models to load on startup (2) exceeds models_max (1)", "more start-up models than the limit" },
        { { "--models-dir", dir + "/none", "--port", "0" }, "does not exist or is not a directory", "missing folder" },
        { { "--models-dir", dir, "--models-preset", dir + "/shared.ini", "--port", "0" },
          "alias 'same' for model 'beta' conflicts with alias of model 'alpha'", "two models share an alias" },
        { { "--models-dir", dir, "--models-preset", dir + "/named.ini", "--port", "0" },
          "model name 'beta' conflicts with alias of model 'alpha'", "an alias takes another model's name" },
    };
    for (const start_case & c : cases) {
        SCOPED_TRACE(c.why);
        server_process srv(c.args);
        EXPECT_EQ(srv.wait_exit(), 1);
        EXPECT_NE(srv.log().find(c.message), std::string::npos) << srv.log();
    }
    std::filesystem::remove_all(dir);
}

TEST(server_router, child_obeys_the_line_protocol) {
    if (!common_subproc::is_supported()) {
        GTEST_SKIP() << "this build starts no child processes";
    }
    struct child_case { bool exit_command; int status; const char * why; };
    const child_case cases[] = {
        { true, 0, "the exit command ends the child as a stop would" },
        { false, 1, "closed input ends the child at once with status 1" },
    };
    std::vector<std::string> env;
    for (char ** e = environ; *e != nullptr; ++e) {
        env.emplace_back(*e);
    }
    env.push_back("VOMBA_SERVER_ROUTER_PORT=");
    for (const child_case & c : cases) {
        SCOPED_TRACE(c.why);
        common_subproc p;
        ASSERT_TRUE(p.create({ server_binary_path(), "-m", server_test_model_files().chat, "--port", "0", "-c", "256",
                               "-t", "1", "-np", "1" },
                             COMMON_SUBPROC_MERGE_STDERR, env, nullptr));
        std::string   states;
        bool          ready = false;
        bounded_lines out{ fileno(p.stdout_file()), "", false };
        std::string   line;
        while (!ready && out.next(line, 60)) {
            if (line.rfind("cmd_child_to_router:state:", 0) == 0) {
                const json j = json::parse(line.substr(26), nullptr, false);
                ASSERT_TRUE(j.is_object()) << line;
                states += j.value("state", "?") + " ";
                ready = j.value("state", "") == "ready";
                if (ready) {
                    EXPECT_TRUE(j["payload"].is_object()) << "ready carries the model information";
                }
            }
        }
        ASSERT_TRUE(ready) << states;
        EXPECT_EQ(states.rfind("loading ", 0), 0u) << states;
        if (c.exit_command) {
            fputs("junk before cmd_router_to_child:exit\n", p.stdin_file());
            fflush(p.stdin_file());
        } else {
            p.close_stdin();
        }
        const bool ended = out.until_end(60);
        EXPECT_TRUE(ended) << "the child did not end";
        if (!ended) {
            p.terminate(0);
        }
        EXPECT_EQ(p.join(), c.status);
    }
}

TEST(server_router, message_pipe) {
    {
        server_pipe<int> pipe;
        pipe.close_write();
        int v = 0;
        EXPECT_FALSE(pipe.read(v, nullptr, false)) << "closed writer, empty queue: end at once";
    }
    {
        server_pipe<std::string> pipe;
        pipe.close_read();
        std::string item = "kept";
        EXPECT_FALSE(pipe.write(std::move(item)));
        EXPECT_EQ(item, "kept") << "a refused write leaves the item with the caller";
    }
    {
        server_pipe<int> pipe;
        pipe.capacity = 2;
        for (int i = 1; i <= 3; ++i) {
            EXPECT_TRUE(pipe.write(std::move(i)));
        }
        int a = 0, b = 0;
        EXPECT_TRUE(pipe.read(a, nullptr, false));
        EXPECT_TRUE(pipe.read(b, nullptr, false));
        EXPECT_EQ(a, 2) << "a full pipe drops its oldest";
        EXPECT_EQ(b, 3);
    }
    struct stop_case { bool close_on_stop; bool later_write; const char * why; };
    const stop_case cases[] = {
        { true, false, "a stop that closes refuses the producer's next write" },
        { false, true, "a stop that does not close leaves the pipe open" },
    };
    for (const stop_case & c : cases) {
        SCOPED_TRACE(c.why);
        server_pipe<int> pipe;
        int              one = 1;
        pipe.write(std::move(one));
        int v = 0;
        EXPECT_TRUE(pipe.read(v, [] { return true; }, c.close_on_stop)) << "queued messages come before the stop";
        EXPECT_FALSE(pipe.read(v, [] { return true; }, c.close_on_stop));
        int two = 2;
        EXPECT_EQ(pipe.write(std::move(two)), c.later_write);
    }
    {
        server_pipe<int> pipe;
        std::thread      producer([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            int v = 7;
            pipe.write(std::move(v));
        });
        int v = 0;
        EXPECT_TRUE(pipe.read(v, nullptr, false)) << "no stop test: waits for the message";
        EXPECT_EQ(v, 7);
        producer.join();
    }
}

TEST(server_router, forwarding_helpers) {
    struct qs_case { std::string in, out; const char * why; };
    const qs_case qs[] = {
        { "a b/c", "a%20b%2Fc", "space and slash encoded" },
        { "Az09-._~", "Az09-._~", "unreserved characters stay" },
        { "\xc3\xa9", "%C3%A9", "bytes past ASCII in upper-case hex" },
    };
    for (const qs_case & c : qs) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(server_encode_qs(c.in), c.out);
    }

    std::map<std::string, uploaded_file> files;
    files["file"] = { { 'x', 'y' }, "f\"1.bin", "" };
    const std::string body = server_multipart_body(json{ { "a", "1" }, { "b", json::array({ "2", "3" }) }, { "q\"n", "4" } },
                                                   files, "BOUND");
    EXPECT_EQ(body, "--BOUND\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n"
                    "--BOUND\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\n2\r\n"
                    "--BOUND\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\n3\r\n"
                    "--BOUND\r\nContent-Disposition: form-data; name=\"qn\"\r\n\r\n4\r\n"
                    "--BOUND\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f1.bin\"\r\n"
                    "Content-Type: application/octet-stream\r\n\r\nxy\r\n--BOUND--\r\n");
    EXPECT_THROW(server_multipart_body(json{ { "n", 5 } }, {}, "B"), std::exception) << "form values must be text";
}

namespace {

// The whole body of a response, chunk by chunk when it streams (bounded in count).
std::string drain(server_http_res & res) {
    if (!res.next) {
        return res.data;
    }
    std::string out;
    for (int i = 0; i < 100000; ++i) {
        std::string chunk;
        const bool  more = res.next(chunk);
        out += chunk;
        if (!more) {
            break;
        }
    }
    return out;
}

} // namespace

TEST(server_router, forwarding_rewrites_requests_and_answers) {
    standin_server child;
    child.svr.Post("/echo", [](const httplib::Request & req, httplib::Response & res) {
        json h = json::object();
        for (const auto & [k, v] : req.headers) {
            std::string l = k;
            std::transform(l.begin(), l.end(), l.begin(), ::tolower);
            h[l] = v;
        }
        res.set_header("Server", "child");
        res.set_header("Keep-Alive", "timeout=5");
        res.set_header("Access-Control-Allow-Origin", "*");
        res.set_header("X-Child-Own", "yes");
        res.status = 201;
        // a multipart body arrives parsed: its parts in order of name, then value
        json parts = json::array();
        for (const auto & [name, part] : req.files) {
            parts.push_back({ name, part.filename, part.content_type, part.content });
        }
        res.set_content(json{ { "headers", h }, { "body", req.body }, { "parts", parts } }.dump(), "application/json");
    });
    child.svr.Get("/stream", [](const httplib::Request &, httplib::Response & res) {
        res.set_chunked_content_provider("text/event-stream", [](size_t offset, httplib::DataSink & sink) {
            if (offset >= 3 * 8) {
                sink.done();
                return true;
            }
            const std::string chunk = "data: " + std::to_string(offset / 8) + "\n";
            sink.write(chunk.data(), chunk.size());
            return true;
        });
    });
    child.start();
    const auto never = [] { return false; };

    struct fwd_case {
        std::map<std::string, std::string, server_ci_less> headers;
        std::string                                        body;
        std::map<std::string, uploaded_file>               files;
        std::string                                        expect_type; // the child's Content-Type, a prefix
        const char *                                       why;
    };
    std::map<std::string, uploaded_file> one_file;
    one_file["f"] = { { 'a', 'b' }, "x.bin", "" };
    const fwd_case cases[] = {
        { { { "Content-Type", "application/json" }, { "Host", "elsewhere.example:9" }, { "Content-Length", "999" },
            { "Accept-Encoding", "identity-from-client" }, { "X-Custom", "v" } },
          R"({"a":1})", {}, "application/json", "plain JSON passes with its own headers" },
        { { { "Content-Type", "multipart/form-data; boundary=zzz" } }, R"({"a":"1"})", {},
          "application/json; charset=utf-8", "form fields without files go as JSON" },
        { { { "Content-Type", "multipart/form-data; boundary=zzz" } }, R"({"a":"1","b":["2","3"]})", one_file,
          "multipart/form-data; boundary=----vombakit-proxy-", "files go as multipart under a boundary of our own" },
    };
    for (const fwd_case & c : cases) {
        SCOPED_TRACE(c.why);
        auto res = server_forward_request("POST", child.port, "/echo", c.headers, c.body, c.files, never, 10, 10);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 201);
        EXPECT_EQ(res->headers.count("X-Child-Own"), 1u) << "the child's own header passes";
        for (const char * dropped : { "Server", "Keep-Alive", "Access-Control-Allow-Origin", "Content-Length" }) {
            EXPECT_EQ(res->headers.count(dropped), 0u) << dropped;
        }
        const json seen = json::parse(drain(*res), nullptr, false);
        ASSERT_TRUE(seen.is_object());
        const json & h = seen["headers"];
        EXPECT_EQ(h.value("host", ""), "127.0.0.1:" + std::to_string(child.port));
        EXPECT_EQ(h.value("content-type", "").rfind(c.expect_type, 0), 0u) << h.dump();
        EXPECT_NE(h.value("content-length", ""), "999");
        EXPECT_NE(h.value("accept-encoding", ""), "identity-from-client");
        if (c.files.empty()) {
            EXPECT_EQ(seen["body"], c.body);
        } else {
            const std::string type = h.value("content-type", "");
            const std::string boundary = type.substr(type.find("boundary=") + 9);
            EXPECT_EQ(boundary.size(), 35u);
            const json expect = json::array({ json::array({ "a", "", "", "1" }), json::array({ "b", "", "", "2" }),
                                              json::array({ "b", "", "", "3" }),
                                              json::array({ "f", "x.bin", "application/octet-stream", "ab" }) });
            EXPECT_EQ(seen["parts"], expect) << "fields, array elements one part each, then the file";
        }
        if (c.headers.count("X-Custom")) {
            EXPECT_EQ(h.value("x-custom", ""), "v");
        }
    }

    auto stream = server_forward_request("GET", child.port, "/stream", {}, "", {}, never, 10, 10);
    EXPECT_EQ(stream->content_type, "text/event-stream");
    EXPECT_EQ(drain(*stream), "data: 0\ndata: 1\ndata: 2\n") << "chunks pass in order";

    EXPECT_THROW(server_forward_request("POST", child.port, "/echo", {}, "not json", one_file, never, 10, 10),
                 std::runtime_error)
        << "form fields that are not JSON";

    const int closed_port = server_test_free_port();
    auto      refused = server_forward_request("GET", closed_port, "/x", {}, "", {}, never, 10, 10);
    EXPECT_EQ(refused->status, 500);
    EXPECT_EQ(drain(*refused).rfind("proxy error: ", 0), 0u) << "a child that does not listen";
    child.stop();
}
