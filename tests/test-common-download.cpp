// Model sources: addresses and the HTTP client, the hub cache and its name checks, file-name rules and
// sibling choice, single-file downloads against a hub stand-in (entity tags, resumption, retries), the
// download plan, registry pulls against a registry stand-in, the cache listing and removal, the bar.

#include "common.h"
#include "download.h"

#include "common-test-util.h"
#include "download-standin.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The cache root is fixed once per process: every test of this program shares this one.
const std::string & cache_root() {
    // The initialiser of a function-local static runs once, on the first call, so every caller
    // gets the same folder. The process number in the name keeps parallel runs apart.
    static const std::string root = [] {
        const std::string r = testing::TempDir() + "vomba-dl-" + std::to_string(getpid());
        fs::remove_all(r);
        fs::create_directories(r);
        // The variable has to be set before the next line, because get_cache_directory fixes its
        // answer at first use and later changes have no effect.
        setenv("VOMBA_CACHE", r.c_str(), 1);
        hf_cache::get_cache_directory();
        static const std::string * kept = new std::string(r); // outlives the statics at exit
        // The overloads taking an error code are used because an exception leaving an exit handler
        // would end the process abnormally. The second folder is the one temp_dir works in.
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(*kept, ec);
            fs::remove_all(*kept + "-work", ec);
        });
        return r;
    }();
    return root;
}

// The comma expression calls cache_root while the globals are initialised. That places the root
// before the first test runs, whichever test is selected.
const bool g_root_set = (cache_root(), true);

// A file that cannot be opened reads as an empty string, so comparing contents also catches a
// missing file as long as the expected data is not empty.
std::string read_file(const std::string & path) {
    std::ifstream     in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Creates missing folders and replaces an existing file. The stream is a temporary, so it is
// closed and its data written when the statement ends.
void write_file(const std::string & path, const std::string & data) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << data;
}

// Returns an empty folder, deleting whatever an earlier call with the same name left there, so a
// name must not be reused while its files are needed. The folder lies beside the cache root, out
// of reach of cache listings.
std::string temp_dir(const std::string & name) {
    const std::string dir = cache_root() + "-work/" + name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// Goes through a file because the hashing function takes a path. It uses the same function that
// downloads are checked with, so known_digests is what ties the values to the standard.
std::string sha256_of(const std::string & data) {
    const std::string p = temp_dir("sha") + "/x";
    write_file(p, data);
    return common_sha256_file(p);
}

// Makes a repeatable pattern: bytes(3, 'a') gives 97, 97 + 7 and 97 + 14, which is "aho". It
// repeats after 251 bytes, and 5000 is no multiple of 251, so a resumed half joined at the wrong
// offset would not match.
std::string bytes(size_t n, char seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        s[i] = (char) (seed + i * 7 % 251);
    }
    return s;
}

// Records the calls of a download.
struct recording_callback : common_download_callback {
    // Starts and ends are logged as words. Updates are left out, since their number depends on how
    // the data arrives in pieces.
    std::vector<std::string> calls;
    // The maximum value means that no update has come yet. A test sets it back before a second
    // download to see where that one begins.
    uint64_t                 first_downloaded = UINT64_MAX;
    void on_start(const common_download_progress & p) override { calls.push_back(p.cached ? "start-cached" : "start"); }
    void on_update(const common_download_progress & p) override {
        if (first_downloaded == UINT64_MAX) {
            first_downloaded = p.downloaded;
        }
    }
    void on_done(const common_download_progress &, bool ok) override { calls.push_back(ok ? "done-ok" : "done-fail"); }
};

} // namespace

// ---------------------------------------------------------------------------------------------
// Addresses and the HTTP client

