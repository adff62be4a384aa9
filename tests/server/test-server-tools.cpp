// The agent tools over HTTP against the real vomba-server started in a temporary folder: listing,
// each built-in tool with its ranges, patterns and errors, escapes out of the folder, the shell
// command's time-out, cap and streamed output, and the start-up and access rules of the endpoint.

#include "server-fixture.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using json   = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// Sends tool requests to a server that runs in a scratch folder and compares the replies and the
// files on disk with tables of expected results. call() wraps a tool name and its parameters,
// post_tool() sends them, and answer() folds the reply into one string, so that success and
// refusal can stand in the same table column. The tests of server_tools_all share one server and
// one folder for the whole suite; what a test writes stays there for the next, so each uses its
// own names or subfolders. A second folder beside the first is the target of the escape attempts.
// The setup tests start a server per row instead, since the command line is what they vary.
fs::path make_folder(const std::string & name) {
    const fs::path p = fs::path(testing::TempDir()) / ("tools-" + name + "-" + std::to_string(getpid()));
    // The process id keeps runs side by side apart, but ids are reused, so a folder left by an
    // earlier process of the same id is cleared first. A missing folder is no error here.
    fs::remove_all(p);
    fs::create_directories(p);
    // Links in the temporary path are resolved, because the tests compare this path with what pwd
    // prints and with the paths in error messages. canonical() needs an existing path, so it comes
    // after the creation.
    return fs::canonical(p);
}

// Makes the parent folders and replaces any earlier content. The stream is closed on return, so
// the server can read the whole file as soon as put() is done.
void put(const fs::path & root, const std::string & rel, const std::string & content) {
    const fs::path p = root / rel;
    fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary);
    f << content;
}

