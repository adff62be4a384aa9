// The MCP client: its configuration text, and the real vomba-server against a small MCP server written
// for the tests (a script over stdio) whose tools are listed and called beside the built-in ones, with
// servers that hang, exit, refuse the handshake or cannot be started. Also the edit tool's text
// operations, which are pure functions.

#include "server-fixture.h"
#include "server-mcp.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <unistd.h>

using json   = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// Path of the test server script, taken from a macro. It is used in two ways: as the first
// argument of python3 in server_entry, and copied and executed as a program of its own in the test
// that deletes it later.
const std::string k_script = VOMBA_MCP_TEST_SERVER;

// The process id keeps runs at the same time apart, and remove_all clears what an earlier process
// with the same id left. The path is made canonical because the fs_env cases compare it, as text,
// with the directory the child reports; a symbolic link in the temporary path would make the two
// differ.
fs::path make_folder(const std::string & name) {
    const fs::path p = fs::path(testing::TempDir()) / ("mcp-" + name + "-" + std::to_string(getpid()));
    fs::remove_all(p);
    fs::create_directories(p);
    return fs::canonical(p);
}

// Builds one mcpServers entry; the mode is the script's only argument. Members of extra are
// assigned by key, so they add to the entry or replace "command" and "args" if they carry those
// names.
json server_entry(const std::string & mode, const json & extra = json::object()) {
    json e = { { "command", "python3" }, { "args", { k_script, mode } } };
    for (const auto & [k, v] : extra.items()) {
        e[k] = v;
    }
    return e;
}

// Port 0 lets the system pick a free port, so tests must use the port member of the started
// server_process and never a fixed number. The extra arguments go last.
std::vector<std::string> server_args(const std::vector<std::string> & extra) {
    std::vector<std::string> a = { "-m", server_test_model_files().chat, "--port", "0", "-t", "2", "-c", "512", "-np", "1" };
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
}

// Sends one tool call and returns the parsed body; the HTTP status is not looked at. A lost
// connection becomes an object no test expects, so it shows as a mismatch and does not dereference
// an empty result. A body that is not JSON gives a discarded value instead of an exception.
json call(int port, const std::string & tool, const json & params) {
    httplib::Client c   = server_test_client(port, 90);
    auto            res = c.Post("/tools", json{ { "tool", tool }, { "params", params } }.dump(), "application/json");
    if (!res) {
        return json{ { "no answer", true } };
    }
    return json::parse(res->body, nullptr, false);
}

// The search resumes one byte after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa". The log lines counted here do not overlap themselves.
size_t count_of(const std::string & text, const std::string & what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        n++;
    }
    return n;
}

} // namespace

// ---- configuration --------------------------------------------------------------------------------

