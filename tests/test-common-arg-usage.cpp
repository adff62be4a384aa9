// The usage text, the bash completion script and the device list.

#include "arg.h"
#include "common.h"

#include "common-arg-test-util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Flushing before the capture ends moves text still held in the C buffer into the result;
// otherwise it could be missing here and appear later. Googletest allows one stdout capture at a
// time, so fn must not start its own.
template <typename F> std::string captured_stdout(F && fn) {
    testing::internal::CaptureStdout();
    fn();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// Headings in order and the number of option blocks under each: a block starts with a spelling at the
// start of a line.
std::vector<std::pair<std::string, int>> usage_groups(const std::string & text) {
    std::vector<std::pair<std::string, int>> groups;
    std::istringstream in(text);
    std::string        line;
    while (std::getline(in, line)) {
        // Headings also begin with a dash, so they have to be tested first, or each would count as
        // an option of the group before it.
        if (line.rfind("----- ", 0) == 0) {
            groups.emplace_back(line, 0);
        } else if (!line.empty() && line[0] == '-' && !groups.empty()) {
            // Indented help text and empty lines are passed over. A heading followed by "-a", an
            // indented line and "-b" gives a count of 2. Options before the first heading have no
            // group and are ignored.
            groups.back().second++;
        }
    }
    return groups;
}

// A whole parse for the server, without capturing anything: for runs that end the process.
void parse_raw(std::vector<std::string> args) {
    // The program name takes the place of argv[0]. It must go in before the pointers are
    // collected, because inserting moves the strings and would leave those pointers stale.
    args.insert(args.begin(), "vomba-server");
    std::vector<char *> argv;
    for (auto & a : args) {
        argv.push_back(a.data());
    }
    common_params p;
    // The result is dropped because callers expect the process to end inside this call. If it
    // returns, the surrounding death test fails.
    common_params_parse((int) argv.size(), argv.data(), p, VOMBA_EXAMPLE_SERVER);
}

} // namespace

TEST(common_arg_usage, server_groups) {
    common_params         params;
    common_params_context ctx = common_params_parser_init(params, VOMBA_EXAMPLE_SERVER);
    ASSERT_EQ(ctx.options.size(), vomba_supports_rpc() ? 251u : 250u);
    const std::string text = captured_stdout([&] { common_params_print_usage(ctx); });
    const auto groups = usage_groups(text);
    // Comparing vectors checks the order of the groups as well as their counts.
    const std::vector<std::pair<std::string, int>> want = {
        { "----- common params -----", 83 },
        { "----- sampling params -----", 34 },
        { "----- speculative params -----", 41 },
        { "----- example-specific params -----", 92 },
    };
    EXPECT_EQ(groups, want);
    EXPECT_EQ(text.rfind("----- common params -----\n\n", 0), 0u) << "no lead before the first heading";
    // Three line breaks in a row: one ends the last option's text, the other two make the empty
    // lines.
    EXPECT_NE(text.find("\n\n\n----- sampling params -----\n\n"), std::string::npos) << "two empty lines before";
}

// Both options are in the sampling group, which comes second in the full listing. Here it is the
// first one printed, so it must start without the empty lines.
TEST(common_arg_usage, single_group_has_no_lead) {
    common_params         params;
    common_params_context ctx(params);
    ctx.example = VOMBA_EXAMPLE_SERVER;
    ctx.options.push_back(common_arg({ "--a" }, "first", [](common_params &) {}).set_sampling());
    ctx.options.push_back(common_arg({ "--b" }, "second", [](common_params &) {}).set_sampling());
    const std::string text = captured_stdout([&] { common_params_print_usage(ctx); });
    // An exact match also rules out headings for groups without options and any separator between
    // the two blocks.
    EXPECT_EQ(text, "----- sampling params -----\n\n" + ctx.options[0].to_string() + ctx.options[1].to_string());
}

