// The server's own options: keys, templates, reasoning, tools, directories and limits.

#include "arg.h"
#include "common.h"

#include "common-arg-test-util.h"
#include "common-test-util.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// The path depends only on the name, so a later run reuses the same files. Tests that need
// different content must pass different names, as "keys" and "keys2" do below.
std::string temp_path(const std::string & name) {
    return (std::filesystem::temp_directory_path() / ("vomba-arg-server-" + name)).string();
}

// Binary mode keeps the bytes as given, which the key file needs because it mixes LF and CRLF
// endings. The stream is a temporary, so it is flushed and closed at the end of that statement,
// before the path reaches a caller that has it parsed.
std::string write_temp(const std::string & name, const std::string & content) {
    const std::string path = temp_path(name);
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

using kwargs = std::map<std::string, std::string>;

} // namespace

TEST(common_arg_server, api_keys) {
    // Five lines for the file reader: a plain key, a comment, an empty line, a key ending in CRLF
    // and an indented key with no line break after it. Just three of them may come out as keys.
    const std::string keys = write_temp("keys", "key1\n# a comment\n\nkey2\r\n  key3");
    const std::vector<option_case> cases = {
        { { "--api-key", "a,,b" }, true, "", [](const common_params & p) {
              // Splitting "a,,b" at the commas gives "a", "" and "b", and the middle field is
              // dropped. The --tools option differs: it keeps an empty field.
              EXPECT_EQ(p.api_keys, (std::vector<std::string>{ "a", "b" }));
          }, "empty fields between commas are skipped" },
        { { "--api-key", "a", "--api-key", "b" }, true, "", [](const common_params & p) {
              EXPECT_EQ(p.api_keys, (std::vector<std::string>{ "a", "b" }));
          }, "command-line keys accumulate" },
        { { "--api-key-file", keys }, true, "", [](const common_params & p) {
              EXPECT_EQ(p.api_keys, (std::vector<std::string>{ "key1", "key2", "key3" }));
          }, "comment and blank skipped, CRLF and blanks trimmed, last line without a line break taken" },
        { { "--api-key", "x", "--api-key-file", keys }, true, "", [](const common_params & p) {
              // The order follows the command line, so "x" comes before the keys read from the
              // file.
              EXPECT_EQ(p.api_keys, (std::vector<std::string>{ "x", "key1", "key2", "key3" }));
          }, "both options append" },
        { { "--api-key-file", "/nonexistent/keys" }, false, "error: failed to open file '/nonexistent/keys'", nullptr,
          "missing key file" },
    };
    run_option_cases(cases);
}

// The first --api-key on the command line discards what the variable supplied, and further uses
// append to it. Each case has its own block, so one environment guard is destroyed before the next
// sets the same variable.
TEST(common_arg_server, command_line_key_replaces_the_variables_key) {
    {
        common_test_env g("VOMBA_API_KEY", "a");
        const parse_result r = parse({ "--api-key", "b" });
        ASSERT_TRUE(r.ok) << r.err;
        EXPECT_EQ(r.params.api_keys, (std::vector<std::string>{ "b" }));
    }
    {
        // Two keys in the variable and two on the command line tell replacing from appending: "b"
        // removes both "a" and "c", then "d" joins "b". Clearing on each use would leave only "d".
        common_test_env g("VOMBA_API_KEY", "a,c");
        const parse_result r = parse({ "--api-key", "b", "--api-key", "d" });
        ASSERT_TRUE(r.ok) << r.err;
        EXPECT_EQ(r.params.api_keys, (std::vector<std::string>{ "b", "d" })) << "the second use keeps the first";
    }
    {
        common_test_env g("VOMBA_API_KEY", "a");
        const std::string keys = write_temp("keys2", "f\n");
        const parse_result r = parse({ "--api-key-file", keys });
        ASSERT_TRUE(r.ok) << r.err;
        // Only --api-key replaces the variable's keys. The file option appends, so "a" stays in
        // front of "f".
        EXPECT_EQ(r.params.api_keys, (std::vector<std::string>{ "a", "f" })) << "another option keeps the variable's key";
    }
    {
        common_test_env g("VOMBA_API_KEY", "a");
        const parse_result r = parse({});
        EXPECT_EQ(r.params.api_keys, (std::vector<std::string>{ "a" }));
    }
}

