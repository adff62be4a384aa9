// Model sources: planning, default cache paths, the registry write-back, the hub token and task running.

#include "common.h"
#include "download.h"

#include "common-test-util.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::string g_resolved_path;

std::string temp_dir(const std::string & name) {
    const auto dir = std::filesystem::temp_directory_path() / ("vomba-download-" + name);
    std::filesystem::create_directories(dir);
    return dir.string();
}

} // namespace

// The stand-in registry client: the test's definition replaces the library's.
std::string common_docker_resolve_model(const std::string & reference) {
    return g_resolved_path + "/" + reference + ".vorf";
}

TEST(common_download, local_path_plans_nothing) {
    common_params p;
    p.model.path = "dir/x.vorf";
    common_models_handler h = common_models_handler_init(p, VOMBA_EXAMPLE_SERVER);
    EXPECT_TRUE(h.model.files.empty());
    EXPECT_FALSE(common_models_handler_is_preset_repo(h));
    common_models_handler_apply(h, p, nullptr);
    EXPECT_EQ(p.model.path, "dir/x.vorf");
    EXPECT_TRUE(p.model.url.empty());
}

TEST(common_download, offline_address_gets_its_cache_file) {
    const std::string cache = temp_dir("cache") + "/";
    common_test_env   g("VOMBA_CACHE", cache.c_str());
    struct path_case { const char * url; const char * file; const char * why; };
    const path_case cases[] = {
        { "http://h/a/m.vorf?x=1#y", "m.vorf", "query and fragment cut" },
        { "http://h/a/m.vorf#y?x", "m.vorf", "fragment first" },
        { "http://h/a/", "", "ends in a slash" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(common_get_default_local_path(c.url), common_fs_get_cache_directory() + c.file);
    }
    common_params p;
    p.offline   = true;
    p.model.url = "http://h/a/m.vorf?x=1#y";
    common_models_handler h = common_models_handler_init(p, VOMBA_EXAMPLE_SERVER);
    common_models_handler_apply(h, p, nullptr);
    EXPECT_EQ(p.model.path, common_fs_get_cache_directory() + "m.vorf") << "offline, nothing is fetched";
}

TEST(common_download, registry_model_is_used_as_the_local_file) {
    g_resolved_path = temp_dir("registry");
    common_params p;
    p.model.docker_repo = "gemma3";
    common_models_handler h = common_models_handler_init(p, VOMBA_EXAMPLE_SERVER);
    EXPECT_NO_THROW(common_models_handler_apply(h, p, nullptr)) << "no download from a local path";
    EXPECT_EQ(p.model.path, g_resolved_path + "/gemma3.vorf");
    EXPECT_TRUE(p.model.url.empty());
}

TEST(common_download, hub_token_only_for_a_loopback_endpoint) {
    struct token_case { const char * endpoint; bool sent; const char * why; };
    const token_case cases[] = {
        { "http://127.0.0.1:8081", true, "loopback address" },
        { "http://localhost:8081/", true, "loopback name" },
        { "http://[::1]:8081/", true, "loopback IPv6" },
        { "http://user@127.0.0.1/", true, "user information" },
        { "http://10.0.0.2:8081/", false, "another machine" },
        { "http://127.0.0.1.example.com/", false, "a name that only begins like loopback" },
        { "https://hub.example.com/", false, "a remote hub" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        common_test_env e("MODEL_ENDPOINT", c.endpoint);
        common_params   p;
        p.hf_token = "secret";
        const common_models_handler h = common_models_handler_init(p, VOMBA_EXAMPLE_SERVER);
        EXPECT_EQ(h.opts.token, c.sent ? "secret" : "");
    }
    common_test_env e("MODEL_ENDPOINT", "http://127.0.0.1:8081");
    EXPECT_EQ(common_get_model_endpoint(), "http://127.0.0.1:8081/");
}

TEST(common_download, projector_only_for_chat_tools) {
    common_params p;
    EXPECT_TRUE(common_models_handler_init(p, VOMBA_EXAMPLE_SERVER).opts.fetch_mmproj);
    EXPECT_FALSE(common_models_handler_init(p, VOMBA_EXAMPLE_COMMON).opts.fetch_mmproj);
    p.no_mmproj = true;
    EXPECT_FALSE(common_models_handler_init(p, VOMBA_EXAMPLE_SERVER).opts.fetch_mmproj);
    p.speculative.types.push_back(COMMON_SPECULATIVE_TYPE_DRAFT_MTP);
    EXPECT_TRUE(common_models_handler_init(p, VOMBA_EXAMPLE_SERVER).opts.fetch_mtp);
}

TEST(common_download, split_parts) {
    EXPECT_EQ(common_download_get_all_parts("http://h/m-00001-of-00003.vorf"),
              (std::vector<std::string>{ "http://h/m-00001-of-00003.vorf", "http://h/m-00002-of-00003.vorf",
                                         "http://h/m-00003-of-00003.vorf" }));
    EXPECT_EQ(common_download_get_all_parts("http://h/m.vorf"), (std::vector<std::string>{ "http://h/m.vorf" }));

    common_params p;
    p.offline    = true;
    p.model.url  = "http://h/m-00001-of-00003.vorf";
    p.model.path = "models/x.vorf";
    common_models_handler h = common_models_handler_init(p, VOMBA_EXAMPLE_SERVER);
    common_models_handler_apply(h, p, nullptr);
    EXPECT_EQ(p.model.path, "models/m-00001-of-00003.vorf") << "parts go beside the given path";
}

TEST(common_download, tasks_report_failures) {
    const std::string dir = temp_dir("tasks");
    std::ofstream(dir + "/have.vorf") << "x";
    common_download_opts offline;
    offline.offline = true;
    EXPECT_NO_THROW(common_download_run_tasks({ { offline, "http://h/have.vorf", dir + "/have.vorf", nullptr, false } }));
    try {
        common_download_run_tasks({ { offline, "http://h/have.vorf", dir + "/have.vorf", nullptr, false },
                                    { offline, "http://h/missing.vorf", dir + "/missing.vorf", nullptr, false } });
        FAIL() << "a missing offline file fails";
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "Download 'http://h/missing.vorf' failed with status code: -1");
    }
    const common_download_opts online;
    EXPECT_THROW(common_download_file_single("/local/path.vorf", dir + "/x", online, false), std::invalid_argument);
    EXPECT_THROW(common_download_file_single("https://h/x.vorf", dir + "/x", online, false), std::runtime_error);
    EXPECT_EQ(common_download_file_single("http://h/have.vorf", dir + "/have.vorf", online, true), 304)
        << "a hub file already present is used as it is";
}

TEST(common_download, finalize_links_the_blob) {
    const std::string dir = temp_dir("finalize");
    std::filesystem::remove_all(dir + "/snapshots");
    std::ofstream(dir + "/blob") << "weights";
    hf_cache::hf_file f;
    f.local_path = dir + "/blob";
    f.final_path = dir + "/snapshots/abc/m.vorf";
    EXPECT_EQ(hf_cache::finalize_file(f), f.final_path);
    std::ifstream in(f.final_path);
    std::string   text;
    in >> text;
    EXPECT_EQ(text, "weights");
    const common_params_model by_address = { "p", "u", "", "", "" };
    EXPECT_EQ(by_address.get_name(), "u");
    EXPECT_EQ(common_params_model{}.get_name(), "");
}
