/*
 * Checks how presets, named sets of command line options, are read from INI text, a model
 * directory or an argument vector, and then layered, edited and written back out. The tests share
 * one context for the server example, built on first use, so none may change it. Many results go
 * through describe, which flattens a map of presets into one line, letting a table row hold its
 * whole expectation as a string. That line follows the order of the map and of each preset's
 * options, so a change of order fails too.
 */
#include "preset.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

// "name: key=value key=value; name2: ..." with options by their environment names, for compact rows.
std::string describe(const std::map<std::string, common_preset> & presets) {
    std::string out;
    for (const auto & [name, p] : presets) {
        out += (out.empty() ? "" : "; ") + name + ":";
        for (const auto & [opt, v] : p.options) {
            // Options without an environment name fall back to their first spelling, so they still
            // show up in the text.
            out += std::string(" ") + (opt.env ? opt.env : opt.args[0]) + "=" + v;
        }
    }
    return out;
}

const common_preset_context & server_ctx() {
    static common_preset_context ctx(VOMBA_EXAMPLE_SERVER);
    return ctx;
}

std::string temp_dir(const std::string & tag) {
    // The process id keeps test processes that run side by side apart, and the tag separates
    // folders within one process. Clearing first matters, since a leftover folder under the same
    // name would add models to the scan.
    const std::string d = testing::TempDir() + "preset-" + tag + "-" + std::to_string(getpid());
    std::filesystem::remove_all(d);
    std::filesystem::create_directories(d);
    return d;
}

void touch(const std::string & path) {
    // An ofstream creates the file but not its folders, so these come first. One byte of content
    // is enough, as the test compares paths alone.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << "x";
}

} // namespace

TEST(common_preset, reads_ini_text) {
    struct ini_case { std::string text; std::string presets; std::string global; const char * why; };
    const ini_case cases[] = {
        { "", "", "", "empty file" },
        { "; note\n# other\n\n   \n", "", "", "comments and blank lines only" },
        { "c = 4096\n", "default: VOMBA_ARG_CTX_SIZE=4096", "", "keys before any header form 'default'" },
        { "[a]\nc = 8\n", "a: VOMBA_ARG_CTX_SIZE=8", "", "one section" },
        { "[ name ]\nc = 8\n", "name : VOMBA_ARG_CTX_SIZE=8", "", "trailing blank of a section name stays" },
        { "[a]\nctx-size = 8192 ; comment\n", "a: VOMBA_ARG_CTX_SIZE=8192", "", "comment after a value" },
        { "[a]\nalias = x y # z\n", "a: VOMBA_ARG_ALIAS=x y", "", "inner blanks kept, '#' ends the value" },
        { "[a]\nalias =\n", "a: VOMBA_ARG_ALIAS=", "", "empty value" },
        { "[a]\r\nc = 1\r\n[b]\rc = 2\r", "a: VOMBA_ARG_CTX_SIZE=1; b: VOMBA_ARG_CTX_SIZE=2", "", "all line ends" },
        { "[a]\nc = 1\n[a]\nn = 5\n", "a: VOMBA_ARG_N_PREDICT=5", "", "a repeated header starts afresh" },
        { "[a]\nno-mmap = true\n", "a: VOMBA_ARG_MMAP=false", "", "negative spelling inverts a true word" },
        { "[a]\nno-mmap = 0\n", "a: VOMBA_ARG_MMAP=true", "", "negative spelling inverts anything else" },
        { "[a]\nversion = 1\nc = 2\n", "a: VOMBA_ARG_CTX_SIZE=2", "", "'version' is ignored" },
        { "[*]\nc = 2\n[a]\nn = 1\n", "a: VOMBA_ARG_N_PREDICT=1", "*: VOMBA_ARG_CTX_SIZE=2", "global section" },
        { "[org/model:q4_k_m]\nc = 1\n[org/model:UD-q4_k_xl]\nc = 2\n[org/model:]\nc = 3\n",
          "org/model:: VOMBA_ARG_CTX_SIZE=3; org/model:Q4_K_M: VOMBA_ARG_CTX_SIZE=1; "
          "org/model:Q4_K_XL: VOMBA_ARG_CTX_SIZE=2",
          "", "tags normalised to upper case" },
        { "[a]\nload-on-startup = true\nstop-timeout = 5\n",
          "a: __PRESET_LOAD_ON_STARTUP=true __PRESET_STOP_TIMEOUT=5", "", "preset-only options" },
    };
    for (const ini_case & c : cases) {
        SCOPED_TRACE(c.why);
        common_preset global;
        const auto    presets = server_ctx().parse_ini(c.text, "p.ini", global);
        EXPECT_EQ(describe(presets), c.presets);
        // An untouched global would still print as "*:" and not as an empty string. Rows that
        // expect no global therefore compare an empty map and don't look at it.
        EXPECT_EQ(describe(c.global.empty() ? std::map<std::string, common_preset>{}
                                            : std::map<std::string, common_preset>{ { "*", global } }),
                  c.global);
    }
}

