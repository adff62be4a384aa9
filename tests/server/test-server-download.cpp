// vomba-server with models named by hub repository, registry reference and address: fetched from
// stand-ins on 127.0.0.1 into the hub-layout cache, loaded and answering; later starts work offline.

#include "common.h"
#include "download.h"

#include "common-test-util.h"
#include "download-standin.h"
#include "server-fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;
using json   = nlohmann::json;

namespace {

// A file that cannot be opened gives an empty string and no error, so a wrong path shows up as a
// failed comparison in the caller.
std::string read_file(const std::string & path) {
    std::ifstream     in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string sha256_of(const std::string & data, const std::string & scratch) {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is hashed. Each call overwrites the scratch file.
    std::ofstream(scratch, std::ios::binary) << data;
    return common_sha256_file(scratch);
}

// A cache folder and a hub endpoint of this test, inherited by the server it starts.
struct download_env : testing::Test {
    std::string                      cache;
    std::unique_ptr<common_test_env> cache_env, hub_cache_env, endpoint_env;
    std::string                      model;

    void SetUp() override {
        // The process id keeps test processes running at the same time out of each other's cache.
        // The folder is emptied first, since an id can come round again.
        cache = testing::TempDir() + "vomba-server-dl-" + std::to_string(getpid());
        fs::remove_all(cache);
        fs::create_directories(cache);
        cache_env     = std::make_unique<common_test_env>("VOMBA_CACHE", cache.c_str());
        hub_cache_env = std::make_unique<common_test_env>("HF_HUB_CACHE", nullptr);
        model         = read_file(server_test_model_files().chat);
    }
    void TearDown() override {
        endpoint_env.reset();
        fs::remove_all(cache);
    }
    void endpoint(const std::string & base) { endpoint_env = std::make_unique<common_test_env>("MODEL_ENDPOINT", base.c_str()); }

    // The list is taken by value, so the options are added to a copy. A port is asked for on each
    // call, as one test may start several servers.
    std::vector<std::string> args(std::vector<std::string> source) const {
        source.insert(source.end(), { "--port", std::to_string(server_test_free_port()), "-t", "2", "-c", "512", "-np",
                                      "1" });
        return source;
    }

    // A failed ASSERT_TRUE returns from this helper only; the calling test goes on.
    static void answers(int port) {
        httplib::Client c = server_test_client(port);
        auto            r = c.Post("/completion", R"({"prompt":"hello","n_predict":2})", "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200) << r->body;
        EXPECT_TRUE(json::parse(r->body).contains("content"));
    }
};

} // namespace

TEST_F(download_env, hub_model_downloads_loads_and_then_starts_offline) {
    standin_hub hub;
    const std::string oid = sha256_of(model, cache + "/scratch");
    // The file with the other tag comes first and has different bytes, so simply taking the first
    // entry would be noticed by the blob and snapshot checks.
    hub.repos["user/repo"] = { { "model-Q8_0.vorf", "not this one", sha256_of("not this one", cache + "/scratch") },
                               { "model-Q4_K_M.vorf", model, oid },
                               { "README.md", "readme", "" } };
    // One transfer breaks off, so the start succeeds only if the download is tried again; the log
    // check below confirms that it was.
    hub.cut_gets = 1;
    hub.start();
    endpoint(hub.base());
    {
        server_process srv(args({ "-hf", "user/repo:Q4_K_M" }));
        ASSERT_TRUE(srv.wait_listening(120)) << srv.log();
        answers(srv.port);
        EXPECT_NE(srv.log().find("retrying after 2 seconds"), std::string::npos) << "the cut transfer was resumed";
    }
    const std::string repo = cache + "/models--user--repo";
    // The ref names the commit, the commit names the snapshot folder, and the entry there links to
    // a blob named by its hash. The link is relative: two levels up from snapshots/<commit> is the
    // repository folder.
    EXPECT_EQ(read_file(repo + "/refs/main"), hub.commit);
    EXPECT_EQ(read_file(repo + "/blobs/" + oid), model);
    const std::string entry = repo + "/snapshots/" + hub.commit + "/model-Q4_K_M.vorf";
    ASSERT_TRUE(fs::is_symlink(entry));
    EXPECT_EQ(fs::read_symlink(entry).string(), "../../blobs/" + oid) << "laid out as the hub's own cache";
    EXPECT_FALSE(fs::exists(repo + "/snapshots/" + hub.commit + "/model-Q8_0.vorf"));
    bool saw_token_free = true;
    for (const auto & r : hub.requests()) {
        saw_token_free = saw_token_free && r.auth.empty();
    }
    EXPECT_TRUE(saw_token_free);

    // With the hub gone, the next start can get the model only from the cache. The one after it
    // asks for a tag that was never fetched and must exit with 1.
    hub.stop();
    {
        server_process srv(args({ "-hf", "user/repo:Q4_K_M", "--offline" }));
        ASSERT_TRUE(srv.wait_listening(120)) << srv.log();
        answers(srv.port);
    }
    {
        server_process srv(args({ "-hf", "user/repo:Q5_K_M", "--offline" }));
        EXPECT_EQ(srv.wait_exit(60), 1);
        EXPECT_NE(srv.log().find("failed to download model"), std::string::npos) << srv.log();
    }
}

TEST_F(download_env, three_failed_attempts_end_the_start_with_a_message) {
    standin_hub hub;
    hub.repos["user/repo"] = { { "model-Q4_K_M.vorf", model, sha256_of(model, cache + "/scratch") } };
    // As many failures as there are attempts, so no attempt is left that could succeed.
    hub.fail_gets          = 3;
    hub.start();
    endpoint(hub.base());
    // No tag is given here; the repository has a single model file.
    server_process srv(args({ "-hf", "user/repo" }));
    EXPECT_EQ(srv.wait_exit(120), 1);
    const std::string log = srv.log();
    EXPECT_NE(log.find("download failed after 3 attempts"), std::string::npos) << log;
    EXPECT_NE(log.find("failed to download model: Download '" + hub.base() + "user/repo/resolve/"), std::string::npos)
        << log;
    EXPECT_FALSE(fs::exists(cache + "/models--user--repo/snapshots/" + hub.commit + "/model-Q4_K_M.vorf"));
}

TEST_F(download_env, registry_reference_with_a_port_is_pulled_and_loaded) {
    standin_registry  reg;
    // The same string is the key of the blob and the digest in the manifest's layer, which is how
    // the pull gets from one to the other.
    const std::string digest = "sha256:" + sha256_of(model, cache + "/scratch");
    reg.blobs[digest]        = model;
    reg.manifests["models/tiny:v1"] =
        R"({"layers":[{"mediaType":"application/vnd.docker.ai.vorf.v3","digest":")" + digest + R"("}]})";
    reg.start();
    // The reference has two colons: the first sets off the port, the last the tag. No endpoint is
    // set, because the host is part of the reference.
    server_process srv(args({ "-dr", "127.0.0.1:" + std::to_string(reg.port) + "/models/tiny:v1" }));
    ASSERT_TRUE(srv.wait_listening(120)) << srv.log();
    answers(srv.port);
}

TEST_F(download_env, cache_list_names_repositories_and_tags) {
    standin_hub hub;
    hub.repos["own/m"] = { { "m-Q4_K_M.vorf", model, "" }, { "m-Q8_0.vorf", model, "" },
                           { "mmproj-m-F16.vorf", "p", "" } };
    hub.start();
    endpoint(hub.base());
    // fill the cache with both tags through the downloads themselves
    for (const char * tag : { "Q4_K_M", "Q8_0" }) {
        // Runs in the test process, under the same cache and endpoint variables the server gets
        // later. Fresh parameters for each tag keep the first download's settings out of the
        // second.
        common_params p;
        p.model.hf_repo = std::string("own/m:") + tag;
        // Leaves out the mmproj file, so the cache holds the two model files that the count below
        // expects.
        p.no_mmproj     = true;
        common_models_handler h = common_models_handler_init(p, VOMBA_EXAMPLE_SERVER);
        common_models_handler_apply(h, p, nullptr);
    }
    server_process srv({ "--cache-list" });
    EXPECT_EQ(srv.wait_exit(60), 0);
    const std::string log = srv.log();
    EXPECT_NE(log.find("number of models in cache: 2\n"), std::string::npos) << log;
    // Stops before the tag, so either of the two may be listed first.
    EXPECT_NE(log.find("   1. own/m:"), std::string::npos) << log;
    EXPECT_NE(log.find("own/m:Q8_0"), std::string::npos) << log;
}

TEST_F(download_env, unreachable_sources_end_with_a_message) {
    struct fail_case { std::vector<std::string> source; const char * message; const char * why; };
    const fail_case cases[] = {
        { { "-hf", "user/none" }, "failed to download model", "the hub answers nothing: no file to load" },
        { { "-dr", "tinymodel" }, "HTTPS is not supported", "the default registry needs https" },
        { { "-mu", "https://example.invalid/m.vorf" }, "HTTPS is not supported", "an https address" },
    };
    endpoint("http://127.0.0.1:" + std::to_string(server_test_free_port()) + "/");
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        server_process srv(args(c.source));
        EXPECT_EQ(srv.wait_exit(60), 1);
        EXPECT_NE(srv.log().find(c.message), std::string::npos) << srv.log();
        // The word must be absent from the whole log, so a new log line containing it would fail
        // this check too.
        EXPECT_EQ(srv.log().find("router"), std::string::npos) << "a model source is no router start";
    }
}