// Reads in binary so that carriage returns can be compared. A file that cannot be opened gives an
// empty string and no error.
std::string slurp(const fs::path & p) {
    std::ifstream      f(p, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// A count of zero or less gives an empty string.
std::string repeat_text(const std::string & s, int n) {
    std::string out;
    for (int i = 0; i < n; i++) {
        out += s;
    }
    return out;
}

// The extra arguments go after the common ones. Port 0 lets the system pick a free port, which the
// tests then read from the server_process.
std::vector<std::string> server_args(const std::vector<std::string> & extra) {
    std::vector<std::string> a = { "-m", server_test_model_files().chat, "--port", "0", "-t", "2", "-c", "512", "-np", "1" };
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
}

// A status of -1 means that no answer came at all. The body is then null and the text empty.
struct call_result {
    int  status = -1;
    json body;
    std::string text; // the body as sent
};

// Asserts nothing itself: a failed connection shows as status -1 and the caller decides what it
// expected.
call_result post_tool(int port, const json & request, const httplib::Headers & headers = {}) {
    httplib::Client c   = server_test_client(port, 90);
    auto            res = c.Post("/tools", headers, request.dump(), "application/json");
    call_result     r;
    if (res) {
        r.status = res->status;
        r.text   = res->body;
        // An event stream is not JSON as a whole and gives a discarded value here; the streaming
        // test reads the text instead.
        r.body   = json::parse(res->body, nullptr, false);
    }
    return r;
}

// The usual way in for a test. Requests with a stream field go through post_tool(), and malformed
// ones are posted by hand in request_errors.
call_result call(int port, const std::string & tool, const json & params, const httplib::Headers & headers = {}) {
    return post_tool(port, json{ { "tool", tool }, { "params", params } }, headers);
}

// "plain_text_response", or "error: " and the tool's message
std::string answer(const call_result & r) {
    // Covers no answer and a body that is not JSON. The text returned equals no expected result,
    // so the comparison fails and shows what was sent.
    if (!r.body.is_object()) {
        return "<no JSON: " + r.text + ">";
    }
    if (r.body.contains("plain_text_response")) {
        return r.body["plain_text_response"].get<std::string>();
    }
    // A tool's own error is a string and comes with status 200. A refused request carries an
    // object under "error" and falls through to the dump below.
    if (r.body.contains("error") && r.body["error"].is_string()) {
        return "error: " + r.body["error"].get<std::string>();
    }
    return r.body.dump();
}

// The data records of an event stream.
std::vector<json> sse_records(const std::string & body) {
    std::vector<json> out;
    size_t            at = 0;
    // For "data: {}" and a blank line, at is 0 and end is 8, so the record is the 2 characters
    // from position 6, the length of the prefix. The search goes on from end, so "data: " inside a
    // record does not start another one.
    while ((at = body.find("data: ", at)) != std::string::npos) {
        const size_t end = body.find("\n\n", at);
        // A last record without its blank line gives end = npos. The length is then past the end
        // of the text, substr takes the rest, and the next search finds nothing.
        out.push_back(json::parse(body.substr(at + 6, end - at - 6), nullptr, false));
        at = end;
    }
    return out;
}

// One server with every built-in tool, started in a folder of its own for the whole suite.
class server_tools_all : public testing::Test {
  protected:
    // Static because gtest makes a new fixture object for every test while the folders and the
    // server must last for the whole suite.
    static inline fs::path                        root;
    static inline fs::path                        outside;
    static inline std::unique_ptr<server_process> srv;

    // Runs once before the first test of the suite. All files and links exist before the server
    // starts in the folder.
    static void SetUpTestSuite() {
        root    = make_folder("all");
        outside = make_folder("outside");
        put(outside, "secret.txt", "secret\n");
        put(root, "five.txt", "one\ntwo\nthree\nfour\nfive\n");
        put(root, "crlf.txt", "a\r\nb\r\n");
        put(root, "noeol.txt", "x\ny");
        put(root, "empty.txt", "");
        // Three files around the limit of 16384 bytes: this one is 16383 + 1 = 16384, the next
        // 16385, and the third 16384 without a line feed at its end.
        put(root, "exact.txt", std::string(16383, 'e') + "\n");
        put(root, "over.txt", std::string(16384, 'o') + "\n");
        put(root, "no-eol-at-limit.txt", std::string(16384, 'n'));
        std::string big;
        for (int i = 0; i < 20000; i++) {
            big += "line " + std::to_string(i) + "\n";
        }
        put(root, "big.txt", big);
        // Three ways out of the folder by link: to a file, to a directory, and to a file that does
        // not exist yet. The last one matters for writing, since following it would create the
        // file outside.
        fs::create_symlink(outside / "secret.txt", root / "link-out.txt");
        fs::create_symlink(outside, root / "dir-out");
        fs::create_symlink(outside / "new.txt", root / "dangling-out.txt");

        // The shell has to be named beside "all", which alone does not include it.
        srv = std::make_unique<server_process>(server_args({ "--tools", "all,exec_shell_command" }), root.string());
        ASSERT_TRUE(srv->wait_listening()) << srv->log();
    }

    static void TearDownTestSuite() {
        // The server goes first, so it is no longer working in the folder when that is removed.
        srv.reset();
        // remove_all deletes the links themselves and does not follow them, so the outside folder
        // is still there for its own removal.
        fs::remove_all(root);
        fs::remove_all(outside);
    }

    int port() const { return srv->port; }
};

} // namespace

TEST_F(server_tools_all, lists_the_builtin_tools_in_registration_order) {
    httplib::Client c   = server_test_client(port());
    auto            res = c.Get("/tools");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
    const json list = json::parse(res->body);
    // The flag is the expected write permission. It is set for the tools that can change files,
    // and the shell counts as one of them.
    const std::vector<std::pair<std::string, bool>> want = {
        { "read_file", false },  { "file_glob_search", false }, { "grep_search", false }, { "exec_shell_command", true },
        { "write_file", true },  { "edit_file", true },         { "get_datetime", false },
    };
    // Fatal, because the loop below indexes the list by the expected size.
    ASSERT_EQ(list.size(), want.size()) << res->body;
    for (size_t i = 0; i < want.size(); i++) {
        SCOPED_TRACE(want[i].first);
        std::vector<std::string> keys;
        // ordered_json keeps the keys in the order of the text, so this checks the order of the
        // fields as well as their names.
        for (const auto & [k, v] : list[i].items()) {
            keys.push_back(k);
        }
        // The extra parentheses keep the commas inside the braces from being read as separate
        // macro arguments.
        EXPECT_EQ(keys, (std::vector<std::string>{ "display_name", "tool", "type", "permissions", "definition" }));
        EXPECT_EQ(list[i]["tool"], want[i].first);
        EXPECT_EQ(list[i]["type"], "builtin");
        EXPECT_EQ(list[i]["permissions"]["write"], want[i].second);
        EXPECT_EQ(list[i]["definition"]["function"]["name"], want[i].first);
        EXPECT_EQ(list[i]["definition"]["type"], "function");
    }
}

TEST_F(server_tools_all, read_file_ranges_and_limits) {
    struct read_case {
        json        params;
        std::string want;
        const char * why;
    };
    // The UTF-8 bytes of the arrow that stands between a line number and its text.
    const std::string arrow = "\xE2\x86\x92";
    // The size of the file and the size of the returned text are limited separately. exact.txt has
    // 16384 bytes and passes both. over.txt has 16385 and is refused before reading.
    // no-eol-at-limit.txt passes the first limit with 16384 bytes, but the line feed added to its
    // only line makes 16385, so nothing of that line is kept and the marker stands alone.
    const read_case   cases[] = {
        { { { "path", "five.txt" } }, "one\ntwo\nthree\nfour\nfive\n", "whole file" },
        { { { "path", "five.txt" }, { "start_line", 2 }, { "end_line", 3 } }, "two\nthree\n", "a range" },
        { { { "path", "five.txt" }, { "start_line", 3 }, { "end_line", 3 }, { "append_loc", true } }, "3" + arrow + "three\n",
          "line numbers with the arrow" },
        { { { "path", "five.txt" }, { "end_line", 0 } }, "", "end line 0 reads nothing" },
        { { { "path", "five.txt" }, { "end_line", -7 } }, "", "end line below -1 reads nothing" },
        { { { "path", "five.txt" }, { "start_line", -3 }, { "end_line", 1 } }, "one\n", "start line below 1 starts at 1" },
        { { { "path", "five.txt" }, { "start_line", 9 } }, "", "start past the last line" },
        { { { "path", "five.txt" }, { "start_line", "4" }, { "end_line", 1 } }, "one\n", "a string start line is 1" },
        { { { "path", "crlf.txt" } }, "a\r\nb\r\n", "carriage returns stay" },
        { { { "path", "noeol.txt" } }, "x\ny\n", "the last line gains its line feed" },
        { { { "path", "empty.txt" } }, "", "empty file" },
        { { { "path", "exact.txt" } }, std::string(16383, 'e') + "\n", "exactly the limit" },
        { { { "path", "no-eol-at-limit.txt" } }, "[output truncated]", "the line feed added passes the text cap" },
        { { { "path", "over.txt" } },
          "error: file too large (16385 bytes, max 16384). Use start_line/end_line to read a portion.",
          "one byte over the limit without a range" },
        { { { "path", "missing.txt" } }, "error: cannot stat file: missing.txt", "missing file" },
        { { { "path", "." } }, "error: cannot stat file: .", "a directory" },
        { { { "path", "../" + fs::path(outside).filename().string() + "/secret.txt" } },
          "error: access denied: ../" + fs::path(outside).filename().string() + "/secret.txt is outside the server's folder",
          "a parent path out of the folder" },
        { { { "path", (outside / "secret.txt").string() } },
          "error: access denied: " + (outside / "secret.txt").string() + " is outside the server's folder", "absolute path outside" },
        { { { "path", "link-out.txt" } }, "error: access denied: link-out.txt is outside the server's folder",
          "a link to a file outside" },
        { { { "path", "dir-out/secret.txt" } }, "error: access denied: dir-out/secret.txt is outside the server's folder",
          "through a directory link to outside" },
    };
    for (const read_case & c : cases) {
        SCOPED_TRACE(std::string(c.why) + ": " + c.params.dump());
        const call_result r = call(port(), "read_file", c.params);
        // Errors of the tool, such as a missing file or a refused path, also come with status 200
        // and are told apart by the text.
        ASSERT_EQ(r.status, 200) << r.text;
        EXPECT_EQ(answer(r), c.want);
    }

    // a range lets a large file through, cut at the cap
    const call_result big  = call(port(), "read_file", { { "path", "big.txt" }, { "end_line", 1000000 } });
    const std::string text = answer(big);
    // The marker has 18 characters and comes on top of the cap, so the longest reply is 16384 + 18
    // = 16402 bytes.
    EXPECT_LE(text.size(), 16384u + 18u);
    EXPECT_EQ(text.rfind("line 0\nline 1\n", 0), 0u);
    EXPECT_EQ(text.substr(text.size() - 18), "[output truncated]");
}

TEST_F(server_tools_all, file_glob_search_patterns) {
    // A subfolder of its own keeps the files of other tests out of the listing; the paths in the
    // results are relative to it.
    const fs::path d = root / "glob";
    put(d, "readme.txt", "");
    put(d, "docs/a.txt", "");
    put(d, "docs/a_old.txt", "");
    put(d, "lib/docs/a.txt", "");
    put(d, "lib/docs/sub/a.txt", "");
    put(d, "node_modules/x.txt", "");
    put(d, "Build/y.txt", "");
    put(d, "src/.hidden", "");
    struct glob_case {
        json                     params;
        std::vector<std::string> want; // sorted; the walk has no fixed order
        const char *             why;
    };
    const glob_case cases[] = {
        { { { "path", "glob" }, { "include", "*.txt" } },
          { "Build/y.txt", "docs/a.txt", "docs/a_old.txt", "lib/docs/a.txt", "lib/docs/sub/a.txt", "readme.txt" },
          "a basename pattern at any depth; node_modules is never entered, Build is" },
        { { { "path", "glob" }, { "include", "docs/*.txt" } }, { "lib/docs/a.txt" },
          "a pattern with a slash needs a directory before it" },
        { { { "path", "glob" }, { "include", "/docs/*.txt" } }, { "docs/a.txt", "docs/a_old.txt" },
          "a leading slash anchors at the searched folder" },
        { { { "path", "glob" }, { "include", "**/sub/*.txt" } }, { "lib/docs/sub/a.txt" }, "an anchored double star" },
        { { { "path", "glob" }, { "exclude", "*_old.txt" } },
          { "Build/y.txt", "docs/a.txt", "lib/docs/a.txt", "lib/docs/sub/a.txt", "readme.txt", "src/.hidden" },
          "default include with an exclusion; dot files are listed" },
        { { { "path", "glob" }, { "include", "*.none" } }, {}, "no match" },
    };
    for (const glob_case & c : cases) {
        SCOPED_TRACE(std::string(c.why) + ": " + c.params.dump());
        const std::string text = answer(call(port(), "file_glob_search", c.params));
        // The separator begins with the line feed after the last result line. With no match the
        // text starts with it, so sep is 0 and the list stays empty.
        const size_t      sep  = text.find("\n---\nTotal matches: ");
        ASSERT_NE(sep, std::string::npos) << text;
        std::vector<std::string> got;
        std::istringstream       ss(text.substr(0, sep));
        for (std::string line; std::getline(ss, line);) {
            if (!line.empty()) {
                got.push_back(line);
            }
        }
        // Sorting goes by byte value, so upper case comes first; the expected lists have Build
        // before docs for that reason.
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, c.want);
        // The whole tail is compared, so a notice after the total would fail here.
        EXPECT_EQ(text.substr(sep), "\n---\nTotal matches: " + std::to_string(c.want.size()) + "\n");
    }

    // inside a repository the listing is the version-control one: ignored and deleted files stay out
    const fs::path repo = root / "repo";
    put(repo, "kept.txt", "");
    put(repo, "ignored.txt", "");
    put(repo, "sub/untracked.txt", "");
    put(repo, "tracked-then-deleted.txt", "");
    // The include pattern *.txt keeps .gitignore itself out of the result.
    put(repo, ".gitignore", "ignored.txt\n");
    const std::string git = "git -C '" + repo.string() + "' ";
    // The exit status is 0 only when both git commands succeed. The file to be deleted must still
    // exist here, since git add takes its content into the index.
    if (std::system((git + "init -q && " + git + "add tracked-then-deleted.txt kept.txt >/dev/null 2>&1").c_str()) != 0) {
        // Records a failure without leaving the test, so the checks after this block still run on
        // a machine without git.
        ADD_FAILURE() << "git is needed to test the repository listing";
    } else {
        // Now the file is in the index but not on disk, so a listing taken from git alone would
        // still name it.
        fs::remove(repo / "tracked-then-deleted.txt");
        const std::string text = answer(call(port(), "file_glob_search", { { "path", "repo" }, { "include", "*.txt" } }));
        // in the order git gives
        EXPECT_TRUE(text == "kept.txt\nsub/untracked.txt\n\n---\nTotal matches: 2\n" ||
                    text == "sub/untracked.txt\nkept.txt\n\n---\nTotal matches: 2\n")
            << text;
    }

    // over 100 matches: the first 100, the total and the notice
    for (int i = 0; i < 150; i++) {
        put(root / "many", "f" + std::to_string(i) + ".txt", "");
    }
    const std::string many = answer(call(port(), "file_glob_search", { { "path", "many" } }));
    // 100 result lines, then 4 more line feeds: two around the dashes, one after the total and one
    // after the notice.
    EXPECT_EQ(std::count(many.begin(), many.end(), '\n'), 100 + 4) << many;
    // The total counts all 150 files although only 100 are listed.
    EXPECT_NE(many.find("\n---\nTotal matches: 150\n[100 results limit reached (150 total matches). Refine the glob "
                        "pattern to narrow the search.]\n"),
              std::string::npos)
        << many;

    // These requests fail before any search, so the answer is the error alone without a total.
    const struct {
        json        params;
        std::string want;
        const char * why;
    } errors[] = {
        { { { "path", "five.txt" } }, "error: path does not exist or is not a directory: five.txt", "a file" },
        { { { "path", "dir-out" } }, "error: access denied: dir-out is outside the server's folder", "a link out" },
        { { { "path", "/" } }, "error: access denied: / is outside the server's folder", "the file system's root" },
    };
    for (const auto & e : errors) {
        SCOPED_TRACE(e.why);
        EXPECT_EQ(answer(call(port(), "file_glob_search", e.params)), e.want);
    }
}