TEST(download_http, addresses_parse) {
    // Rows hold the address and the parts expected from it. The port falls back to 80 or 443 by
    // scheme, the path to a slash, and the query stays part of the path.
    struct url_case { const char * url; const char * user; const char * password; const char * host; int port;
                      const char * path; const char * why; };
    const url_case cases[] = {
        { "http://h", "", "", "h", 80, "/", "no port and no path" },
        { "http://h/", "", "", "h", 80, "/", "a lone slash" },
        { "http://u:p@h:8080/a?b=c", "u", "p", "h", 8080, "/a?b=c", "credentials, port and query" },
        { "http://u@h/", "u", "", "h", 80, "/", "a user without password" },
        { "http://[::1]:9000/x", "", "", "::1", 9000, "/x", "an IPv6 literal" },
        { "http://h:/x", "", "", "h", 80, "/x", "an empty port takes the default" },
        { "https://h/x", "", "", "h", 443, "/x", "https parses; only the client refuses it" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        const common_http_address u = common_http_parse_url(c.url);
        EXPECT_EQ(u.user, c.user);
        EXPECT_EQ(u.password, c.password);
        EXPECT_EQ(u.host, c.host);
        EXPECT_EQ(u.port, c.port);
        EXPECT_EQ(u.path, c.path);
    }
    // The parser takes the brackets off an IPv6 host. This function puts them back for a host with
    // colons and leaves a plain name as it is.
    EXPECT_EQ(common_http_format_host("::1"), "[::1]");
    EXPECT_EQ(common_http_format_host("h"), "h");

    struct bad_case { const char * url; const char * message; const char * why; };
    const bad_case bad[] = {
        { "h/x", "invalid URL: no scheme", "no scheme" },
        { "ftp://h/x", "unsupported URL scheme: ftp", "another scheme" },
        { "HTTP://h/x", "unsupported URL scheme: HTTP", "schemes are case-sensitive" },
        { "http:///x", "error: invalid URL format", "an empty authority" },
        { "http://[::1/x", "invalid IPv6 URL authority: [::1", "a bracket never closed" },
    };
    for (const auto & c : bad) {
        SCOPED_TRACE(c.why);
        // A try block is used because the message matters as well as the type. ADD_FAILURE records
        // the problem and lets the remaining rows run.
        try {
            common_http_parse_url(c.url);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error & e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // This is another exception type than in the table above, so a caller that catches only
    // std::runtime_error would miss a malformed port.
    EXPECT_THROW(common_http_parse_url("http://h:x/"), std::invalid_argument) << "a port without digits";
    try {
        common_http_client("https://h/x");
        ADD_FAILURE() << "https accepted";
    } catch (const std::runtime_error & e) {
        // Only the beginning is compared, because the list after the colon may change.
        EXPECT_EQ(std::string(e.what()).rfind("HTTPS is not supported. Please rebuild with one of:", 0), 0u);
    }
}

TEST(download_http, whole_body_fetch_caps_and_names_itself) {
    standin_server s;
    // The body is 20 letters, a bar and the agent string, so the agent starts at index 21. A test
    // can read back from the body which header was sent.
    s.svr.Get("/body", [](const httplib::Request & req, httplib::Response & res) {
        res.set_content(std::string(20, 'x') + "|" + req.get_header_value("User-Agent"), "text/plain");
    });
    s.start();
    common_http_fetch_params p;
    const auto whole = common_http_get_content(s.base() + "body", p);
    EXPECT_EQ(whole.first, 200);
    // Eight characters are compared, which leaves whatever follows the program name free to
    // change.
    EXPECT_EQ(std::string(whole.second.begin(), whole.second.end()).substr(21, 8), "vombakit") << "default agent";
    // The header name is in lower case on purpose: it must replace the default agent. The whole
    // rest of the body equals "mine", so the default was not sent beside it.
    p.headers = { { "user-agent", "mine" } };
    const auto own = common_http_get_content(s.base() + "body", p);
    EXPECT_EQ(std::string(own.second.begin(), own.second.end()).substr(21), "mine") << "any letter case counts";
    // The body is now 20 + 1 + 4 = 25 bytes. A body over the limit raises an error and is not
    // returned cut to 10 bytes.
    p.max_size = 10;
    EXPECT_THROW(common_http_get_content(s.base() + "body", p), std::runtime_error) << "a body over the cap";
}

// Two servers on one address but different ports stand for two hosts. Their end points echo the
// Authorization header, so the body shows what arrived after the redirect.
TEST(download_http, credentials_stay_with_the_first_host) {
    standin_server other, first;
    other.svr.Get("/end", [&](const httplib::Request & req, httplib::Response & res) {
        res.set_content("auth=" + req.get_header_value("Authorization"), "text/plain");
    });
    other.start();
    first.svr.Get("/same", [&](const httplib::Request &, httplib::Response & res) {
        res.status = 302;
        // A location without a host stays on the server that answered.
        res.set_header("Location", "/end2");
    });
    first.svr.Get("/end2", [&](const httplib::Request & req, httplib::Response & res) {
        res.set_content("auth=" + req.get_header_value("Authorization"), "text/plain");
    });
    first.svr.Get("/away", [&](const httplib::Request &, httplib::Response & res) {
        res.status = 302;
        // The address is built when the request comes in, so other has to be running by then. It
        // is captured by reference and must live as long as the handler can be called.
        res.set_header("Location", other.base() + "end");
    });
    first.svr.Get("/tls", [&](const httplib::Request &, httplib::Response & res) {
        res.status = 302;
        res.set_header("Location", "https://127.0.0.1/x");
    });
    first.start();
    struct redirect_case { const char * path; const char * body; const char * why; };
    const redirect_case cases[] = {
        { "same", "auth=Bearer t", "a redirect on the same host keeps the token" },
        { "away", "auth=", "a redirect to another host (another port) drops it" },
    };
    common_http_fetch_params p;
    p.headers = { { "Authorization", "Bearer t" } };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        const auto r = common_http_get_content(first.base() + c.path, p);
        EXPECT_EQ(std::string(r.second.begin(), r.second.end()), c.body);
    }
    // The refusal of https applies to each hop, not just to the address the caller passed.
    EXPECT_THROW(common_http_get_content(first.base() + "tls", p), std::runtime_error) << "https reached by redirect";
}

// ---------------------------------------------------------------------------------------------
// The cache and its name checks

TEST(download_cache, root_from_the_environment) {
    // The guards stay in force until the test ends, so each step builds on the ones before it.
    // Putting an earlier variable out of play lets the next one in the order of precedence show.
    common_test_env a("VOMBA_CACHE", "");
    common_test_env b("HF_HUB_CACHE", nullptr);
    common_test_env c("HUGGINGFACE_HUB_CACHE", nullptr);
    common_test_env d("HF_HOME", "/f");
    // HF_HOME names a parent folder and gets /hub appended. The XDG folder below gets
    // /huggingface/hub, and HF_HUB_CACHE is used as it stands.
    EXPECT_EQ(hf_cache::compute_cache_directory(), "/f/hub") << "an empty variable is skipped";
    common_test_env e("HF_HOME", nullptr);
    common_test_env x("XDG_CACHE_HOME", "/x");
    EXPECT_EQ(hf_cache::compute_cache_directory(), "/x/huggingface/hub");
    common_test_env y("HF_HUB_CACHE", "/h");
    EXPECT_EQ(hf_cache::compute_cache_directory(), "/h") << "the hub's own variable comes first";
    // compute_cache_directory reads the environment on each call, while get_cache_directory keeps
    // its first answer. The changes made in this test therefore do not move the cache of the
    // others.
    EXPECT_EQ(hf_cache::get_cache_directory(), cache_root()) << "fixed at first use";
    // The repository's slash becomes two dashes behind a fixed prefix, which gives each repository
    // a single folder directly under the root.
    EXPECT_EQ(hf_cache::get_repo_path("a/b"), cache_root() + "/models--a--b");
}

TEST(download_cache, name_rules) {
    // Names from users and from the hub become folder and file names, so they are checked for form
    // and length before they are used in paths.
    struct id_case { std::string id; bool ok; const char * why; };
    const id_case ids[] = {
        { "a/b", true, "shortest" },
        { "A_1.x/b-2", true, "letters, digits and separators" },
        { "a/b/c", false, "two slashes" },
        { ".a/b", false, "leading separator" },
        { "a-./b", false, "two separators in a row" },
        { "a/" + std::string(255, 'b'), false, "257 bytes" },
        { "a/b c", false, "a space" },
    };
    for (const auto & c : ids) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(hf_cache::is_valid_repo_id(c.id), c.ok);
    }
    // Capital hexadecimal digits are accepted. A commit has exactly 40 digits, and an object id
    // may have 64.
    EXPECT_TRUE(hf_cache::is_valid_commit(std::string(40, 'A')));
    EXPECT_FALSE(hf_cache::is_valid_commit(std::string(39, 'a')));
    EXPECT_FALSE(hf_cache::is_valid_commit(std::string(64, 'a'))) << "64 digits only as an object id";
    EXPECT_TRUE(hf_cache::is_valid_oid(std::string(64, 'a')));
    // The length is right, so this fails only because g is no hexadecimal digit.
    EXPECT_FALSE(hf_cache::is_valid_oid(std::string(40, 'g')));

    const std::string base = temp_dir("names");
    fs::create_directories(base + "/in");
    const std::string outside = temp_dir("outside");
    // The link lies inside the base folder and leads out of it, so a check of the text alone
    // cannot notice it.
    fs::create_symlink(outside, base + "/out");
    // Each path goes through two checks. The lexical one asks whether the normalised text stays
    // below the base. The network one, meant for names received from the hub, also refuses dot
    // parts, backslashes, NUL bytes and empty parts, and follows links on disk.
    struct path_case { std::string rel; bool lexical; bool network; const char * why; };
    const path_case paths[] = {
        { "a/../b", true, false, "normalises inside, but the hub names no dot parts" },
        { "../x", false, false, "leaves the folder" },
        { "/etc/passwd", false, false, "absolute" },
        { "in/m.vorf", true, true, "an ordinary file" },
        { "a\\..\\..\\x", true, false, "a backslash" },
        { std::string("a\0b", 3), true, false, "a NUL" },
        { "out/m.vorf", true, false, "through a link that points outside" },
        { "a//b", true, false, "an empty part" },
    };
    for (const auto & c : paths) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(hf_cache::is_valid_subpath(base, c.rel), c.lexical);
        EXPECT_EQ(hf_cache::is_safe_network_path(base, c.rel), c.network);
    }
}

TEST(download_cache, listing_follows_refs_main) {
    const std::string repo = cache_root() + "/models--list--refs";
    fs::remove_all(repo);
    // Two well-formed commits of 40 digits, one for each branch, so the result shows which branch
    // was followed.
    const std::string main_c(40, '1'), dev_c(40, '2');
    write_file(repo + "/refs/dev", dev_c);
    write_file(repo + "/refs/main", main_c);
    // The text of this ref is no commit. While main exists it must not disturb the listing.
    write_file(repo + "/refs/bad", "not-a-commit");
    write_file(repo + "/snapshots/" + main_c + "/sub/m-Q8_0.vorf", "x");
    write_file(repo + "/snapshots/" + dev_c + "/dev.vorf", "x");
    // Both branches have a snapshot with a file in it, but only the file of main is returned, with
    // its subfolder kept in the path.
    const auto files = hf_cache::get_cached_files("list/refs");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].path, "sub/m-Q8_0.vorf");
    // A file already in the cache has nothing left to move and nothing to fetch, so both local
    // paths agree and the address is empty.
    EXPECT_EQ(files[0].local_path, files[0].final_path);
    EXPECT_TRUE(files[0].url.empty());

    // With both good refs gone only the malformed one is left. It is skipped with a log line, and
    // the listing comes back empty without an exception.
    fs::remove(repo + "/refs/main");
    fs::remove(repo + "/refs/dev");
    const std::string log = common_test_captured_log([] { EXPECT_TRUE(hf_cache::get_cached_files("list/refs").empty()); });
    EXPECT_NE(log.find("skip invalid commit: not-a-commit"), std::string::npos);
    EXPECT_TRUE(hf_cache::get_cached_files("bad id").empty());
    // The result tells whether there was anything to remove: false for a repository that is not
    // cached, true for one that is.
    EXPECT_FALSE(hf_cache::remove_cached_repo("not/cached"));
    EXPECT_TRUE(hf_cache::remove_cached_repo("list/refs"));
}