TEST(common_arg_server, directories) {
    const std::string dir = temp_path("dir");
    // An existing directory is not an error for this call, so one left by an earlier run does no
    // harm.
    std::filesystem::create_directories(dir);
    // This path exists, so its rejection has to come from it not being a directory rather than
    // from it being missing.
    const std::string file = write_temp("not-dir", "x");
    const std::vector<option_case> cases = {
        { { "--slot-save-path", "/nonexistent" }, false, "not a directory: /nonexistent", nullptr, "missing" },
        { { "--media-path", file }, false, "not a directory: ", nullptr, "a plain file" },
        { { "--media-path", "" }, false, "not a directory: ", nullptr, "empty" },
        { { "--slot-save-path", dir }, true, "", [dir](const common_params & p) {
              // The directory name is passed without a trailing slash and must come back with one.
              // The lambda captures its own copy of the name, so the checks in this table carry
              // state.
              EXPECT_EQ(p.slot_save_path, dir + "/");
          }, "a slash appended" },
        { { "--media-path", dir + "/" }, true, "", [dir](const common_params & p) {
              // Here the slash is already present, and the exact comparison would fail if a second
              // one were added.
              EXPECT_EQ(p.media_path, dir + "/");
          }, "a trailing slash kept" },
    };
    run_option_cases(cases);
}

// The template arguments are a map from name to JSON text, and the reasoning switches write into
// the same map. A value is therefore the text true or false, not a C++ bool.
TEST(common_arg_server, template_arguments_and_reasoning) {
    const std::vector<option_case> cases = {
        { { "--chat-template-kwargs", "{\"a\":1,\"b\":\"x\"}" }, true, "", [](const common_params & p) {
              // The number 1 is stored as the single character 1, while the string x keeps its
              // JSON quotes and is three characters long.
              EXPECT_EQ(p.chat_template_kwargs, (kwargs{ { "a", "1" }, { "b", "\"x\"" } }));
          }, "members as compact JSON" },
        { { "--chat-template-kwargs", "[true]" }, true, "", [](const common_params & p) {
              EXPECT_EQ(p.chat_template_kwargs, (kwargs{ { "0", "true" } }));
          }, "array elements keyed by index" },
        { { "--chat-template-kwargs", "5" }, true, "", [](const common_params & p) {
              EXPECT_EQ(p.chat_template_kwargs, (kwargs{ { "", "5" } }));
          }, "a scalar under the empty key" },
        { { "--chat-template-kwargs", "null" }, true, "", [](const common_params & p) {
              // Null differs from the scalar 5 above: it adds no entry, not even one under the
              // empty key.
              EXPECT_TRUE(p.chat_template_kwargs.empty());
          }, "null stores nothing" },
        { { "--chat-template-kwargs", "{\"a\":" }, false, "parse error", nullptr, "malformed JSON" },
        { { "--reasoning", "on", "--reasoning", "auto" }, true, "", [](const common_params & p) {
              EXPECT_EQ(p.reasoning, -1);
              // The first option sets enable_thinking to true. The second puts the reasoning field
              // back to -1 but leaves the map alone, so the earlier entry survives.
              EXPECT_EQ(p.chat_template_kwargs.at("enable_thinking"), "true");
          }, "auto keeps an earlier enable_thinking" },
        { { "-rea", "off" }, true, "", [](const common_params & p) {
              EXPECT_EQ(p.reasoning, 0);
              // at() throws when the key is absent, so a missing entry fails the test as well as a
              // wrong value.
              EXPECT_EQ(p.chat_template_kwargs.at("enable_thinking"), "false");
          }, "off" },
        { { "--reasoning", "ON" }, false, "error: unknown value for --reasoning: 'ON'", nullptr, "case-sensitive" },
        { { "--no-reasoning-preserve" }, true, "", [](const common_params & p) {
              // Comparing the whole map also shows that this switch does not add enable_thinking.
              EXPECT_EQ(p.chat_template_kwargs, (kwargs{ { "preserve_reasoning", "false" } }));
          }, "negative stores false" },
        { { "--reasoning-format", "deepseek-legacy" }, true, "", [](const common_params & p) {
              EXPECT_EQ(p.reasoning_format, 2);
          }, "format word" },
        { { "--reasoning-format", "Auto" }, false, "Unknown reasoning format: Auto", nullptr, "format words are exact" },
        { { "--reasoning-budget", "-1" }, true, "", [](const common_params & p) {
              // The lowest accepted budget; the next row shows that -2 is refused.
              EXPECT_EQ(p.sampling.reasoning_budget_tokens, -1);
          }, "unrestricted budget" },
        { { "--reasoning-budget", "-2" }, false, "invalid value", nullptr, "budget below -1" },
        { { "--chat-template-file", "/nonexistent/t.jinja" }, false,
          "error: failed to open file '/nonexistent/t.jinja'", nullptr, "missing template file" },
    };
    run_option_cases(cases);
}