TEST_F(server_tools_all, grep_search_matches_context_and_limits) {
    put(root / "grep", "app.log", "start\nok\nerror one\nok\nfive\nsix\nseven\n");
    put(root / "grep", "b/lit.txt", "a.b\naxb\nERROR up\n");
    put(root / "grep", "b/skip.md", "error in markdown\n");
    put(root / "grep", "case.txt", "Beta 7\nxyz\n");
    put(root / "grep", "long.txt", std::string(300000, 'a') + "c\n");
    // An empty expected text stands for a refused pattern; the message after the fixed prefix is
    // not compared.
    struct grep_case {
        json        params;
        std::string want;
        const char * why;
    };
    const std::string total1 = "\n---\nTotal matches: 1\n";
    const grep_case   cases[] = {
        { { { "path", "grep/app.log" }, { "pattern", "error" } }, "grep/app.log:error one\n" + total1,
          "one file: printed as given" },
        { { { "path", "grep/app.log" }, { "pattern", "error" }, { "return_line_numbers", true } },
          "grep/app.log:3:error one\n" + total1, "with its line number" },
        { { { "path", "grep" }, { "pattern", "^five" }, { "context_lines", 1 } },
          "app.log-4-ok\napp.log:5:five\napp.log-6-six\n--\n" + total1, "context numbers every line" },
        { { { "path", "grep/app.log" }, { "pattern", "^(five|six)$" }, { "context_lines", 1 } },
          "grep/app.log-4-ok\ngrep/app.log:5:five\ngrep/app.log-6-six\n--\n"
          "grep/app.log-5-five\ngrep/app.log:6:six\ngrep/app.log-7-seven\n--\n\n---\nTotal matches: 2\n",
          "neighbouring groups are not merged" },
        { { { "path", "grep/app.log" }, { "pattern", "start" }, { "context_lines", 3 } },
          "grep/app.log:1:start\ngrep/app.log-2-ok\ngrep/app.log-3-error one\ngrep/app.log-4-ok\n--\n" + total1,
          "a group at the first line" },
        { { { "path", "grep/app.log" }, { "pattern", "error" }, { "context_lines", -5 } }, "grep/app.log:error one\n" + total1,
          "negative context is none" },
        { { { "path", "grep/b/lit.txt" }, { "pattern", "a.b" }, { "literal", true } }, "grep/b/lit.txt:a.b\n" + total1,
          "literal dot" },
        { { { "path", "grep/b/lit.txt" }, { "pattern", "a.b" } }, "grep/b/lit.txt:a.b\ngrep/b/lit.txt:axb\n\n---\nTotal matches: 2\n",
          "a regular expression dot" },
        { { { "path", "grep/b/lit.txt" }, { "pattern", "error" }, { "ignore_case", true } },
          "grep/b/lit.txt:ERROR up\n" + total1, "ignoring case" },
        { { { "path", "grep/case.txt" }, { "pattern", "[a-c]ETA \\d" }, { "ignore_case", true } },
          "grep/case.txt:Beta 7\n" + total1, "ignoring case in a class range, not in an escape" },
        { { { "path", "grep/case.txt" }, { "pattern", "\\D\\D\\D$" }, { "ignore_case", true } }, "grep/case.txt:xyz\n" + total1,
          "an upper-case escape keeps its meaning" },
        { { { "path", "grep/case.txt" }, { "pattern", "[^x]YZ" }, { "ignore_case", true } }, "\n---\nTotal matches: 0\n",
          "a negated class excludes both cases" },
        { { { "path", "grep/long.txt" }, { "pattern", ".*c$" } }, "grep/long.txt:" + std::string(300000, 'a') + "c\n" + total1,
          "one long line: the matcher does not recurse per byte" },
        { { { "path", "grep/case.txt" }, { "pattern", "(a)\\1" } }, "", "back-references are refused" },
        { { { "path", "grep" }, { "pattern", "error" }, { "include", "*.txt" }, { "exclude", "long.txt" }, { "ignore_case", true } },
          "b/lit.txt:ERROR up\n" + total1, "include filters a directory's files" },
        { { { "path", "grep" }, { "pattern", "markdown" }, { "exclude", "*.md" } }, "\n---\nTotal matches: 0\n",
          "exclude" },
        { { { "path", "nowhere" }, { "pattern", "(" } }, "", "an unbalanced parenthesis, before the path is looked at" },
        { { { "path", "nowhere" }, { "pattern", "x" } }, "error: path does not exist: nowhere", "no such path" },
        { { { "path", "link-out.txt" }, { "pattern", "secret" } },
          "error: access denied: link-out.txt is outside the server's folder", "a link out of the folder" },
    };
    for (const grep_case & c : cases) {
        SCOPED_TRACE(std::string(c.why) + ": " + c.params.dump());
        const std::string got = answer(call(port(), "grep_search", c.params));
        if (c.want.empty()) {
            // Also holds for the row with a missing path: the pattern is judged first, so its
            // error wins over the one for the path.
            EXPECT_EQ(got.rfind("error: invalid regex: ", 0), 0u) << got;
        } else {
            EXPECT_EQ(got, c.want);
        }
    }

    // the limit: exactly 100 matches ending the last file gives no notice; one more line gives it
    std::string hundred;
    // Every line matches, so the file holds exactly as many matches as the limit allows.
    for (int i = 0; i < 100; i++) {
        hundred += "m\n";
    }
    put(root / "grep100", "a.txt", hundred);
    const std::string exact = answer(call(port(), "grep_search", { { "path", "grep100/a.txt" }, { "pattern", "m" } }));
    EXPECT_NE(exact.find("Total matches: 100\n"), std::string::npos);
    // Reaching the limit alone is no reason for the notice; there must be something left unread.
    EXPECT_EQ(exact.find("limit reached"), std::string::npos) << exact;
    // "tail" has no m and is not a match itself. The total stays 100 and the notice still appears,
    // because the search stopped with a line left.
    put(root / "grep100", "a.txt", hundred + "tail\n");
    const std::string more = answer(call(port(), "grep_search", { { "path", "grep100/a.txt" }, { "pattern", "m" } }));
    EXPECT_NE(more.find("Total matches: 100\n[100 matches limit reached. Narrow the path/pattern/include to see more.]\n"),
              std::string::npos)
        << more.substr(more.size() - 200);
}