TEST(server_mcp_config, parses_entries_and_refuses_wrong_types) {
    struct config_case {
        std::string  text;
        std::string  want; // names:command:args:env:cwd:timeout per server, or "throws"
        const char * why;
    };
    // An expected text has six fields divided by colons and a semicolon after each server, so
    // "b:y::::30000;" is server b with command y, no arguments, environment or directory, and the
    // default time-out. An empty text means that loading succeeds and yields no server, which is
    // different from "throws".
    const config_case cases[] = {
        { R"({"mcpServers":{"a":{"command":"x","args":["1","2"],"env":{"B":"2","A":"1"},"cwd":"/w","timeout_ms":2.9}}})",
          "a:x:1,2:A=1,B=2:/w:2;", "every member; env ordered by key; a fraction truncated" },
        { R"({"mcpServers":{"b":{"command":"y"},"a":{"command":"z"}}})", "b:y::::30000;a:z::::30000;",
          "entries in text order, default time-out" },
        { R"({"mcpServers":{"a":{"command":"x","args":"ignored","env":["ignored"]}}})", "a:x::::30000;",
          "args and env of other types are ignored" },
        { R"({"mcpServers":{"a":{"command":""},"b":{"args":["1"]}}})", "", "entries without a command are skipped" },
        { R"({"mcpServers":["a"]})", "", "mcpServers not an object" },
        { R"({"other":1})", "", "no mcpServers" },
        { R"({"mcpServers":{"":{"command":"x"}}})", ":x::::30000;", "an empty name is a name" },
        { R"({"mcpServers":{"a":{"command":"x","timeout_ms":1e12}}})", "a:x::::2147483647;", "a huge time-out is held" },
        { R"({"mcpServers":{"a":{"command":"x","args":[1]}}})", "throws", "an argument that is a number" },
        { R"({"mcpServers":{"a":{"command":"x","timeout_ms":"5"}}})", "throws", "a time-out written as text" },
        { R"({"mcpServers":{"a":{"command":5}}})", "throws", "a command that is a number" },
        { R"({"mcpServers":{"a":{"command":"x","env":{"A":1}}}})", "throws", "an environment value that is a number" },
        { R"({"mcpServers":{"a":"x"}})", "throws", "an entry that is not an object" },
        { R"({"mcpServers": // comment
             {}})", "throws", "comments are not JSON" },
        { "{", "throws", "cut short" },
    };
    for (const config_case & c : cases) {
        SCOPED_TRACE(c.why);
        // A fresh list for each case, because load_config_text adds to what the list already
        // holds.
        std::vector<server_mcp_server_config> into;
        try {
            server_mcp::load_config_text(into, c.text);
        } catch (const std::runtime_error & e) {
            // Reached only on an exception, so a case that wanted servers fails here. The opposite
            // mistake is caught below: a case that wants "throws" but loads normally builds a text
            // that cannot equal that word.
            EXPECT_EQ(c.want, "throws");
            // rfind with position 0 can match only at the start, which makes this a prefix test.
            // The parser's own detail after the prefix is left open.
            EXPECT_EQ(std::string(e.what()).rfind("failed to parse MCP config JSON: ", 0), 0u) << e.what();
            EXPECT_TRUE(into.empty());
            continue;
        }
        std::string got;
        for (const auto & s : into) {
            std::string env;
            // The env members come out sorted by key, A before B although the text gives B first,
            // while the arguments keep the order of the text.
            for (const auto & [k, v] : s.env) {
                env += (env.empty() ? "" : ",") + k + "=" + v;
            }
            std::string args;
            for (const auto & a : s.args) {
                args += (args.empty() ? "" : ",") + a;
            }
            got += s.name + ":" + s.command + ":" + args + ":" + env + ":" + s.cwd + ":" + std::to_string(s.timeout_ms) + ";";
        }
        EXPECT_EQ(got, c.want);
    }

    // a second source cannot take a name the first one has
    std::vector<server_mcp_server_config> into;
    // Both calls fill the same list. The first adds a with command "file"; the second brings a and
    // b, its a is dropped and b lands at index 1, which leaves two entries. The source loaded
    // first therefore wins.
    server_mcp::load_config_text(into, R"({"mcpServers":{"a":{"command":"file"}}})");
    server_mcp::load_config_text(into, R"({"mcpServers":{"a":{"command":"inline"},"b":{"command":"inline"}}})");
    ASSERT_EQ(into.size(), 2u);
    EXPECT_EQ(into[0].command, "file");
    EXPECT_EQ(into[1].name, "b");
}

// ---- the client against the test server ----------------------------------------------------------