// The death tests re-run the program for the child instead of a bare fork: the logger's worker (and the
// BLAS pool) are alive here, and a child forked while the worker holds the logger's mutex waits on it for ever
// when the help text flushes the log.
TEST(common_arg_usage, help_exits_after_the_command_line) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // This runs inside the test program, so it must return. It shows that -h does not exit on the
    // spot: the rest of the line is parsed first, and the error wins.
    const parse_result bad = parse({ "-h", "--bogus" });
    EXPECT_FALSE(bad.ok) << "a bad option is reported instead of the help";
    EXPECT_EQ(bad.err, "error: invalid argument: --bogus\n");
    // The empty pattern matches any stderr output, so only the exit code is tested.
    EXPECT_EXIT(parse_raw({ "-h" }), testing::ExitedWithCode(0), "");
}

TEST(common_arg_usage, unsupported_chat_template_ends_the_process) {
    // Googletest restores its flags after each test, so every death test has to choose the style
    // itself.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The expected text is a regular expression, which is why the braces of the template are
    // escaped in it.
    EXPECT_EXIT(parse_raw({ "--no-jinja", "--chat-template", "{{ nothing known }}" }), testing::ExitedWithCode(1),
                "error: the supplied chat template is not supported: \\{\\{ nothing known \\}\\}\n"
                "note: vombakit was started without --jinja, we only support commonly used templates");
    // Without --no-jinja the template is still checked: an if tag with no condition is malformed
    // and ends the process too.
    EXPECT_EXIT(parse_raw({ "--chat-template", "{% if %}" }), testing::ExitedWithCode(1),
                "error: the supplied chat template is not supported: ");
    const parse_result ok = parse({ "--chat-template", "chatml" });
    EXPECT_TRUE(ok.ok) << ok.err;
}

TEST(common_arg_usage, completion_script) {
    common_params         params;
    common_params_context ctx = common_params_parser_init(params, VOMBA_EXAMPLE_SERVER);
    const std::string script = captured_stdout([&] { common_params_print_completion(ctx); });
    const size_t opts_at = script.find("    opts=\"");
    ASSERT_NE(opts_at, std::string::npos);
    // The search is limited to this one line, since the same spellings could occur elsewhere in
    // the script.
    const std::string opts = script.substr(opts_at, script.find('\n', opts_at) - opts_at);
    // The spaces on both sides make this match a whole word and not part of a longer option.
    EXPECT_NE(opts.find(" --mmap "), std::string::npos);
    EXPECT_EQ(opts.find("--no-mmap"), std::string::npos) << "negative spellings are not listed";
    EXPECT_EQ(opts.find(" -p "), std::string::npos) << "options the server does not offer are not listed";
    // In compgen the exclamation mark inverts the filter, so names that do not end in .vorf are
    // removed. Directories are added separately so that the user can still descend into them.
    EXPECT_NE(script.find("        --model|-m)\n            COMPREPLY=( $(compgen -f -X '!*.vorf' -- \"$cur\") "
                          "$(compgen -d -- \"$cur\") )\n"),
              std::string::npos);
    EXPECT_NE(script.find("\ncomplete -F _vomba_completions vomba-server\n"), std::string::npos);

    const std::string path = (std::filesystem::temp_directory_path() / "vomba-completion.bash").string();
    std::ofstream(path) << script;
    // With -n bash reads the script and checks its syntax without running it. The test needs bash
    // on the path, as a failed start also gives a nonzero result.
    EXPECT_EQ(std::system(("bash -n " + path).c_str()), 0) << "the script is valid bash";
}

TEST(common_arg_usage, device_list) {
    const std::string text = captured_stdout([] { common_print_available_devices(); });
    ASSERT_EQ(text.rfind("Available devices:\n", 0), 0u) << text;
    size_t n_other = 0;
    for (size_t i = 0; i < zarn_backend_dev_count(); ++i) {
        // The comparison adds 1 for each device that is not a CPU, because CPU devices are left
        // out of the printed list.
        n_other += zarn_backend_dev_type(zarn_backend_dev_get(i)) != ZARN_BACKEND_DEVICE_TYPE_CPU;
    }
    if (n_other == 0) {
        EXPECT_EQ(text, "Available devices:\n  (none)\n");
    } else {
        // One line for the title and one for each device, so two devices give three line breaks.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), (long) n_other + 1) << text;
        EXPECT_NE(text.find(" MiB free)\n"), std::string::npos) << text;
    }
}