TEST_F(server_tools_all, write_file_creates_and_refuses_escapes) {
    struct write_case {
        std::string  path;
        std::string  content;
        std::string  want_error; // empty: written
        const char * why;
    };
    const std::string outside_name = fs::path(outside).filename().string();
    // The binary row gives its length, 7, because the zero byte would otherwise end the string
    // after 5. The two bytes of the accented letter count separately in the reported size. The
    // refused paths reach outside by a parent folder, by a link to a missing file and by a link to
    // a directory.
    const write_case  cases[] = {
        { "w/new/deep/file.txt", "hello", "", "missing parent directories are made" },
        { "w/crlf.bin", std::string("a\r\n\xC3\xA9\x00z", 7), "", "bytes unchanged, counted as bytes" },
        { "w/empty.txt", "", "", "empty content" },
        { "w", "x", "failed to write file: w", "a directory" },
        { "../" + outside_name + "/made.txt", "x", "access denied: ../" + outside_name + "/made.txt is outside the server's folder",
          "a parent path" },
        { "dangling-out.txt", "x", "access denied: dangling-out.txt is outside the server's folder",
          "a link to a file not yet made outside" },
        { "dir-out/made.txt", "x", "access denied: dir-out/made.txt is outside the server's folder",
          "through a directory link" },
    };
    for (const write_case & c : cases) {
        SCOPED_TRACE(std::string(c.why) + ": " + c.path);
        const call_result r = call(port(), "write_file", { { "path", c.path }, { "content", c.content } });
        ASSERT_EQ(r.status, 200) << r.text;
        if (c.want_error.empty()) {
            // The whole body is compared, so an additional field fails as well. The path comes
            // back as it was given, not resolved.
            EXPECT_EQ(r.body, (json{ { "result", "file written successfully" }, { "path", c.path }, { "bytes", c.content.size() } }));
            // Reads the file from disk, so the result message alone is not enough.
            EXPECT_EQ(slurp(root / c.path), c.content);
        } else {
            EXPECT_EQ(r.body, (json{ { "error", c.want_error } }));
        }
    }
    // An error message does not prove that nothing was written. made.txt would come from the
    // parent path or the directory link, new.txt from the dangling link.
    EXPECT_FALSE(fs::exists(outside / "made.txt"));
    EXPECT_FALSE(fs::exists(outside / "new.txt"));

    // writing again replaces the whole content
    put(root, "w/replace.txt", "a long old text");
    // The new text is shorter than the old, so any bytes kept from the old content would show
    // behind it.
    call(port(), "write_file", { { "path", "w/replace.txt" }, { "content", "new" } });
    EXPECT_EQ(slurp(root / "w/replace.txt"), "new");

    // A missing parameter is a fault of the request and gives 400, unlike the refusals above,
    // which are results of the tool with status 200.
    const call_result missing = call(port(), "write_file", { { "path", "w/x.txt" } });
    EXPECT_EQ(missing.status, 400) << missing.text;
}