TEST(download_cache, finalize_links_relatively_and_leaves_an_existing_entry) {
    const std::string repo = temp_dir("finalize");
    write_file(repo + "/blobs/abc", "weights");
    hf_cache::hf_file f;
    // local_path is where the content lies, under its blob name, and final_path is the readable
    // name in the snapshot. finalize_file joins the two and creates the missing folders in
    // between.
    f.local_path = repo + "/blobs/abc";
    f.final_path = repo + "/snapshots/c/sub/m.vorf";
    EXPECT_EQ(hf_cache::finalize_file(f), f.final_path);
    EXPECT_TRUE(fs::is_symlink(f.final_path));
    EXPECT_FALSE(fs::read_symlink(f.final_path).is_absolute()) << "the cache can move";
    EXPECT_EQ(read_file(f.final_path), "weights");
    // A second source aimed at the same final path. The link made first keeps pointing at the old
    // blob, which the content check below confirms.
    write_file(repo + "/blobs/def", "other");
    f.local_path = repo + "/blobs/def";
    hf_cache::finalize_file(f);
    EXPECT_TRUE(fs::exists(repo + "/blobs/def")) << "an existing entry is left alone, and so is the source";
    EXPECT_EQ(read_file(f.final_path), "weights");
}

// ---------------------------------------------------------------------------------------------
// File names and sibling choice

TEST(download_names, split_info_and_tags) {
    // Rows give a file name and what is read from it: the prefix without the part number, the tag
    // in upper case, part and count, and the bits taken from the tag.
    struct name_case { const char * name; const char * prefix; const char * tag; int index; int count; int bits;
                       const char * why; };
    const name_case cases[] = {
        { "model-Q4_K_M-00002-of-00003.vorf", "model-Q4_K_M", "Q4_K_M", 2, 3, 4, "a split part" },
        { "dir/model.q8_0.vorf", "dir/model.q8_0", "Q8_0", 1, 1, 8, "dot separator, upper-cased" },
        { "Model.vorf", "Model", "", 1, 1, 0, "no tag" },
        { "m-BF16.vorf", "m-BF16", "BF16", 1, 1, 16, "bits of a float type" },
        { "m-1-of-3.vorf", "m-1-of-3", "3", 1, 1, 3, "numbers not five wide are no split" },
        { "model-Q4 K.vorf", "model-Q4 K", "", 1, 1, 0, "a space ends no tag" },
        { "m.gguf", "", "", 0, 0, 0, "another extension" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        // A name with another extension comes back with a count of 0. An unsplit model counts as
        // part 1 of 1, so 0 tells the two apart.
        const vorf_split_info i = get_vorf_split_info(c.name);
        EXPECT_EQ(i.prefix, c.prefix);
        EXPECT_EQ(i.tag, c.tag);
        EXPECT_EQ(i.index, c.index);
        EXPECT_EQ(i.count, c.count);
        EXPECT_EQ(extract_quant_bits(c.name), c.bits);
    }
    // One part name is enough to list them all, because the count is in the name. Numbers are
    // written five digits wide, and an unsplit file gives just itself.
    EXPECT_EQ(common_download_get_all_parts("model-00001-of-00002.vorf"),
              (std::vector<std::string>{ "model-00001-of-00002.vorf", "model-00002-of-00002.vorf" }));
    EXPECT_EQ(common_download_get_all_parts("x.vorf"), (std::vector<std::string>{ "x.vorf" }));

    // Helper files share the model's extension, so they are told apart by how the file name
    // begins. Folders in front of the name do not hide a projector.
    struct model_case { const char * path; bool model; const char * why; };
    const model_case models[] = {
        { "sub/mmproj-model-f16.vorf", false, "projector" },
        { "imatrix.vorf", false, "importance matrix" },
        { "sub/mtpmodel.vorf", true, "mtp without a dash" },
        { "eagle3-m.vorf", false, "a head" },
        { "m.vorf", true, "plain model" },
    };
    for (const auto & c : models) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(vorf_filename_is_model(c.path), c.model);
    }
    // The tag keeps the letter case it was given, and matching without case happens later, when a
    // file is chosen.
    EXPECT_EQ(common_download_split_repo_tag("owner/name:q4_k_m"), std::make_pair(std::string("owner/name"),
                                                                                  std::string("q4_k_m")));
    EXPECT_THROW(common_download_split_repo_tag("owner"), std::invalid_argument);
    EXPECT_NO_THROW(common_download_split_repo_tag("/name")) << "refused later by the repository rule";
}