TEST(server_mcp_client, lists_and_calls_tools_beside_the_builtin_ones) {
    const fs::path root = make_folder("client");
    // Each entry stands for one outcome of the warm-up. "read" runs the same tools as "fs", but
    // its name joined to the tool "file" gives read_file, the name of the built-in tool enabled
    // below. "hang" has a short time-out so that start-up does not wait the default 30 s for it.
    const json     config = {
        { "mcpServers",
          // "fs" must answer its handshake even on a loaded machine, where Python may take seconds to start
          { { "fs", server_entry("tools", { { "timeout_ms", 10000 }, { "env", { { "VOMBA_MCP_TEST", "from config" } } },
                                            { "cwd", root.string() } }) },
            { "hang", server_entry("hang", { { "timeout_ms", 1500 } }) },
            { "gone", server_entry("exit") },
            { "badinit", server_entry("badinit") },
            { "missing", { { "command", (root / "no-such-program").string() } } },
            { "read", server_entry("tools") } } },
    };
    // This has to come before the server is started, since a child process gets its environment
    // when it is created.
    setenv("VOMBA_MCP_INHERITED", "inherited", 1); // the server's environment, passed on to its MCP servers
    server_process srv(server_args({ "--tools", "read_file", "--mcp-servers-json", config.dump() }), root.string());
    ASSERT_TRUE(srv.wait_listening(120)) << srv.log();
    // The warm-up lines are expected in the log as soon as the server listens, so this also checks
    // that warm-up ends before requests are accepted.
    const std::string log = srv.log();

    // servers that could not be reached are logged and left out
    for (const char * line : { "MCP warmup: 'fs' discovered 8 tools", "MCP warmup: 'hang' discovered 0 tools",
                               "MCP warmup: 'gone' discovered 0 tools", "MCP 'missing': failed to spawn",
                               "MCP warmup: failed to spawn 'missing'", "initialize failed: not today",
                               "initialize failed: request timed out",
                               "MCP tool \"read_file\" from server \"read\" collides with an existing tool, skipping" }) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }

    httplib::Client c    = server_test_client(srv.port);
    auto            res  = c.Get("/tools");
    ASSERT_TRUE(res);
    const json      list = json::parse(res->body);
    std::vector<std::string> names;
    for (const json & t : list) {
        names.push_back(t["tool"]);
    }
    // Built-in tools come first, then the servers in the order of the configuration, each with its
    // tools in the order it lists them. That makes 1 + 8 + 7 = 16 names: the second server loses
    // its "file" tool to the collision.
    const std::vector<std::string> want = { "read_file", "fs_echo",    "fs_mixed",   "fs_fail",    "fs_sleep",
                                            "fs_env",    "fs_die",     "fs_huge",    "fs_file",    "read_echo",
                                            "read_mixed", "read_fail", "read_sleep", "read_env",   "read_die",
                                            "read_huge" };
    EXPECT_EQ(names, want);
    // An assertion and not an expectation, because the checks below index into the list.
    ASSERT_EQ(list.size(), want.size());
    // Objects of ordered_json are compared member by member in their order, so the order written
    // here is part of what is checked.
    EXPECT_EQ(list[1], (json{ { "display_name", "fs_echo" },
                              { "tool", "fs_echo" },
                              { "type", "mcp" },
                              { "permissions", { { "write", false } } },
                              { "definition",
                                { { "type", "function" },
                                  { "function",
                                    { { "name", "fs_echo" },
                                      { "description", "Echoes its text" },
                                      { "parameters", { { "type", "object" }, { "properties", { { "text", { { "type", "string" } } } } } } } } } } } }));
    EXPECT_EQ(list[2]["definition"]["function"]["parameters"], json::object()) << "no input schema";
    EXPECT_EQ(list[3]["definition"]["function"]["parameters"], json::object()) << "an input schema that is not an object";

    struct call_case {
        std::string  tool;
        json         params;
        json         want;
        const char * why;
    };
    // The order of the cases matters, as they all talk to the same "fs" entry one after the other.
    // Each echo after a time-out or an exit proves that the call before it did no lasting harm.
    // The sleep of 11 s is one second longer than the entry's time-out of 10000 ms, so its answer
    // becomes due while or after the next echo is handled.
    const call_case cases[] = {
        { "fs_echo", { { "text", "hi" } }, { { "plain_text_response", "hi" } }, "a text answer, after noise lines" },
        { "fs_mixed", json::object(), { { "plain_text_response", "one\ntwo" } }, "text items joined, the image skipped" },
        { "fs_fail", json::object(), { { "error", "MCP tool returned an error" } }, "an error without text" },
        { "fs_env", { { "name", "VOMBA_MCP_TEST" } }, { { "plain_text_response", "from config\n" + root.string() } },
          "the configured environment and directory" },
        { "fs_env", { { "name", "VOMBA_MCP_INHERITED" } }, { { "plain_text_response", "inherited\n" + root.string() } },
          "the rest of the environment is inherited" },
        { "fs_sleep", { { "seconds", 11 } }, { { "error", "request timed out" } }, "no answer within the time-out" },
        { "fs_echo", { { "text", "after" } }, { { "plain_text_response", "after" } }, "the late answer is dropped by its id" },
        { "fs_huge", json::object(), { { "plain_text_response", "after the huge line" } },
          "a line over 8 MiB is dropped, the next one read" },
        { "fs_die", json::object(), { { "error", "transport closed" } }, "the server exits during the call" },
        { "fs_echo", { { "text", "again" } }, { { "plain_text_response", "again" } }, "a new server after the exit" },
        { "fs_die", { { "linger", 0.3 } }, { { "error", "transport closed" } },
          "the server closes its output, then writes to stderr and exits" },
        { "fs_echo", { { "text", "once more" } }, { { "plain_text_response", "once more" } },
          "a new server after the second exit" },
    };
    for (const call_case & k : cases) {
        SCOPED_TRACE(std::string(k.why) + ": " + k.tool);
        EXPECT_EQ(call(srv.port, k.tool, k.params), k.want);
    }
    // The report of the death is waited for, because it may reach the log later than the answer to
    // the call.
    EXPECT_TRUE(srv.wait_log("MCP 'fs' is no longer alive"));
    const std::string after = srv.settled_log();
    // The limit is 8 * 1024 * 1024 bytes, and fs_huge is called once, so exactly one line may be
    // dropped.
    EXPECT_EQ(count_of(after, "MCP: dropping oversized line (> 8388608 bytes) from child pipe"), 1u);
    // a death is reported with the child's stderr read to its end, whichever pipe ended first
    for (const char * last_words : { "dying on request\n", "dying on request, output closed first\n" }) {
        // The script's start-up line must stand directly before its last words. This shows that
        // the reported text belongs to the one process that died and that nothing was cut between
        // the two lines.
        EXPECT_NE(after.find(std::string("last stderr: mcp test server up in mode tools\n") + last_words), std::string::npos)
            << last_words << "\n" << after;
    }
    // One report for each of the two fs_die calls. The lingering one closes its output before it
    // exits, and these two events must still count as a single death.
    EXPECT_EQ(count_of(after, "MCP 'fs' is no longer alive"), 2u) << after;
    fs::remove_all(root);
}