TEST_F(server_tools_all, edit_file_exact_fuzzy_and_refusals) {
    const std::string rsq = "\xE2\x80\x99"; // right single quotation mark
    const std::string emd = "\xE2\x80\x94"; // em dash
    // One file content, the edits applied to it, and both the reply and the content expected
    // afterwards.
    struct edit_case {
        std::string  before;
        json         edits;
        std::string  after;  // the file afterwards (unchanged on an error)
        std::string  answer; // "ok" or the error text
        const char * why;
    };
    // An old text found verbatim is replaced byte for byte. Otherwise both sides are normalized:
    // the first line of the fuzzy row loses its typographic quote, trailing blanks and carriage
    // return, becomes x'y and then Z, while the lines the edit does not touch keep their bytes.
    // Positions refer to the content before any edit, so the order of the edits is free. In
    // "abcdef", cde starts at 2 and bcd at 1: they overlap, and edits[1] is named first because it
    // starts earlier.
    const edit_case cases[] = {
        { "alpha\r\nbeta\r\ngamma\r\n", json::array({ { { "old_text", "beta" }, { "new_text", "BETA" } } }),
          "alpha\r\nBETA\r\ngamma\r\n", "ok", "exact: only the bytes replaced change" },
        { "one two three\n",
          json::array({ { { "old_text", "three" }, { "new_text", "3" } }, { { "old_text", "one" }, { "new_text", "1" } } }),
          "1 two 3\n", "ok", "edits in reverse order" },
        { "x" + rsq + "y  \r\nword" + emd + "word\r\nkeep  \r\n",
          json::array({ { { "old_text", "x'y" }, { "new_text", "Z" } } }),
          "Z\nword" + emd + "word\r\nkeep  \r\n", "ok", "fuzzy: the touched line is normalized, the others keep their bytes" },
        { "l1\r\nl2\r\nl3\r\nl4\r\n", json::array({ { { "old_text", "l2\nl3" }, { "new_text", "L" } } }),
          "l1\r\nL\nl4\r\n", "ok", "CRLF file, LF old text" },
        { "say \xE2\x80\x9Chi\xE2\x80\x9D\n", json::array({ { { "old_text", "say \"hi\"" }, { "new_text", "say \"yo\"" } } }),
          "say \"yo\"\n", "ok", "ASCII quotes match typographic ones" },
        { "same\n", json::array({ { { "old_text", "same" }, { "new_text", "same" } } }), "same\n",
          "no changes made: the replacement(s) produced identical content", "identical content" },
        { "dup dup\n", json::array({ { { "old_text", "dup" }, { "new_text", "x" } } }), "dup dup\n",
          "found 2 occurrences of edits[0].old_text in e.txt, it must be unique", "not unique" },
        { "abcdef\n",
          json::array({ { { "old_text", "cde" }, { "new_text", "1" } }, { { "old_text", "bcd" }, { "new_text", "2" } } }),
          "abcdef\n", "edits[1] and edits[0] overlap in e.txt; merge them into one edit or target disjoint regions",
          "overlap names the edit nearer the start first" },
        { "abc\n",
          json::array({ { { "old_text", "b" }, { "new_text", "1" } }, { { "old_text", "b" }, { "new_text", "2" } } }),
          "abc\n", "edits[0] and edits[1] overlap in e.txt; merge them into one edit or target disjoint regions",
          "the same old text twice" },
        { "a  b  c\n", json::array({ { { "old_text", "  " }, { "new_text", "_" } } }), "a_b  c\n", "ok",
          "blanks found verbatim are never judged repeated: the first is replaced" },
        { "ab \ncd\n", json::array({ { { "old_text", "b \nc" }, { "new_text", "B\nC" } } }), "aB\nCd\n", "ok",
          "a verbatim old text ending a line in a blank: exact mode, judged unique on its normalized form" },
        { "abc\n", json::array({ { { "old_text", "zzz" }, { "new_text", "1" } } }), "abc\n",
          "could not find edits[0].old_text in e.txt, it must match the file's current content exactly", "not found" },
        { "abc\n",
          json::array({ { { "old_text", "a" }, { "new_text", "1" } }, { { "old_text", "b" }, { "new_text", "2" } },
                        { { "old_text", "" }, { "new_text", "3" } } }),
          "abc\n", "edits[2].old_text must not be empty", "empty old text" },
        { "abc\n", json::array(), "abc\n", "\"edits\" must be a non-empty array", "no edits" },
        { "abc\n", json::object(), "abc\n", "\"edits\" must be a non-empty array", "edits not an array" },
        { "   ", json::array({ { { "old_text", " \t" }, { "new_text", "x" } } }), "   ",
          "cannot place the edits in e.txt: the file has no line for them after whitespace is ignored",
          "whitespace-only old text in a file of only spaces" },
    };
    for (const edit_case & c : cases) {
        SCOPED_TRACE(c.why);
        // The file is written anew for each row, so no row depends on what the edit before it
        // left.
        put(root, "e.txt", c.before);
        const call_result r = call(port(), "edit_file", { { "path", "e.txt" }, { "edits", c.edits } });
        ASSERT_EQ(r.status, 200) << r.text;
        if (c.answer == "ok") {
            // The count reported is the number of edits sent, since they are applied together or
            // not at all.
            EXPECT_EQ(r.body, (json{ { "result", "file edited successfully" }, { "path", "e.txt" }, { "edits_applied", c.edits.size() } }));
        } else {
            EXPECT_EQ(r.body, (json{ { "error", c.answer } }));
        }
        // Checked after refusals too. In the row with an empty third old text the first two edits
        // would fit, and the file must still be unchanged.
        EXPECT_EQ(slurp(root / "e.txt"), c.after);
    }

    const std::string outside_name = fs::path(outside).filename().string();
    // The old text is really in the linked file, so the edit would succeed if the link were
    // followed.
    const call_result out          = call(port(), "edit_file",
                                          { { "path", "link-out.txt" }, { "edits", json::array({ { { "old_text", "secret" }, { "new_text", "x" } } }) } });
    EXPECT_EQ(answer(out), "error: access denied: link-out.txt is outside the server's folder");
    // Read through the real path and not the link, to see the target itself.
    EXPECT_EQ(slurp(outside / "secret.txt"), "secret\n");
    EXPECT_EQ(answer(call(port(), "edit_file", { { "path", "none.txt" }, { "edits", json::array({ { { "old_text", "a" }, { "new_text", "b" } } }) } })),
              "error: failed to open file: none.txt");
}