TEST(common_preset, refuses_bad_files) {
    struct bad_case { std::string text; std::string message; const char * why; };
    const bad_case cases[] = {
        { "  ctx-size = 8\n", "failed to parse server config file: p.ini", "an indented key" },
        { "[a\nc = 1\n", "failed to parse server config file: p.ini", "an unclosed header" },
        { "[a]\nc 8\n", "failed to parse server config file: p.ini", "a key without '='" },
        { "[a]\nno-such-option = 1\n", "option 'no-such-option' not recognized in preset 'a'", "unknown key" },
        { "[a]\nctx-size = lots\n", "option 'ctx-size' in preset 'a' of p.ini: invalid integer value 'lots'",
          "a value the command line refuses" },
        { "[a]\nsleep-idle-seconds = 0\n",
          "option 'sleep-idle-seconds' in preset 'a' of p.ini: invalid value: cannot be 0 or less than -1",
          "a value its option's own check refuses" },
    };
    for (const bad_case & c : cases) {
        SCOPED_TRACE(c.why);
        common_preset global;
        try {
            server_ctx().parse_ini(c.text, "p.ini", global);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error & e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    common_preset global;
    EXPECT_THROW(server_ctx().load_from_ini("/nonexistent/p.ini", global), std::runtime_error);
}

TEST(common_preset, renders_command_lines_and_ini) {
    common_preset global;
    const auto presets = server_ctx().parse_ini(
        "[m]\nmodel = /x/m.vorf\nmmap = false\njinja = false\nverbose = false\nc = 64\nstop-timeout = 3\n",
        "p.ini", global);
    const common_preset & p = presets.at("m");
    const std::vector<std::string> expect_args = { "/bin/srv", "--no-jinja", "--no-mmap", "--ctx-size", "64",
                                                   "--model", "/x/m.vorf" };
    EXPECT_EQ(p.to_args("/bin/srv"), expect_args)
        << "last spellings, false words take the negative spelling, a plain flag is left out, preset-only too";
    EXPECT_EQ(p.to_args("").front(), "--no-jinja") << "no program path";
    // ordered by first spelling ("--jinja" before "-c"), written with the last
    EXPECT_EQ(p.to_ini(), "[m]\njinja = false\nmmap = false\nctx-size = 64\nmodel = /x/m.vorf\n"
                          "log-verbose = false\nstop-timeout = 3\n\n");

    // A copy, since p refers into the const map. Options can be addressed by environment name or,
    // as n-predict shows, by a spelling without its dashes.
    common_preset q = p;
    std::string   v;
    EXPECT_TRUE(q.get_option("VOMBA_ARG_CTX_SIZE", v));
    EXPECT_EQ(v, "64");
    q.set_option(server_ctx(), "VOMBA_ARG_CTX_SIZE", "128");
    q.set_option(server_ctx(), "n-predict", "7");
    q.unset_option("VOMBA_ARG_MODEL");
    EXPECT_FALSE(q.get_option("VOMBA_ARG_MODEL", v));
    EXPECT_THROW(q.set_option(server_ctx(), "VOMBA_ARG_NOT_THERE", "1"), std::runtime_error);
    common_params params;
    // Has to run before the unfiltered call: only then does n_predict still hold its default,
    // which shows that the 7 stored in q was held back.
    q.apply_to_params(params, { "VOMBA_ARG_CTX_SIZE" });
    EXPECT_EQ(params.ctx_size, 128);
    EXPECT_NE(params.n_predict, 7) << "the filter keeps other options out";
    q.apply_to_params(params);
    EXPECT_EQ(params.n_predict, 7);
}

TEST(common_preset, layers_presets) {
    common_preset global;
    // auto copies the preset, so base doesn't depend on the lifetime of the parsed map.
    auto base = server_ctx().parse_ini("[b]\nc = 1\nn = 2\n", "p.ini", global).at("b");
    const auto models = server_ctx().parse_ini("[x]\nc = 9\n[y]\nalias = why\n", "p.ini", global);
    // The base only fills gaps: x keeps its own c = 9 over the base's 1 and takes n = 2, while y
    // has neither and takes both.
    EXPECT_EQ(describe(common_preset_context::cascade(base, models)),
              "x: VOMBA_ARG_CTX_SIZE=9 VOMBA_ARG_N_PREDICT=2; y: VOMBA_ARG_ALIAS=why VOMBA_ARG_CTX_SIZE=1 "
              "VOMBA_ARG_N_PREDICT=2");
    const auto over = server_ctx().parse_ini("[y]\nc = 5\n[z]\nn = 3\n", "p.ini", global);
    // With two maps the second one wins and the result is their union: y gains c = 5 and keeps its
    // alias, while x and z each come from one side only.
    EXPECT_EQ(describe(common_preset_context::cascade(models, over)),
              "x: VOMBA_ARG_CTX_SIZE=9; y: VOMBA_ARG_ALIAS=why VOMBA_ARG_CTX_SIZE=5; z: VOMBA_ARG_N_PREDICT=3");

    const char * argv[] = { "srv", "--models-max", "2", "-c", "16", "--no-jinja" };
    // The count of 6 includes the program name at index 0. --no-jinja takes no value and is stored
    // as 0, not as the word false that the INI reader gives for no-mmap.
    const common_preset args = server_ctx().load_from_args(6, const_cast<char **>(argv));
    EXPECT_EQ(args.name, "default");
    EXPECT_EQ(describe({ { "d", args } }), "d: VOMBA_ARG_JINJA=0 VOMBA_ARG_MODELS_MAX=2 VOMBA_ARG_CTX_SIZE=16");
}

TEST(common_preset, finds_models_in_a_directory) {
    // Six files give two presets: a loose file is named after its stem, a folder after itself. Of
    // the shards only the first is stored, the mmproj file becomes an option of its folder's
    // preset, and a folder with no model yields nothing.
    const std::string d = temp_dir("models");
    touch(d + "/a.vorf");
    touch(d + "/notes.txt");
    touch(d + "/b/b-00001-of-00002.vorf");
    touch(d + "/b/b-00002-of-00002.vorf");
    touch(d + "/b/mmproj-b.vorf");
    touch(d + "/empty/readme.md");
    EXPECT_EQ(describe(server_ctx().load_from_models_dir(d)),
              "a: VOMBA_ARG_MODEL=" + d + "/a.vorf; b: VOMBA_ARG_MODEL=" + d +
                  "/b/b-00001-of-00002.vorf VOMBA_ARG_MMPROJ=" + d + "/b/mmproj-b.vorf");
    EXPECT_THROW(server_ctx().load_from_models_dir(d + "/a.vorf"), std::runtime_error) << "not a directory";
    std::filesystem::remove_all(d);
}