// Several of these options write the same fields, so the order of the arguments within a row is
// part of what it tests.
TEST(common_arg_server, tools_limits_and_shared_fields) {
    const std::vector<option_case> cases = {
        { { "--tools", "" }, true, "", [](const common_params & p) {
              // Splitting an empty string yields one empty field, and that is enough to count as a
              // use of the option: the CORS origins change to localhost too.
              EXPECT_EQ(p.tools, (std::vector<std::string>{ "" }));
              EXPECT_EQ(p.cors_origins, "localhost") << "tools narrow the CORS origins";
          }, "empty tool list still has one field" },
        { { "--tools", "a,b", "--no-agent" }, true, "", [](const common_params & p) {
              // The list first becomes "a" and "b", then --no-agent, coming later, clears it.
              EXPECT_TRUE(p.tools.empty());
              EXPECT_FALSE(p.cors_proxy_enabled);
          }, "no-agent empties the tools" },
        { { "--agent", "--tools", "read_file" }, true, "", [](const common_params & p) {
              // Only the list is replaced. The proxy that --agent switched on stays on.
              EXPECT_EQ(p.tools, (std::vector<std::string>{ "read_file" }));
              EXPECT_TRUE(p.cors_proxy_enabled);
          }, "later tools replace the agent's" },
        { { "--ui-mcp-proxy" }, true, "", [](const common_params & p) {
              EXPECT_TRUE(p.cors_proxy_enabled);
              EXPECT_EQ(p.cors_origins, "*") << "the proxy alone keeps the origins";
          }, "proxy" },
        { { "--pooling", "mean", "--rerank" }, true, "", [](const common_params & p) {
              // --rerank overwrites the pooling chosen just before it and also turns embedding on,
              // so one option changes two fields.
              EXPECT_EQ(p.pooling, 4);
              EXPECT_TRUE(p.embedding);
          }, "rerank after pooling" },
        { { "--sleep-idle-seconds", "-1" }, true, "", [](const common_params & p) {
              // Accepted values are -1 and those from 1 upwards; the next two rows test the gap at
              // 0 and the first value below the range.
              EXPECT_EQ(p.sleep_idle_seconds, -1);
          }, "never sleep" },
        { { "--sleep-idle-seconds", "0" }, false, "invalid value: cannot be 0 or less than -1", nullptr, "zero" },
        { { "--sleep-idle-seconds", "-2" }, false, "invalid value: cannot be 0 or less than -1", nullptr, "below -1" },
        { { "--timeout", "10" }, true, "", [](const common_params & p) {
              EXPECT_EQ(p.timeout_read, 10);
              EXPECT_EQ(p.timeout_write, 10);
          }, "both time-outs" },
        { { "--host", "127.0.0.1" }, true, "", [](const common_params & p) {
              // The flag records that the option was used and does not depend on the value. The
              // row after this one shows that it starts out false.
              EXPECT_TRUE(p.hostname_set) << "given, even as the default value";
          }, "host given" },
        { {}, true, "", [](const common_params & p) { EXPECT_FALSE(p.hostname_set); }, "host not given" },
        { { "--max-body-size", "1000" }, true, "", [](const common_params & p) {
              EXPECT_EQ(p.max_body_size, 1000);
          }, "body limit" },
        { { "--max-body-size", "0" }, false, "invalid value: must be at least 1", nullptr, "no body at all is no limit" },
        { { "-sps", "0.5x" }, false, "invalid number '0.5x'", nullptr, "a number followed by letters" },
        { { "-sps", "x" }, false, "invalid number 'x'", nullptr, "no number" },
        { { "--no-slots", "--no-cache-prompt", "--no-ui", "--no-models-autoload", "--no-jinja", "--metrics" }, true,
          "", [](const common_params & p) {
              // All six switches go through one parse, so this also shows that none of them undoes
              // another.
              EXPECT_FALSE(p.endpoint_slots);
              EXPECT_FALSE(p.cache_prompt);
              EXPECT_FALSE(p.ui);
              EXPECT_FALSE(p.models_autoload);
              EXPECT_FALSE(p.jinja);
              EXPECT_TRUE(p.endpoint_metrics);
          }, "negative switches" },
        { { "--simple-io" }, false, "error: invalid argument: --simple-io", nullptr, "terminal tools only" },
    };
    run_option_cases(cases);
}