TEST_F(server_tools_all, get_datetime_formats) {
    struct time_case {
        json         params;
        std::string  pattern; // a regular expression for the result, or "error: ..."
        const char * why;
    };
    // A format that is not a string falls back to the default, while one that gives no text is an
    // error. 100 times %Y would expand to 400 characters, which is the row for a result that does
    // not fit.
    const time_case cases[] = {
        { json::object(), "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z", "default" },
        { { { "format", "%A, %B %d %Y" } }, "(Monday|Tuesday|Wednesday|Thursday|Friday|Saturday|Sunday), [A-Z][a-z]+ [0-9]{2} [0-9]{4}",
          "English names" },
        { { { "format", 5 } }, "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z", "a number is ignored" },
        { { { "format", "plain text" } }, "plain text", "no conversion" },
        { { { "format", "" } }, "error: invalid format string", "empty" },
        { { { "format", repeat_text("%Y", 100) } }, "error: invalid format string", "longer than the buffer" },
    };
    for (const time_case & c : cases) {
        SCOPED_TRACE(c.why);
        const call_result r = call(port(), "get_datetime", c.params);
        ASSERT_EQ(r.status, 200);
        if (c.pattern.rfind("error: ", 0) == 0) {
            // 7 is the length of "error: ", which only marks the row; the tool's message comes
            // without it.
            EXPECT_EQ(r.body, (json{ { "error", c.pattern.substr(7) } }));
        } else {
            // r is const, and operator[] on a const json with a missing key is undefined, so the
            // key is asserted first.
            ASSERT_TRUE(r.body.contains("result")) << r.text;
            // regex_match needs the whole result to fit, so text before or after the time fails.
            EXPECT_TRUE(std::regex_match(r.body["result"].get<std::string>(), std::regex(c.pattern))) << r.text;
        }
    }
}

TEST_F(server_tools_all, working_directory_header) {
    put(root / "cwd", "here.txt", "here\n");
    struct cwd_case {
        httplib::Headers headers;
        json             params;
        std::string      want;
        const char *     why;
    };
    // Header names are compared without regard to case, as HTTP has it. In the second row the
    // header wins: with the parameter's "/" the file would not be found. In the last row
    // ../five.txt leaves cwd but ends in the server's folder, so the limit is that folder and not
    // the working directory.
    const cwd_case cases[] = {
        { { { "X-Tool-CWD", (root / "cwd").string() } }, { { "path", "here.txt" } }, "here\n", "header names the directory" },
        { { { "x-tool-cwd", "cwd" } }, { { "path", "here.txt" }, { "cwd", "/" } }, "here\n",
          "a relative header, taken against the folder, replaces the parameter" },
        { { { "X-Tool-CWD", "" } }, { { "path", "here.txt" }, { "cwd", "cwd" } }, "here\n", "an empty header keeps the parameter" },
        { { { "X-Tool-CWD", outside.string() } }, { { "path", "secret.txt" } },
          "error: the working directory " + outside.string() + " is outside the server's folder", "a directory outside" },
        { {}, { { "path", "../five.txt" }, { "cwd", "cwd" } }, "one\ntwo\nthree\nfour\nfive\n", "a parent still in the folder" },
    };
    for (const cwd_case & c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(answer(call(port(), "read_file", c.params, c.headers)), c.want);
    }
}