TEST(server_mcp_client, a_server_that_can_no_longer_start_is_unavailable) {
    const fs::path root = make_folder("vanish");
    const fs::path prog = root / "mcp-server";
    // A copy is used so that the test can delete the program without touching the script the other
    // tests need.
    fs::copy_file(k_script, prog);
    // The copy is itself the command here, with no python3 in front, so it must be executable.
    fs::permissions(prog, fs::perms::owner_all);
    const json config = { { "mcpServers", { { "v", { { "command", prog.string() }, { "args", { "tools" } } } } } } };
    const fs::path config_file = root / "mcp.json";
    // The stream is a temporary that is flushed and closed at the end of this statement, so the
    // file is complete before the server reads it.
    std::ofstream(config_file) << config.dump();

    server_process srv(server_args({ "--mcp-servers-config", config_file.string() }), root.string());
    ASSERT_TRUE(srv.wait_listening(120)) << srv.log();
    fs::remove(prog); // warm-up is done: the next start fails

    // The tool is still known from the warm-up, but the call needs a new process and cannot get
    // one. The parentheses around the json value keep its commas from being read as further macro
    // arguments.
    EXPECT_EQ(call(srv.port, "v_echo", { { "text", "x" } }), (json{ { "error", "MCP server unavailable: v" } }));
    EXPECT_EQ(call(srv.port, "v_echo", { { "text", "x" } }), (json{ { "error", "MCP server unavailable: v" } }));
    EXPECT_TRUE(srv.wait_log("MCP 'v': failed to start"));
    // The second call comes right after the first and gets the same error without another attempt,
    // so the failure is logged once.
    EXPECT_EQ(count_of(srv.settled_log(), "MCP 'v': failed to start"), 1u) << "the second call within 5 s tries no start";
    fs::remove_all(root);
}