TEST(download_names, best_sibling) {
    // Only the path is filled in, since the choice among siblings depends on names and folders
    // alone.
    const auto files = [](std::vector<std::string> paths) {
        std::vector<hf_cache::hf_file> out;
        for (auto & p : paths) {
            hf_cache::hf_file f;
            f.path = p;
            out.push_back(f);
        }
        return out;
    };
    // A row lists the candidates, the model, the keyword a sibling must contain, an optional tag
    // and the expected pick. An empty pick means that nothing fits.
    struct sibling_case { std::vector<std::string> files; const char * model; const char * keyword; const char * tag;
                          const char * best; const char * why; };
    // For a Q4 model in sub/a, the projector beside it has 16 bits and is 12 away, while the one
    // in the top folder is only 4 away. Depth is compared first, so the nearer folder wins. At
    // equal depth the distance in bits decides: 0 for Q4_K_M against 12 for F16.
    const sibling_case cases[] = {
        { { "mmproj-Q8_0.vorf", "sub/a/mmproj-F16.vorf" }, "sub/a/m-Q4_K_M.vorf", "mmproj", "", "sub/a/mmproj-F16.vorf",
          "the deeper one wins over the closer in bits" },
        { { "mmproj-F16.vorf", "mmproj-Q4_K_M.vorf" }, "m-Q4_K_M.vorf", "mmproj", "", "mmproj-Q4_K_M.vorf",
          "same depth: nearest in bits" },
        { { "mtp-m-Q4_K_M.vorf", "mtp-m-Q8_0.vorf" }, "m-Q4_K_M.vorf", "mtp-", "Q8_0", "mtp-m-Q8_0.vorf",
          "a head named by the tag" },
        { { "other/mmproj-F16.vorf" }, "sub/m-Q4_K_M.vorf", "mmproj", "", "", "a folder beside the model's" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(find_best_sibling(files(c.files), c.model, c.keyword, c.tag).path, c.best);
    }
}

// ---------------------------------------------------------------------------------------------
// Single-file downloads against the hub stand-in

namespace {

// Gives each test its own server with one file of 10000 bytes, and an empty folder named after the
// test, so that files of one test cannot count as present in another.
struct hub_fixture : testing::Test {
    standin_hub hub;
    std::string dir;
    void SetUp() override {
        // The repository is filled before the server starts, so no request can meet a half-built
        // list.
        hub.repos["u/r"] = { { "m.vorf", bytes(10000, 'a'), "" } };
        hub.start();
        dir = temp_dir(testing::UnitTest::GetInstance()->current_test_info()->name());
    }
    std::string url() const { return hub.base() + "u/r/resolve/" + hub.commit + "/m.vorf"; }
    // Counts transfers only. HEAD requests, which ask for the entity tag, do not count, so 0 means
    // that no content was requested.
    int gets() {
        int n = 0;
        for (const auto & r : hub.requests()) {
            n += r.method == "GET";
        }
        return n;
    }
};

} // namespace

// The rows run in sequence on the same file. The first relies on the tag saved by the initial
// download, and the later ones overwrite that tag with an older one.
TEST_F(hub_fixture, entity_tags_decide_whether_to_fetch) {
    const std::string p = dir + "/m.vorf";
    recording_callback cb;
    common_download_opts o;
    o.callback = &cb;
    EXPECT_EQ(common_download_file_single(url(), p, o, false), 200);
    EXPECT_EQ(read_file(p), hub.repos["u/r"][0].data);
    // The tag is stored beside the file exactly as the server sent it, quotes included, so that it
    // can later be compared as text.
    EXPECT_EQ(read_file(p + ".etag"), "\"" + std::string(40, 'b') + "\"");
    // Data is gathered under this second name and moved to the final one when complete, so nothing
    // of it remains after success.
    EXPECT_FALSE(fs::exists(p + ".downloadInProgress"));
    EXPECT_EQ(cb.calls, (std::vector<std::string>{ "start", "done-ok" }));

    struct again_case { bool server_etag; const char * stored; int status; int gets; const char * why; };
    const again_case cases[] = {
        { true, nullptr, 304, 0, "same tag: no transfer" },
        { false, "\"old\"", 304, 0, "no server tag: the file is taken as current" },
        { true, "\"old\"", 200, 1, "another tag: fetched again" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        hub.etag = c.server_etag;
        // A null entry leaves the saved tag alone, which is what the first row needs.
        if (c.stored) {
            write_file(p + ".etag", c.stored);
        }
        // Requests and calls are cleared so that the counts below belong to this row alone.
        hub.clear_requests();
        cb.calls.clear();
        EXPECT_EQ(common_download_file_single(url(), p, o, false), c.status);
        EXPECT_EQ(gets(), c.gets);
        EXPECT_EQ(cb.calls.empty(), c.gets == 0) << "nothing is reported without a transfer";
    }
    hub.clear_requests();
    // The HEAD answer is returned to the caller as it is when there is no local file to fall back
    // on.
    EXPECT_EQ(common_download_file_single(hub.base() + "u/r/resolve/x/none.vorf", dir + "/none.vorf", o, false), 404);
    EXPECT_EQ(gets(), 0) << "a failing HEAD tries no transfer";
    EXPECT_EQ(common_download_file_single(hub.base() + "u/r/resolve/x/none.vorf", p, o, false), 304)
        << "a failing HEAD with the file present uses it";
    // The last argument marks a hub file, for which being present is enough. An https address
    // cannot be contacted here, so a result of 304 shows that no connection was tried.
    EXPECT_EQ(common_download_file_single("https://h/m.vorf", p, o, true), 304) << "a hub file present asks nobody";
}

TEST_F(hub_fixture, offline_uses_only_the_cache) {
    common_download_opts o;
    o.offline = true;
    recording_callback cb;
    o.callback = &cb;
    // Without a local copy the result is -1, which is no HTTP status, so a caller can tell it from
    // an answer of a server.
    const std::string log = common_test_captured_log(
        [&] { EXPECT_EQ(common_download_file_single(url(), dir + "/m.vorf", o, false), -1); });
    EXPECT_NE(log.find("required file is not available in cache (offline mode)"), std::string::npos);
    write_file(dir + "/m.vorf", "x");
    EXPECT_EQ(common_download_file_single(url(), dir + "/m.vorf", o, false), 304);
    // The list covers both calls, so the failed one reported nothing. Offline use of a cached file
    // is announced as cached, whereas an unchanged file found online stays silent.
    EXPECT_EQ(cb.calls, (std::vector<std::string>{ "start-cached", "done-ok" }));
    // Not even a HEAD request may go out in offline mode.
    EXPECT_TRUE(hub.requests().empty());
}

// One transfer is followed through its interruptions: cut by the server, left over from before,
// answered with the whole file, and failing for good.
TEST_F(hub_fixture, a_cut_transfer_resumes_and_three_failures_end) {
    const std::string p = dir + "/m.vorf";
    // The first GET breaks off after half of the 10000 bytes, so the retry has to continue at
    // offset 5000.
    hub.cut_gets = 1;
    recording_callback cb;
    common_download_opts o;
    o.callback = &cb;
    EXPECT_EQ(common_download_file_single(url(), p, o, false), 200);
    EXPECT_EQ(read_file(p), hub.repos["u/r"][0].data) << "the two halves make the file";
    const auto reqs = hub.requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().range, "bytes=5000-") << "the second attempt asks for the rest";

    // a part left by an earlier process is resumed too
    fs::remove(p);
    fs::remove(p + ".etag");
    // These are the first 1000 bytes of the true content, so appending the rest gives a correct
    // file.
    write_file(p + ".downloadInProgress", hub.repos["u/r"][0].data.substr(0, 1000));
    hub.clear_requests();
    cb.first_downloaded = UINT64_MAX;
    EXPECT_EQ(common_download_file_single(url(), p, o, false), 200);
    EXPECT_EQ(hub.requests().back().range, "bytes=1000-");
    // Progress counts the bytes already on disk from the start, so a resumed download does not
    // jump back to zero.
    EXPECT_GE(cb.first_downloaded, 1000u);
    EXPECT_EQ(read_file(p), hub.repos["u/r"][0].data);

    // a server that sends the whole file to a resume request (the file changed): the part starts again
    fs::remove(p);
    fs::remove(p + ".etag");
    write_file(p + ".downloadInProgress", "stale bytes of another version");
    // The server now ignores the range and sends everything. Appending that to the stale part
    // would give a file that is too long and wrong at its start, so the status of the answer has
    // to be looked at before writing.
    hub.whole = true;
    EXPECT_EQ(common_download_file_single(url(), p, o, false), 200);
    EXPECT_EQ(read_file(p), hub.repos["u/r"][0].data);
    hub.whole = false;

    fs::remove(p);
    // Three failing answers use up all the attempts, so the call returns -1 where a fourth try
    // would have succeeded.
    hub.fail_gets = 3;
    const std::string log = common_test_captured_log([&] { EXPECT_EQ(common_download_file_single(url(), p, o, false), -1); });
    EXPECT_NE(log.find("download failed after 3 attempts"), std::string::npos);
    EXPECT_NE(log.find("retrying after 4 seconds"), std::string::npos);
    EXPECT_FALSE(fs::exists(p)) << "never a truncated file under the final name";
    EXPECT_TRUE(fs::exists(p + ".downloadInProgress")) << "kept for a later resume";
}

// The caller may state the digest the content must have. It is checked before the file gets its
// final name.
TEST_F(hub_fixture, a_wrong_digest_is_not_kept) {
    const std::string p = dir + "/m.vorf";
    common_download_opts o;
    o.sha256 = std::string(64, '0');
    EXPECT_EQ(common_download_file_single(url(), p, o, false), -1);
    EXPECT_FALSE(fs::exists(p));
    // The second call uses the same path with the right digest. It succeeds only if the refused
    // download left nothing behind that would be resumed or taken as current.
    o.sha256 = sha256_of(hub.repos["u/r"][0].data);
    EXPECT_EQ(common_download_file_single(url(), p, o, false), 200);
}

// Fixed values of the SHA-256 standard, independent of the other tests. The input of a million
// letters is 15625 blocks of 64 bytes, which exercises reading in pieces.
TEST(download_sha256, known_digests) {
    EXPECT_EQ(sha256_of(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_of("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256_of(std::string(1000000, 'a')), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0")
        << "many blocks";
    // A file that cannot be read gives an empty string. An empty file has a proper digest of 64
    // digits, so the two cannot be confused.
    EXPECT_EQ(common_sha256_file("/nonexistent/x"), "");
}

TEST(download_tasks, the_first_failure_is_raised_after_all_finish) {
    const std::string dir = temp_dir("tasks");
    write_file(dir + "/a", "x");
    write_file(dir + "/c", "x");
    common_download_opts offline;
    // In offline mode the outcome depends only on which files exist: a and c are there and b is
    // not.
    offline.offline = true;
    try {
        // The failing task stands between two good ones, so the message must name the address of
        // the task that failed and not the first or last of the list.
        common_download_run_tasks({ { offline, "http://h/a", dir + "/a", nullptr, false },
                                    { offline, "http://h/b", dir + "/b", nullptr, false },
                                    { offline, "http://h/c", dir + "/c", nullptr, false } });
        FAIL() << "a missing file fails";
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "Download 'http://h/b' failed with status code: -1");
    }
}

// ---------------------------------------------------------------------------------------------
// The hub plan

namespace {

// Points the hub client at the local server through an environment variable. Tests describe a
// repository with repo and ask for its plan with plan, which downloads no model file.
struct plan_fixture : testing::Test {
    standin_hub                      hub;
    std::unique_ptr<common_test_env> endpoint;
    void SetUp() override {
        hub.start();
        // The port is known only once the server runs, so the variable is set after start.
        endpoint = std::make_unique<common_test_env>("MODEL_ENDPOINT", hub.base().c_str());
    }
    void TearDown() override { endpoint.reset(); }
    // Every file gets content made from its path and the true digest of that content as object id,
    // so that the digest check passes unless a test changes the id.
    void repo(const std::string & id, const std::vector<std::string> & paths) {
        std::vector<standin_hub_file> files;
        for (const auto & p : paths) {
            const std::string data = "data of " + p;
            files.push_back({ p, data, sha256_of(data) });
        }
        hub.repos[id] = files;
        // The cache root is shared by the whole program, so remains of an earlier repository with
        // this id are removed first.
        hf_cache::remove_cached_repo(id);
    }
    common_download_hf_plan plan(const std::string & ref, bool mmproj = false, const std::string & file = "") {
        common_params_model m;
        m.hf_repo = ref;
        m.hf_file = file;
        common_download_opts o;
        o.fetch_mmproj = mmproj;
        return common_download_get_hf_plan(m, o);
    }
};

} // namespace

TEST_F(plan_fixture, tags_choose_the_model) {
    // BF16 stands first and Q4_K follows Q4_K_M, so taking the first entry or matching a mere part
    // of the name would give a wrong file in several rows.
    repo("p/tags", { "m-BF16.vorf", "m-Q8_0.vorf", "m-Q4_K_M.vorf", "m-Q4_K.vorf", "m-F16.vorf" });
    struct tag_case { const char * ref; const char * primary; const char * why; };
    const tag_case cases[] = {
        { "p/tags", "m-Q4_K_M.vorf", "no tag: Q4_K_M before Q8_0, whatever the listing order" },
        { "p/tags:q8_0", "m-Q8_0.vorf", "tags are matched without case" },
        { "p/tags:Q4_K", "m-Q4_K.vorf", "a tag ends at a separator" },
        { "p/tags:F16", "m-F16.vorf", "and begins at one: BF16, listed first, is no F16" },
        { "p/tags:Q5_K_M", "", "a missing tag falls back to nothing" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        // An empty path means that no model was chosen. The plan reports it this way and does not
        // raise an error.
        EXPECT_EQ(plan(c.ref).primary.path, c.primary);
    }
    EXPECT_EQ(plan("p/tags", false, "m-F16.vorf").primary.path, "m-F16.vorf") << "a file name wins over tags";
}

// Checks what a plan contains and where each file will go, before anything is downloaded.
TEST_F(plan_fixture, layout_split_parts_and_siblings) {
    repo("p/split", { "m-Q4_K_M-00002-of-00002.vorf", "m-Q4_K_M-00001-of-00002.vorf", "mmproj-m-F16.vorf",
                      "mmproj-m-Q4_K_M.vorf", "imatrix.vorf" });
    // The projector is requested here. It is reported in its own member and not counted among the
    // two model parts.
    const common_download_hf_plan p = plan("p/split", true);
    EXPECT_EQ(p.primary.path, "m-Q4_K_M-00001-of-00002.vorf") << "part 1, though part 2 is listed first";
    ASSERT_EQ(p.files.size(), 2u);
    // The model has 4 bits, so the Q4 projector is at distance 0 and F16 at distance 12.
    EXPECT_EQ(p.mmproj.path, "mmproj-m-Q4_K_M.vorf");
    const std::string repo_dir = hf_cache::get_repo_path("p/split");
    // Planning already writes the commit into refs/main, which is where an offline start later
    // finds the snapshot.
    EXPECT_EQ(read_file(repo_dir + "/refs/main"), hub.commit);
    // The content is stored under its object id and shown under its readable name in the snapshot.
    // The two paths stay apart until the download is finished and linked.
    EXPECT_EQ(p.primary.local_path, repo_dir + "/blobs/" + p.primary.oid);
    EXPECT_EQ(p.primary.final_path, repo_dir + "/snapshots/" + hub.commit + "/m-Q4_K_M-00001-of-00002.vorf");
    EXPECT_EQ(p.primary.url, hub.base() + "p/split/resolve/" + hub.commit + "/m-Q4_K_M-00001-of-00002.vorf");

    repo("p/preset", { "m-Q4_K_M.vorf", "preset.ini" });
    // The file name is given explicitly, and still the preset found in the repository decides the
    // plan.
    const common_download_hf_plan preset = plan("p/preset", false, "m-Q4_K_M.vorf");
    EXPECT_EQ(preset.preset.path, "preset.ini");
    EXPECT_TRUE(preset.files.empty()) << "a preset repository plans its preset alone";
}

TEST_F(plan_fixture, hostile_listings_are_refused) {
    // Creates an empty repository so that the id is known to the server. The listings themselves
    // come from the overrides below.
    repo("p/hostile", {});
    const std::string good_oid = std::string(64, 'c');
    hub.tree_override = R"([{"type":"file","path":"../../escape.vorf"},)"
                        R"({"type":"file","path":"/abs.vorf"},)"
                        R"({"type":"file","path":"a\\..\\b.vorf"},)"
                        R"({"type":"file","path":"nul\u0000.vorf"},)"
                        R"({"type":"file","path":"m-Q4_K_M.vorf","lfs":{"oid":"../../x"}},)"
                        R"({"type":"directory","path":"dir"},)"
                        R"({"type":"file","path":"ok-Q4_K_M.vorf","lfs":{"oid":")" + good_oid + R"("}}])";
    std::vector<hf_cache::hf_file> files;
    const std::string log = common_test_captured_log([&] { files = hf_cache::get_repo_files("p/hostile", ""); });
    // A bad entry is dropped by itself, and the good one after it is still used.
    ASSERT_EQ(files.size(), 1u) << log;
    EXPECT_EQ(files[0].path, "ok-Q4_K_M.vorf");
    EXPECT_NE(log.find("skip invalid path: ../../escape.vorf"), std::string::npos);
    EXPECT_NE(log.find("skip invalid oid: ../../x"), std::string::npos);

    // a cache whose snapshot folder is a link leading outside is not written through
    hub.tree_override = R"([{"type":"file","path":"ok-Q4_K_M.vorf","lfs":{"oid":")" + good_oid + R"("}}])";
    const std::string repo_dir = hf_cache::get_repo_path("p/hostile");
    const std::string outside  = temp_dir("outside-snapshots");
    fs::remove_all(repo_dir + "/snapshots");
    fs::create_symlink(outside, repo_dir + "/snapshots");
    const std::string llog = common_test_captured_log([&] { EXPECT_TRUE(hf_cache::get_repo_files("p/hostile", "").empty()); });
    EXPECT_NE(llog.find("skip invalid path: ok-Q4_K_M.vorf"), std::string::npos) << llog;
    // Removes the link and not the folder it leads to. Left in place, it would give the later
    // cases an empty result for the wrong reason.
    fs::remove(repo_dir + "/snapshots");

    // A branch name becomes a file name under refs, so it is checked like a path. Without a usable
    // branch there is no commit and no file list.
    hub.branches_override = R"({"branches":[{"name":"../x","targetCommit":")" + hub.commit + R"("}]})";
    const std::string blog = common_test_captured_log([&] { EXPECT_TRUE(hf_cache::get_repo_files("p/hostile", "").empty()); });
    EXPECT_NE(blog.find("skip invalid branch: ../x"), std::string::npos);
    hub.branches_override.clear();

    // Builds well-formed JSON with 100000 harmless names, so only their number can be the reason.
    // The result is empty and not a list cut off at the limit.
    std::string huge = "[";
    for (int i = 0; i < 100000; ++i) {
        huge += std::string(i ? "," : "") + R"({"type":"file","path":"f)" + std::to_string(i) + R"(.vorf"})";
    }
    hub.tree_override = huge + "]";
    const std::string hlog = common_test_captured_log([&] { EXPECT_TRUE(hf_cache::get_repo_files("p/hostile", "").empty()); });
    EXPECT_NE(hlog.find("more than"), std::string::npos) << hlog.substr(0, 400);

    // 17 * 1024 * 1024 blanks between the brackets form a valid empty list. The answer is refused
    // for its size in bytes, which the log line states.
    hub.tree_override = "[" + std::string(17 << 20, ' ') + "]";
    const std::string slog = common_test_captured_log([&] { EXPECT_TRUE(hf_cache::get_repo_files("p/hostile", "").empty()); });
    EXPECT_NE(slog.find("hub answer larger than 16 MiB"), std::string::npos) << slog.substr(0, 400);
}

TEST_F(plan_fixture, apply_downloads_into_the_layout_and_offline_reuses_it) {
    repo("p/apply", { "m-Q4_K_M.vorf", "m-Q8_0.vorf", "mmproj-m-F16.vorf" });
    common_params params;
    params.model.hf_repo = "p/apply:Q8_0";
    // Init works out what is needed, and apply fetches it and writes the local paths into the
    // parameters. Apply takes the same record again, as that is where the results go.
    common_models_handler h = common_models_handler_init(params, VOMBA_EXAMPLE_SERVER);
    common_models_handler_apply(h, params, nullptr);
    const std::string snap = hf_cache::get_repo_path("p/apply") + "/snapshots/" + hub.commit;
    // The path handed on is the readable one in the snapshot. It is a link to the blob, and
    // reading through it gives the content.
    EXPECT_EQ(params.model.path, snap + "/m-Q8_0.vorf");
    // The projector was not asked for by name. For the server it comes along with the model when
    // the repository has one.
    EXPECT_EQ(params.mmproj.path, snap + "/mmproj-m-F16.vorf");
    EXPECT_TRUE(fs::is_symlink(params.model.path));
    EXPECT_EQ(read_file(params.model.path), "data of m-Q8_0.vorf");
    EXPECT_FALSE(fs::exists(fs::path(params.model.path).parent_path() / "m-Q4_K_M.vorf")) << "only the plan";

    // From here on nothing can be fetched, so a path found below can come only from the files
    // cached above.
    hub.stop();
    common_params again;
    again.offline       = true;
    again.model.hf_repo = "p/apply:Q8_0";
    common_models_handler h2 = common_models_handler_init(again, VOMBA_EXAMPLE_SERVER);
    common_models_handler_apply(h2, again, nullptr);
    EXPECT_EQ(again.model.path, snap + "/m-Q8_0.vorf");

    common_params missing;
    // A plain address without a cached file. Offline mode has to turn this into an exception at
    // once, without trying the address.
    missing.offline   = true;
    missing.model.url = "http://127.0.0.1:1/never-fetched.vorf";
    common_models_handler h3 = common_models_handler_init(missing, VOMBA_EXAMPLE_SERVER);
    EXPECT_THROW(common_models_handler_apply(h3, missing, nullptr), std::runtime_error)
        << "offline, a file not in the cache is an error, not a later load failure";
}

TEST_F(plan_fixture, a_blob_that_does_not_match_its_object_id_is_not_kept) {
    repo("p/digest", { "m-Q4_K_M.vorf" });
    // The id no longer belongs to the content, while the file itself is served without an error.
    // Only hashing the received bytes can notice the difference.
    hub.repos["p/digest"][0].oid = std::string(64, 'e');
    common_params params;
    params.model.hf_repo    = "p/digest";
    common_models_handler h = common_models_handler_init(params, VOMBA_EXAMPLE_SERVER);
    EXPECT_THROW(common_models_handler_apply(h, params, nullptr), std::runtime_error);
    // The blob would be stored under the claimed id, so this is the name that must stay free.
    EXPECT_FALSE(fs::exists(hf_cache::get_repo_path("p/digest") + "/blobs/" + std::string(64, 'e')));
}

// Both servers offer the same file under the same path, so the address is the only thing that
// differs between the rows.
TEST_F(plan_fixture, the_token_goes_only_to_the_hub) {
    standin_hub other;
    other.repos["u/r"] = { { "m.vorf", "weights", "" } };
    other.start();
    hub.repos["u/r"] = { { "m.vorf", "weights", "" } };
    struct token_case { std::string url; const char * auth; const char * why; };
    const token_case cases[] = {
        { hub.base() + "u/r/resolve/c/m.vorf", "Bearer hf_token", "an address on the hub" },
        { other.base() + "u/r/resolve/c/m.vorf", "", "an address on another host" },
    };
    const std::string dir = temp_dir("token");
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        hub.clear_requests();
        other.clear_requests();
        common_params p;
        p.hf_token   = "hf_token";
        p.model.url  = c.url;
        p.model.path = dir + "/m.vorf";
        // Without this the second row would find the first row's file. Removing a file that does
        // not exist is no error for this function.
        fs::remove(p.model.path);
        common_models_handler h = common_models_handler_init(p, VOMBA_EXAMPLE_SERVER);
        common_models_handler_apply(h, p, nullptr);
        // Requests of both servers are put together, so a header sent to the wrong one would show
        // up as well.
        std::vector<standin_request> reqs = hub.requests();
        for (const auto & r : other.requests()) {
            reqs.push_back(r);
        }
        ASSERT_FALSE(reqs.empty());
        // The rule holds for each request of the download, including the HEAD that comes before
        // the transfer.
        for (const auto & r : reqs) {
            EXPECT_EQ(r.auth, c.auth) << r.method << " " << r.path;
        }
    }
}

// The whole host has to match a loopback name or address, so comparing just its beginning would
// not do.
TEST(download_plan, the_token_only_for_a_loopback_endpoint) {
    struct token_case { const char * endpoint; bool sent; const char * why; };
    const token_case cases[] = {
        { "http://127.0.0.1:8081", true, "loopback address" },
        { "http://localhost:8081/", true, "loopback name" },
        { "http://[::1]:8081/", true, "loopback IPv6" },
        { "http://10.0.0.2:8081/", false, "another machine: plain HTTP would carry it in clear" },
        { "http://127.0.0.1.example.com/", false, "a name that only begins like loopback" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        common_test_env e("MODEL_ENDPOINT", c.endpoint);
        common_params   p;
        p.hf_token = "secret";
        // The decision is made while the options are prepared. A token held back is an empty
        // string there, so the later steps have nothing to send.
        EXPECT_EQ(common_models_handler_init(p, VOMBA_EXAMPLE_SERVER).opts.token, c.sent ? "secret" : "");
    }
}

// ---------------------------------------------------------------------------------------------
// The registry

TEST(download_registry, references_parse) {
    // The first part of a reference counts as a host when it has a dot or a port or is localhost.
    // Otherwise it belongs to the repository. A missing tag becomes latest, and a bare name gets
    // the ai namespace.
    struct ref_case { const char * ref; const char * host; const char * repo; const char * tag; const char * why; };
    const ref_case cases[] = {
        { "tinymodel", "", "ai/tinymodel", "latest", "a bare name is in the model namespace" },
        { "ai/tinymodel:360M", "", "ai/tinymodel", "360M", "a tag" },
        { "myorg/model", "", "myorg/model", "latest", "its own namespace" },
        { "127.0.0.1:5000/repo:tag", "127.0.0.1:5000", "repo", "tag", "a host with port is no tag" },
        { "localhost/a/b", "localhost", "a/b", "latest", "localhost names a host" },
        { "reg.example/m:v1.0", "reg.example", "m", "v1.0", "a dotted host" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        const common_docker_ref r = common_docker_parse_ref(c.ref);
        EXPECT_EQ(r.host, c.host);
        EXPECT_EQ(r.repo, c.repo);
        EXPECT_EQ(r.tag, c.tag);
    }
    // Each reference breaks one rule: a dot part, a capital letter, a slash in the tag, an empty
    // tag, a tag made of dots, or an empty part. The parts end up in request paths and a file
    // name.
    for (const char * bad : { "a/../b", "a/B", "h:1/r:t/x", "m:", "h:1/r:..", "a//b" }) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(common_docker_parse_ref(bad), std::invalid_argument);
    }
    // A reference without a host goes to the default registry, so the call fails when the client
    // is created and needs no network.
    try {
        common_docker_resolve_model("tinymodel");
        FAIL() << "the default registry needs https";
    } catch (const std::runtime_error & e) {
        EXPECT_EQ(std::string(e.what()).rfind("HTTPS is not supported.", 0), 0u);
    }
}

TEST(download_registry, pulls_a_digest_checked_layer) {
    standin_registry reg;
    const std::string model  = bytes(3000, 'm');
    const std::string digest = "sha256:" + sha256_of(model);
    std::string       upper  = digest;
    // Skips the 7 characters of "sha256:" and raises only the digits, to show that a digest is
    // compared without regard to case.
    std::transform(upper.begin() + 7, upper.end(), upper.begin() + 7, ::toupper);
    // A configuration entry always stands before the layer under test, so the model has to be
    // found by its media type and not by its position.
    const auto manifest = [](const std::string & media, const std::string & d) {
        return R"({"layers":[{"mediaType":"application/vnd.oci.image.config.v1+json","digest":"sha256:00"},)"
               R"({"mediaType":")" + media + R"(","digest":")" + d + R"("}]})";
    };
    reg.blobs[digest]              = model;
    // The server answers this request with good bytes under a false digest. The manifest for "lie"
    // is well formed, so only the check after the transfer can refuse it.
    reg.blobs["sha256:" + std::string(64, 'f')] = model; // stored under a digest it does not have
    reg.manifests["repo:v1"]       = manifest("application/vnd.docker.ai.vorf.v3", upper);
    reg.manifests["repo:plain"]    = manifest("application/vnd.oci.image.layer.v1.tar", digest);
    reg.manifests["repo:md5"]      = manifest("application/vnd.docker.ai.vorf.v3", "md5:abc");
    reg.manifests["repo:short"]    = manifest("application/vnd.docker.ai.vorf.v3", "sha256:" + std::string(63, 'a'));
    reg.manifests["repo:lie"]      = manifest("application/vnd.docker.ai.vorf.v3", "sha256:" + std::string(64, 'f'));
    // The manifest stays valid JSON, but 10 * 1024 * 1024 blanks follow it, so its size alone is
    // the reason for refusal.
    reg.manifests["repo:huge"]     = manifest("application/vnd.docker.ai.vorf.v3", digest) + std::string(10 << 20, ' ');
    reg.start();
    const std::string host = "127.0.0.1:" + std::to_string(reg.port);

    const std::string path = common_docker_resolve_model(host + "/repo:v1");
    EXPECT_EQ(read_file(path), model);
    // The file name joins host, port, repository and tag with underscores, so pulls of other tags
    // or from other registries do not overwrite one another.
    EXPECT_EQ(fs::path(path).filename().string(), "127.0.0.1_" + std::to_string(reg.port) + "_repo_v1.vorf");
    EXPECT_EQ(reg.requests().back().path, "/v2/repo/blobs/" + digest) << "the digest is asked for in lower case";

    reg.clear_requests();
    // The second pull has to return the same path. A HEAD request for the blob is allowed, so the
    // loop looks for GET requests only.
    EXPECT_EQ(common_docker_resolve_model(host + "/repo:v1"), path);
    for (const auto & r : reg.requests()) {
        EXPECT_FALSE(r.method == "GET" && r.path.find("/blobs/") != std::string::npos)
            << "a second pull with the same entity tag transfers nothing";
    }

    struct refused_case { const char * tag; const char * message; const char * why; };
    // The rows go from a manifest without a usable layer, through malformed digests, to failures
    // during the transfer. Messages are searched for a fragment because the full text may carry
    // more detail.
    const refused_case cases[] = {
        { "plain", "No VORF layer found in Docker manifest", "no model layer" },
        { "md5", "Invalid OCI digest format received in manifest: md5:abc", "another hash" },
        { "short", "Invalid OCI digest format", "63 digits" },
        { "lie", "Failed to download Docker Model", "bytes that do not have their digest" },
        { "huge", "error: cannot make GET request", "a 10 MB manifest" },
        { "missing", "Failed to get Docker manifest, HTTP code: 404", "an unknown tag" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        try {
            common_docker_resolve_model(host + "/repo:" + c.tag);
            ADD_FAILURE() << "accepted";
        } catch (const std::exception & e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
    // The refused bytes must not remain under the name that a later offline start would look for.
    EXPECT_FALSE(fs::exists(common_fs_get_cache_directory() + "127.0.0.1_" + std::to_string(reg.port) + "_repo_lie.vorf"));

    // The same pull through the handler that the programs use. It sets the local path and leaves
    // the address empty.
    common_params p;
    p.model.docker_repo = host + "/repo:v1";
    common_models_handler h = common_models_handler_init(p, VOMBA_EXAMPLE_SERVER);
    common_models_handler_apply(h, p, nullptr);
    EXPECT_EQ(p.model.path, path) << "the pulled file is the model, not an address to fetch";
    EXPECT_TRUE(p.model.url.empty());

    // With the registry stopped, the first row can succeed only through the file pulled earlier.
    reg.stop();
    struct offline_case { std::string ref; bool found; const char * why; };
    const offline_case offline[] = {
        { host + "/repo:v1", true, "an earlier pull is used without the registry" },
        { host + "/repo:v2", false, "a tag never pulled is an error" },
    };
    for (const auto & c : offline) {
        SCOPED_TRACE(c.why);
        common_params q;
        q.offline            = true;
        q.model.docker_repo  = c.ref;
        common_models_handler hq = common_models_handler_init(q, VOMBA_EXAMPLE_SERVER);
        if (c.found) {
            common_models_handler_apply(hq, q, nullptr);
            EXPECT_EQ(q.model.path, path);
        } else {
            // Init does not fail for the unknown tag. The error is raised when apply looks for the
            // file.
            EXPECT_THROW(common_models_handler_apply(hq, q, nullptr), std::runtime_error);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Cached models: listing and removal

TEST(download_cached, listing_and_removal_keep_shared_blobs) {
    // Builds a repository by hand, with blobs and links like a real download, so that removal can
    // be checked down to the single blob.
    const std::string repo = hf_cache::get_repo_path("own/list");
    fs::remove_all(repo);
    const std::string c(40, '3');
    write_file(repo + "/refs/main", c);
    // Writes a blob and a link to it. The relative target climbs two folders, from the commit's
    // folder up to the repository, so it fits only names without a subfolder.
    const auto add = [&](const std::string & name, const std::string & blob) {
        write_file(repo + "/blobs/" + blob, "x");
        fs::create_directories(fs::path(repo + "/snapshots/" + c + "/" + name).parent_path());
        fs::create_symlink("../../blobs/" + blob, repo + "/snapshots/" + c + "/" + name);
    };
    add("m-Q4_K_M-00001-of-00002.vorf", "b1");
    add("m-Q4_K_M-00002-of-00002.vorf", "b2");
    add("m-Q8_0.vorf", "shared");
    // Two readable names lead to one blob, which is what happens when the hub lists the same
    // content twice.
    add("copy-F16.vorf", "shared");
    add("mmproj-m-F16.vorf", "p");
    add("model.vorf", "plain");
    write_file(repo + "/snapshots/" + c + "/preset.ini", "[x]");

    std::vector<std::string> listed;
    // The cache holds repositories of other tests too, so only this one is looked at, and the
    // names are sorted because their order is not part of the check.
    for (const auto & m : common_list_cached_models()) {
        if (m.repo == "own/list") {
            listed.push_back(m.to_string());
        }
    }
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{ "own/list:F16", "own/list:Q4_K_M", "own/list:Q8_0" }))
        << "split models once; projectors, untagged files and presets not at all";

    EXPECT_FALSE(common_download_remove("own/list:Q5_K_M")) << "no file has that tag";
    // The tag is matched without case, and both parts of the split model go together with their
    // blobs.
    EXPECT_TRUE(common_download_remove("own/list:q4_k_m"));
    EXPECT_FALSE(fs::exists(repo + "/blobs/b1"));
    EXPECT_FALSE(fs::exists(repo + "/blobs/b2"));
    // The link for Q8_0 goes, but a blob may be deleted only when no remaining link needs it. Here
    // copy-F16 still does.
    EXPECT_TRUE(common_download_remove("own/list:Q8_0"));
    EXPECT_TRUE(fs::exists(repo + "/blobs/shared")) << "another entry still points at it";
    // Removing single tags leaves the ref alone, since the remaining files are found through it.
    EXPECT_TRUE(fs::exists(repo + "/refs/main"));
    // Text without a slash is no repository, which is an error of the caller and not a model that
    // is missing.
    EXPECT_THROW(common_download_remove("nothing"), std::invalid_argument);
    // Without a tag the whole repository folder goes, with its refs and the blobs still in use.
    EXPECT_TRUE(common_download_remove("own/list"));
    EXPECT_FALSE(fs::exists(repo));
    EXPECT_FALSE(common_download_remove("own/list")) << "not cached any more";
}

// ---------------------------------------------------------------------------------------------
// The progress bar

TEST(download_progress, bar_names_and_cells) {
    // The expected name may end in the three bytes E2 80 A6, the UTF-8 form of an ellipsis. It
    // takes one column on screen, so length in bytes and width differ.
    struct name_case { std::string url; std::string shown; const char * why; };
    const name_case names[] = {
        { "http://h/a/Model-Q4_K_M.vorf?download=true", "Model-Q4_K_M.vorf", "query cut" },
        { "http://h/" + std::string(45, 'n'), std::string(39, 'n') + "\xE2\x80\xA6", "45 characters cut to 39" },
        { "http://h/" + std::string(39, 'n'), std::string(39, 'n'), "39 shown whole" },
    };
    for (const auto & c : names) {
        SCOPED_TRACE(c.why);
        common_progress_bar bar;
        common_download_progress p;
        p.url = c.url;
        bar.on_start(p);
        EXPECT_EQ(bar.shown_name(), c.shown);
    }
    common_progress_bar      bar;
    common_download_progress p;
    // 100 of 200 bytes are half, so 20 of the 40 cells are drawn and 20 stay blank.
    p.url = "http://h/abcdefghijklmno"; // 15 characters: 40 cells
    bar.on_start(p);
    p.total      = 200;
    p.downloaded = 100;
    std::string full;
    for (int i = 0; i < 20; ++i) {
        // Three bytes encode one horizontal line character, so the bar string is longer in bytes
        // than in columns.
        full += "\xE2\x94\x80";
    }
    EXPECT_EQ(bar.render(p), "Downloading abcdefghijklmno " + full + std::string(20, ' ') + "  50%");
}

// Swaps standard output for a pseudo-terminal, lets two bars draw in turn and compares the bytes
// with the expected cursor movements.
TEST(download_progress, concurrent_bars_keep_their_lines_on_a_terminal) {
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        GTEST_SKIP() << "no pseudo-terminal here";
    }
    termios raw{};
    tcgetattr(slave, &raw);
    // Raw mode turns off output processing. Otherwise the terminal would put a carriage return
    // before each line break and the comparison would fail.
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    // Text still buffered from earlier belongs to the real output, so it is written before
    // descriptor 1 is replaced. The copy in saved is what brings it back later.
    fflush(stdout);
    const int saved = dup(1);
    dup2(slave, 1);

    common_progress_bar a, b;
    common_download_progress pa, pb;
    pa.url = "http://h/a.vorf";
    pb.url = "http://h/b.vorf";
    // Starting a bar draws nothing. A line is taken at the first update, so the order of the
    // updates decides which bar stands on top.
    a.on_start(pa);
    b.on_start(pb);
    pa.total = pb.total = 100;
    pa.downloaded = pb.downloaded = 10;
    a.on_update(pa);
    b.on_update(pb);
    a.on_update(pa);
    // Finishing adds nothing to the expected bytes below: the last thing on the terminal is the
    // second drawing of a.
    a.on_done(pa, true);
    b.on_done(pb, true);

    // Has to come before the real output returns, or bar text still in the buffer would end up
    // there and be missing from the terminal.
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(slave);
    // The read loop must end once the data is used up. In this mode a read with nothing waiting
    // returns at once with an error instead of blocking.
    fcntl(master, F_SETFL, O_NONBLOCK);
    std::string out;
    char        buf[4096];
    for (ssize_t n; (n = read(master, buf, sizeof(buf))) > 0;) {
        out.append(buf, (size_t) n);
    }
    close(master);

    // Each drawing goes to the start of the line, writes the bar and clears what is left of older
    // text. Rendering again after the fact gives the same text because pa and pb have not changed.
    const std::string line_a = "\r" + a.render(pa) + "\x1b[K";
    const std::string line_b = "\r" + b.render(pb) + "\x1b[K";
    // A new line is opened by a line break, then the cursor goes up, draws and returns below. Once
    // b has its line, a lies two lines above the cursor, so its redraw moves 2 up and 2 down and
    // leaves b untouched.
    const std::string expected = "\n\x1b[1A" + line_a + "\x1b[1B\r" +   // a takes line 0
                                 "\n\x1b[1A" + line_b + "\x1b[1B\r" +   // b takes line 1
                                 "\x1b[2A" + line_a + "\x1b[2B\r";       // a redraws two lines up
    EXPECT_EQ(out, expected);
}