TEST_F(server_tools_all, request_errors) {
    // The body is raw text, because call() can only build well-formed requests.
    struct error_case {
        std::string  body;
        int          status;
        std::string  message; // empty: any
        const char * why;
    };
    // Only the unknown tool and the stream that is not supported give 404. For those two the exact
    // message is compared as well.
    const error_case cases[] = {
        { "not json", 400, "", "body not JSON" },
        { R"({"params":{}})", 400, "", "no tool" },
        { R"({"tool":5})", 400, "", "tool not a string" },
        { R"({"tool":"read_file","stream":"yes"})", 400, "", "stream not a boolean" },
        { R"({"tool":"read_file"})", 400, "", "params default to {}, then the path is missing" },
        { R"({"tool":"read_file","params":[]})", 400, "", "params not an object" },
        { R"({"tool":"nope"})", 404, "unknown tool \"nope\"", "unknown tool" },
        { R"({"tool":"read_file","stream":true,"params":{"path":"five.txt"}})", 404,
          "tool \"read_file\" does not support stream = true", "streaming a tool that cannot" },
    };
    for (const error_case & c : cases) {
        SCOPED_TRACE(c.why);
        httplib::Client c2  = server_test_client(port());
        auto            res = c2.Post("/tools", c.body, "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status) << res->body;
        const json body = json::parse(res->body, nullptr, false);
        // Checked before the fields are read. Each fault, even a body that is not JSON, must be
        // answered with a JSON error object.
        ASSERT_TRUE(body.is_object() && body.contains("error")) << res->body;
        // The code in the body is 400 in all rows, including those whose HTTP status is 404.
        EXPECT_EQ(body["error"]["code"], 400);
        EXPECT_EQ(body["error"]["type"], "invalid_request_error");
        if (!c.message.empty()) {
            EXPECT_EQ(body["error"]["message"], c.message);
        }
    }
}

TEST_F(server_tools_all, shell_command_exit_time_out_and_cap) {
    struct shell_case {
        json         params;
        std::string  want;
        const char * why;
    };
    // The exit line follows a line feed of its own, so output that already ends in one leaves an
    // empty line before it. 143 is 128 + 15, the shell's way to report an end by SIGTERM. In the
    // capped row 25 characters are cut to 10 and the marker is added, while exactly 10 characters
    // pass without it. The commands sleep 20 seconds, so a reply with "never" or exit code 0 would
    // mean that the time-out did not work.
    const shell_case cases[] = {
        { { { "command", "echo hi; echo err >&2" } }, "hi\nerr\n\n[exit code: 0]", "standard error joins the output" },
        { { { "command", "exit 3" } }, "\n[exit code: 3]", "an exit code without output" },
        { { { "command", "pwd" } }, root.string() + "\n\n[exit code: 0]", "runs in the server's folder" },
        { { { "command", "printf 0123456789012345678901234" }, { "max_output_size", 10 } },
          "0123456789\n[output truncated]\n[exit code: 0]", "output over the cap" },
        { { { "command", "printf 0123456789" }, { "max_output_size", 10 } }, "0123456789\n[exit code: 0]",
          "exactly the cap is not cut" },
        { { { "command", "printf abc" }, { "max_output_size", 0 } }, "\n[output truncated]\n[exit code: 0]", "a cap of 0" },
        { { { "command", "printf abc" }, { "max_output_size", -1 } }, "abc\n[exit code: 0]", "a negative cap is the largest" },
        { { { "command", "echo start; sleep 20; echo never" }, { "timeout", 1 } },
          "start\n\n[exit code: 143] [exit due to timed out]", "time-out stops the command" },
        { { { "command", "sleep 20" }, { "timeout", 0 } }, "\n[exit code: 143] [exit due to timed out]",
          "a time-out of 0 stops it at the first check" },
    };
    for (const shell_case & c : cases) {
        SCOPED_TRACE(std::string(c.why) + ": " + c.params.dump());
        EXPECT_EQ(answer(call(port(), "exec_shell_command", c.params)), c.want);
    }
    // Without streaming, a missing command is refused with status 400. The streaming test has the
    // same fault with status 200 and the error in the last record.
    const call_result no_command = call(port(), "exec_shell_command", json::object());
    EXPECT_EQ(no_command.status, 400);
    // The folder limit also applies to where the shell starts, so the command is not run in a
    // directory outside.
    const call_result outside_cwd = call(port(), "exec_shell_command", { { "command", "pwd" } }, { { "X-Tool-CWD", "/" } });
    EXPECT_EQ(answer(outside_cwd), "error: the working directory / is outside the server's folder");
}

TEST_F(server_tools_all, shell_command_streams_its_output) {
    struct stream_case {
        json                     params;
        std::vector<std::string> chunks;
        std::string              error;
        const char *             why;
    };
    // Each row lists the chunks expected before the final record; the exit line is the last of
    // them. The pause between the two echoes gives each line a chunk of its own. Unlike the plain
    // reply, a capped stream carries no truncation marker.
    const stream_case cases[] = {
        { { { "command", "echo a; sleep 0.2; echo b" } }, { "a\n", "b\n", "\n[exit code: 0]" }, "", "line by line, then the exit" },
        { { { "command", "printf 0123456789012345678901234" }, { "max_output_size", 10 } },
          { "0123456789", "\n[exit code: 0]" }, "", "the cut piece, no marker" },
        { { { "command", "sleep 20" }, { "timeout", 1 } }, { "\n[exit code: 143] [exit due to timed out]" }, "",
          "time-out" },
        { json::object(), {}, "", "a missing command fails in the final record" },
    };
    for (const stream_case & c : cases) {
        SCOPED_TRACE(c.why);
        const call_result r = post_tool(port(), { { "tool", "exec_shell_command" }, { "params", c.params }, { "stream", true } });
        // Also 200 for the row that fails, since the error travels in the last record.
        ASSERT_EQ(r.status, 200) << r.text;
        const std::vector<json> records = sse_records(r.text);
        ASSERT_FALSE(records.empty()) << r.text;
        std::vector<std::string> chunks;
        // All records but the last are output. Writing the bound as i + 1 keeps the unsigned size
        // from being lowered below zero.
        for (size_t i = 0; i + 1 < records.size(); i++) {
            // A record without a chunk puts a text into the list that no row expects, so the
            // comparison fails and does not throw.
            chunks.push_back(records[i].value("chunk", "<not a chunk>"));
        }
        const json & last = records.back();
        EXPECT_EQ(last["done"], true) << r.text;
        if (c.params.contains("command")) {
            EXPECT_EQ(chunks, c.chunks);
            // The exact comparison also proves that no error came along with the end.
            EXPECT_EQ(last, (json{ { "done", true } }));
        } else {
            EXPECT_TRUE(chunks.empty());
            // The command never started, so there are no chunks and the fault is told in the final
            // record.
            EXPECT_TRUE(last.contains("error")) << r.text;
        }
    }
}

TEST_F(server_tools_all, shell_command_stops_when_the_client_leaves) {
    const fs::path pid_file = root / "shell.pid";
    // A file left from before would give the wait below the id of another process.
    fs::remove(pid_file);
    {
        // a raw connection, read a little and dropped: a client library would keep reading
        const int   fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family      = AF_INET;
        // The address and the port must be in network byte order.
        a.sin_port        = htons((uint16_t) port());
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, (sockaddr *) &a, sizeof(a)), 0);
        // The shell writes its own process id, then prints without end. Its time-out of 60 seconds
        // is longer than all the waits below together, about 10 + 5 + 30 seconds, so an end seen
        // by this test is not the time-out's doing.
        const std::string body =
            json{ { "tool", "exec_shell_command" },
                  { "params", { { "command", "echo $$ > shell.pid; while true; do echo tick; sleep 0.1; done" }, { "timeout", 60 } } },
                  { "stream", true } }
                .dump();
        // The request is written by hand, so the content length must be the byte count of the
        // body; a larger one would leave the server waiting.
        const std::string request = "POST /tools HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                    "Content-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body;
        ASSERT_EQ(send(fd, request.data(), request.size(), 0), (ssize_t) request.size());
        std::string got;
        char        buf[512];
        // Up to 100 waits of 100 ms each. The search runs over all the text so far, because a word
        // can be split between two reads.
        for (int i = 0; i < 100 && got.find("tick") == std::string::npos; i++) {
            pollfd    p{ fd, POLLIN, 0 };
            if (poll(&p, 1, 100) > 0) {
                const ssize_t n = recv(fd, buf, sizeof(buf), 0);
                if (n <= 0) {
                    break;
                }
                got.append(buf, (size_t) n);
            }
        }
        EXPECT_NE(got.find("tick"), std::string::npos) << got;
        // Dropped while the command is still printing, which is the event under test.
        close(fd);
    }
    pid_t pid = 0;
    for (int i = 0; i < 100 && pid == 0; i++) {
        // The shell may not have written the file yet. A missing or empty file leaves pid at 0 and
        // the loop tries again, for about 5 seconds.
        std::ifstream(pid_file) >> pid;
        if (pid == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    // Must hold before kill() is used: a pid of 0 would address this test's own process group.
    ASSERT_GT(pid, 0);
    bool gone = false;
    for (int i = 0; i < 300 && !gone; i++) { // up to 30 s
        // Signal 0 sends nothing and only asks whether the process exists. An ended process still
        // counts until its parent has collected it, so this also waits for the server to do that.
        gone = kill(pid, 0) != 0;
        if (!gone) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    EXPECT_TRUE(gone) << "the command still runs after its client left";
}

// ---- start-up and access -------------------------------------------------------------------------

TEST(server_tools_setup, names_on_the_command_line) {
    const fs::path root = make_folder("setup");
    struct setup_case {
        std::vector<std::string> args;
        std::vector<std::string> listed; // empty: start-up fails with the message
        std::string              message;
        const char *             why;
    };
    const std::string available =
        "available tools: read_file, file_glob_search, grep_search, exec_shell_command, write_file, edit_file, get_datetime";
    // The expected lists follow the order of registration, whatever order the names were given in.
    // Three rows pin down the shell: neither "all" nor --agent brings it in, only its own name
    // does. The last row shows that a wrong name stops the start and that the message lists the
    // valid ones.
    const setup_case cases[] = {
        { { "--tools", "grep_search,read_file" }, { "read_file", "grep_search" }, "", "registration order, not the given one" },
        { { "--tools", "get_datetime,all" }, { "read_file", "file_glob_search", "grep_search", "write_file", "edit_file", "get_datetime" },
          "", "all with another name leaves the shell out" },
        { { "--agent" }, { "read_file", "file_glob_search", "grep_search", "write_file", "edit_file", "get_datetime" }, "",
          "the agent switch leaves the shell out" },
        { { "--tools", "exec_shell_command,all" },
          { "read_file", "file_glob_search", "grep_search", "exec_shell_command", "write_file", "edit_file", "get_datetime" },
          "", "the shell named beside all" },
        { { "--tools", "Read_File" }, {}, "tools setup failed: unknown tool \"Read_File\". " + available, "case matters" },
    };
    for (const setup_case & c : cases) {
        SCOPED_TRACE(c.why);
        server_process srv(server_args(c.args), root.string());
        // For these rows the server must end by itself with exit code 1 and the reason in its log.
        // There is nothing to ask over HTTP, so the rest of the loop is skipped.
        if (c.listed.empty()) {
            EXPECT_FALSE(srv.wait_listening());
            EXPECT_EQ(srv.wait_exit(), 1);
            EXPECT_NE(srv.log().find(c.message), std::string::npos) << srv.log();
            continue;
        }
        ASSERT_TRUE(srv.wait_listening()) << srv.log();
        httplib::Client cl  = server_test_client(srv.port);
        auto            res = cl.Get("/tools");
        ASSERT_TRUE(res);
        std::vector<std::string> names;
        for (const json & t : json::parse(res->body)) {
            names.push_back(t["tool"]);
        }
        // Compared as a whole, so an extra tool, a missing one and a wrong order all fail.
        EXPECT_EQ(names, c.listed);
    }
    fs::remove_all(root);
}

TEST(server_tools_setup, access_needs_the_key_and_loopback) {
    const fs::path root = make_folder("access");
    put(root, "a.txt", "a\n");
    struct access_case {
        std::vector<std::string> args;
        httplib::Headers         headers;
        int                      status;
        const char *             why;
    };
    // The key is accepted in either of two headers, Authorization with Bearer or X-Api-Key. 401
    // stands for a missing key, 403 for an address beyond loopback when no key is set at all.
    const access_case cases[] = {
        { { "--tools", "read_file", "--api-key", "k" }, {}, 401, "a key is set and none sent" },
        { { "--tools", "read_file", "--api-key", "k" }, { { "Authorization", "Bearer k" } }, 200, "the key sent" },
        // an IPv4 address in IPv6 form still listens on loopback only, but is not known as loopback
        { { "--tools", "read_file", "--host", "::ffff:127.0.0.1" }, {}, 403, "beyond loopback without a key" },
        { { "--tools", "read_file", "--host", "::ffff:127.0.0.1", "--api-key", "k" }, { { "X-Api-Key", "k" } }, 200,
          "beyond loopback with a key" },
    };
    for (const access_case & c : cases) {
        SCOPED_TRACE(c.why);
        // Each row needs its own server, since the host and the key are fixed at the start. It is
        // gone at the end of the loop body, before the folder is removed.
        server_process srv(server_args(c.args), root.string());
        ASSERT_TRUE(srv.wait_listening()) << srv.log();
        const call_result r = call(srv.port, "read_file", { { "path", "a.txt" } }, c.headers);
        // A server that gave no answer shows here as -1, not as a refusal.
        EXPECT_EQ(r.status, c.status) << r.text;
        if (c.status == 200) {
            EXPECT_EQ(answer(r), "a\n");
        }
        httplib::Client cl   = server_test_client(srv.port);
        // The listing follows the same rule as the calls, so the names of the tools are not given
        // to a client that may not use them.
        auto            list = cl.Get("/tools", c.headers);
        ASSERT_TRUE(list);
        EXPECT_EQ(list->status, c.status);
    }
    fs::remove_all(root);
}