TEST(server_mcp_client, start_up_fails_on_a_bad_configuration) {
    const fs::path root = make_folder("badconf");
    struct conf_case {
        std::vector<std::string> args;
        std::string              message;
        const char *             why;
    };
    // A parse error is matched up to the parser's detail, a missing file with its full path. The
    // file none.json is never created in the fresh folder.
    const conf_case cases[] = {
        { { "--mcp-servers-json", "{" }, "MCP starting failed: failed to parse MCP config JSON: ", "malformed inline JSON" },
        { { "--mcp-servers-config", (root / "none.json").string() },
          "MCP starting failed: failed to open MCP config file: " + (root / "none.json").string(), "no such file" },
        { { "--mcp-servers-json", R"({"mcpServers":{"a":{"command":"x","args":[1]}}})" },
          "MCP starting failed: failed to parse MCP config JSON: ", "an argument of the wrong type" },
    };
    for (const conf_case & c : cases) {
        SCOPED_TRACE(c.why);
        // Each case needs a process of its own, as the configuration is read at start-up. The
        // process must end by itself with status 1 without ever listening.
        server_process srv(server_args(c.args), root.string());
        EXPECT_FALSE(srv.wait_listening());
        EXPECT_EQ(srv.wait_exit(), 1);
        EXPECT_NE(srv.log().find(c.message), std::string::npos) << srv.log();
    }

    // a configuration without servers leaves the tools off
    server_process none(server_args({ "--mcp-servers-json", R"({"mcpServers":{}})" }), root.string());
    ASSERT_TRUE(none.wait_listening()) << none.log();
    EXPECT_NE(none.log().find("MCP config: no servers found in JSON"), std::string::npos);
    httplib::Client c   = server_test_client(none.port);
    auto            res = c.Get("/tools");
    ASSERT_TRUE(res);
    // An empty server list is no error: the server runs, but the tools route refuses with 403,
    // just as if no tools had been asked for.
    EXPECT_EQ(res->status, 403);
    fs::remove_all(root);
}

// ---- edit text operations ---------------------------------------------------------------------------

TEST(server_tools_edit, normalization_lines_and_replacements) {
    struct norm_case {
        std::string  in;
        std::string  want;
        const char * why;
    };
    // Literals are split after some escapes because a hex escape takes every hex digit that
    // follows: without the split, the b after \x99 would become part of the escape. The no-break
    // space case shows that blanks are trimmed before special characters are mapped, or the new
    // space would go as well.
    const norm_case norms[] = {
        { "  abc \t\r", "  abc", "trailing blanks and CR, leading ones kept" },
        { "a\xC2\xA0", "a ", "a trailing no-break space stays as a space" },
        { "a  \r\nb\n", "a\nb\n", "CR before LF" },
        { "a\xE2\x80\x99" "b\xE2\x80\x94" "c\xE3\x80\x80" "d", "a'b-c d", "quote, dash, ideographic space" },
        { "\xE2\x80\x9Cq\xE2\x80\x9F \xE2\x88\x92 \xE2\x80\x8A\xE2\x81\x9F\xE2\x80\xAF|", "\"q\" -    |", "the rest of the table" },
        { "\xE2\x80\x80\xE2\x80\x81\xE2\x80\x8B", "\xE2\x80\x80\xE2\x80\x81\xE2\x80\x8B", "en quad, em quad, zero width stay" },
        { "", "", "empty" },
    };
    for (const norm_case & c : norms) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(tools_edit::normalize_for_fuzzy_match(c.in), c.want);
    }

    struct split_case {
        std::string              in;
        std::vector<std::string> want;
        const char *             why;
    };
    // In each case the pieces joined together give the input again, so no line ending is lost.
    const split_case splits[] = {
        { "a\nb", { "a\n", "b" }, "last line without LF" },
        { "a\n", { "a\n" }, "no empty last line" },
        { "\n\n", { "\n", "\n" }, "two empty lines" },
        { "", {}, "empty" },
    };
    for (const split_case & c : splits) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(tools_edit::split_lines_with_endings(c.in), c.want);
    }
    const auto spans = tools_edit::get_line_spans("ab\nc");
    ASSERT_EQ(spans.size(), 2u);
    // Spans are byte offsets with an exclusive end and include the line feed: "ab\n" takes 0 to 3,
    // so "c" runs from 3 to 4.
    EXPECT_EQ(spans[1].start, 3u);
    EXPECT_EQ(spans[1].end, 4u);

    // The second and third members are the start and the length, and the last argument is the
    // offset at which the text begins. 100 - 100 = 0 replaces "hello" and 106 - 100 = 6 replaces
    // "world". Starts refer to the text before any change, so the shorter "X" does not shift the
    // second edit.
    const std::vector<tools_edit::matched_edit> two = { { 0, 100, 5, "X" }, { 1, 106, 5, "Y" } };
    EXPECT_EQ(tools_edit::apply_replacements("hello world", two, 100), "X Y");
    // Start 3 plus length 9 reaches 12 in a text of 5 bytes; the edit is refused and not cut to
    // fit.
    EXPECT_THROW(tools_edit::apply_replacements("short", { { 0, 3, 9, "" } }, 0), std::out_of_range);

    struct keep_case {
        std::string                           raw;
        std::vector<tools_edit::matched_edit> edits;
        std::string                           want;
        const char *                          why;
    };
    const std::string raw = "a\xE2\x80\x99" "b  \r\nword\xE2\x80\x94word\r\nthird\r\n";
    // Offsets count in the normalized text "a'b\nword-word\nthird\n", not in raw: the quote is one
    // byte at 1, the second line starts at 4 and "third" at 14. Start 2 with length 7 covers
    // "b\nword-", so it joins the first two lines. Lines no edit touches come from raw, with their
    // CR and dash.
    const keep_case keeps[] = {
        { raw, { { 0, 0, 3, "Z" } }, "Z\nword\xE2\x80\x94word\r\nthird\r\n", "only the touched line is normalized" },
        { raw, { { 0, 0, 1, "1" }, { 1, 2, 1, "2" } }, "1'2\nword\xE2\x80\x94word\r\nthird\r\n", "two edits, one group" },
        { raw, { { 0, 0, 1, "1" }, { 1, 14, 5, "T" } }, "1'b\nword\xE2\x80\x94word\r\nT\n", "separate groups keep the line between" },
        { raw, { { 0, 2, 7, "-" } }, "a'-word\nthird\r\n", "an edit over two lines" },
        { "a\n  ", { { 0, 0, 1, "b" } }, "b\n  ", "a last line of blanks is copied" },
    };
    for (const keep_case & c : keeps) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(tools_edit::apply_replacements_preserving_unchanged_lines(c.raw, tools_edit::normalize_for_fuzzy_match(c.raw),
                                                                            c.edits),
                  c.want);
    }
    // The blanks normalize to an empty text, which has no line the edit could belong to, so even
    // an edit of length zero at 0 is refused.
    EXPECT_THROW(tools_edit::apply_replacements_preserving_unchanged_lines("  ", "", { { 0, 0, 0, "x" } }),
                 std::invalid_argument);
}
