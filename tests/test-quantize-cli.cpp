// vomba-quantize as a program: usage, output naming, messages, the same-file check, and the
// importance-matrix files it reads.

#include "quantize-support.h"

#include "fixtures/tiny-model.h"
#include "fixtures/vorf-builder.h"

#include "../tools/quantize/imatrix.h"

#include "common.h"
#include "log.h"

#include "vorf.h"
#include "zarn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {


// Reads the file in binary mode so that byte comparisons between outputs hold exactly. A file that
// can't be opened gives an empty string, the same as an empty file, so callers that care about
// existence check it separately.
std::string read_all(const std::string & path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Standard error since the capture began, the common logger's queue written out first.
std::string captured_stderr() {
    // The flush has to come first: GetCapturedStderr ends the capture, and a message still queued
    // at that point would be missing from the returned text.
    common_log_flush(common_log_main());
    return testing::internal::GetCapturedStderr();
}

// Wraps an argument in single quotes so that the shell passes it on without expanding it. A quote
// inside closes the string, adds an escaped quote and opens it again: a'b becomes 'a'\''b'.
std::string quote(const std::string & s) {
    std::string q = "'";
    for (char c : s) {
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return q + "'";
}

// What one program run left behind. The status stays -1 when the command did not end by a normal
// exit, so it can't be mistaken for the 0 or 1 the tests expect.
struct run_result {
    int         status = -1;
    std::string out;
    std::string err;
};

// Runs the program through the shell and waits for it. The arguments are quoted, but env goes in
// front as raw shell text, so it can hold a variable setting such as VOMBA_TRACE=1 or a wrapping
// command such as timeout 60.
run_result run(const std::vector<std::string> & args, const std::string & env = "") {
    std::string cmd = env + " " + quote(VOMBA_QUANTIZE_BIN);
    for (const std::string & a : args) {
        cmd += " " + quote(a);
    }
    // Both output files have fixed names and are overwritten by each call. They are read back
    // before returning, so calls in sequence don't mix, but two calls at the same time would.
    const std::string o = tpath("stdout.txt");
    const std::string e = tpath("stderr.txt");
    cmd += " >" + quote(o) + " 2>" + quote(e);
    const int rc = std::system(cmd.c_str());
    run_result r;
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    r.out = read_all(o);
    r.err = read_all(e);
    return r;
}


// Writes the shared input model on the first call and hands out the same path afterwards. Tests
// that use it must leave the file as it is, since later tests in the process read the same one.
const std::string & model_path() {
    static const std::string p = [] {
        const std::string path = tpath("model.vorf");
        tiny_model m(quant_wide_spec());
        // EXPECT rather than ASSERT, because a fatal assertion returns without a value and can't
        // be used in a lambda that returns a string.
        EXPECT_TRUE(m.write(path));
        return path;
    }();
    return p;
}

// Bad command lines print the usage text on standard output, not standard error, and exit with 1.
// This includes --help, which is treated like an unknown option.
TEST(quantize_cli, usage_ends_with_status_1) {
    struct usage_case { std::vector<std::string> args; const char * extra; const char * why; };
    const usage_case cases[] = {
        { {},                               "",                 "no arguments"                },
        { { "--help" },                     "",                 "one argument"                },
        { { "--help", "a", "b" },           "",                 "--help is not an option"     },
        { { "--no-such", "a", "b" },        "",                 "an unknown option"           },
        { { "--imatrix" },                  "",                 "an option without its value" },
        { { "--dry-run", "a" },             "bad arguments",    "fewer than two positionals"  },
        { { "--include-weights", "x", "--exclude-weights", "y", "a", "Q8_0" }, "", "include and exclude together" },
    };
    for (const usage_case & c : cases) {
        SCOPED_TRACE(c.why);
        const run_result r = run(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find("usage: "), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(c.extra), std::string::npos) << r.out;
    }
    // One more run without arguments, to pin the exact layout of the usage text: column widths,
    // the line break after an option name, and the 77 dashes directly above the list of types.
    const run_result r = run({});
    EXPECT_NE(r.out.find("  --dry-run\n                                      calculate and show the final quantization size"),
              std::string::npos);
    EXPECT_NE(r.out.find("  15  or  Q4_K_M  :  4.58G, +0.1754 ppl @ Vomba-3-8B\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("          COPY    : only copy tensors, no quantizing\n"), std::string::npos);
    EXPECT_NE(r.out.find(std::string(77, '-') + "\n allowed quantization types\n"), std::string::npos);
    EXPECT_NE(r.out.find("                                               from 16bit or 32bit!\n"), std::string::npos);
}

// The usage text's two lists of types, by the name in each row.
struct type_lists { std::vector<std::string> allowed, unavailable; };

// Walks the usage text line by line, with into pointing at the list that the last heading opened.
// Rows before the first heading are dropped because into is still null then.
type_lists usage_type_lists(const std::string & text) {
    type_lists r;
    std::vector<std::string> * into = nullptr;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line == " allowed quantization types") into = &r.allowed;
        if (line.rfind(" not available", 0) == 0) into = &r.unavailable;
        // A row is recognised by " : ", and its type name is the last word before that. For "  15
        // or  Q4_K_M  :  4.58G" the words are 15, or, Q4_K_M, so Q4_K_M is kept. Continuation
        // lines such as "from 16bit or 32bit!" have no such colon and are skipped.
        const size_t colon = line.find(" : ");
        if (into == nullptr || colon == std::string::npos) continue;
        std::istringstream words(line.substr(0, colon));
        std::string w, name;
        while (words >> w) name = w;
        into->push_back(name);
    }
    return r;
}

// Ties the help text to behaviour: the names are taken from the printed lists, and those in the
// second list are then tried for real.
TEST(quantize_cli, usage_lists_the_grid_types_apart_as_not_available) {
    const type_lists lists = usage_type_lists(run({}).out);
    ASSERT_FALSE(lists.allowed.empty());
    for (const std::string & name : lists.allowed) {
        // rfind with position 0 can match only at the start, so a result other than 0 means the
        // name lacks that prefix.
        EXPECT_TRUE(name.rfind("IQ1_", 0) != 0 && name.rfind("IQ2_", 0) != 0 && name.rfind("IQ3_", 0) != 0) << name;
    }
    EXPECT_NE(std::find(lists.allowed.begin(), lists.allowed.end(), "IQ4_XS"), lists.allowed.end())
        << "the non-linear 4-bit types are made";
    // every type listed as not available is indeed refused
    ASSERT_EQ(lists.unavailable.size(), 10u);
    for (const std::string & name : lists.unavailable) {
        SCOPED_TRACE(name);
        const run_result r = run({ model_path(), tpath("grid.vorf"), name });
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("point tables of the IQ grid formats are not built in"), std::string::npos) << r.err;
        // All rounds share one output name, so a file left by any refused type would show up here.
        EXPECT_FALSE(fs::exists(tpath("grid.vorf")));
    }
}

// Errors found while reading the options are followed by the usage text. The model name "a" is a
// placeholder that these runs are not expected to get as far as opening.
TEST(quantize_cli, option_messages) {
    // on_stdout selects the stream that must carry the message. The type q9 appears in two rows
    // with the same arguments because that one mistake is reported on both streams: the option
    // parser writes to standard output and the element-type parser to standard error.
    struct msg_case { std::vector<std::string> args; bool on_stdout; const char * msg; const char * why; };
    const msg_case cases[] = {
        { { "--tensor-type", "attn_q", "a", "Q8_0" },     true,  "\nparse_tensor_type: malformed tensor type 'attn_q'\n\n", "no =" },
        { { "--tensor-type", "=q8_0", "a", "Q8_0" },      true,  "\nparse_tensor_type: missing tensor name\n\n",            "= first" },
        { { "--tensor-type", "attn_q=", "a", "Q8_0" },    true,  "\nparse_tensor_type: missing quantization type\n\n",      "= last" },
        { { "--tensor-type", "attn_q=q9", "a", "Q8_0" },  true,  "\nparse_tensor_type: invalid quantization type 'q9'\n\n", "unknown type" },
        { { "--tensor-type", "attn_q=q9", "a", "Q8_0" },  false, "\nparse_zarn_type: invalid zarn_type 'q9'\n\n",           "and its element-type line" },
        { { "--output-tensor-type", "q7", "a", "Q8_0" },  false, "\nparse_zarn_type: invalid zarn_type 'q7'\n\n",           "output type" },
        { { "--prune-layers", "1,-2", "a", "Q8_0" },      true,  "\nparse_layer_prune: invalid layer id '-2'\n\n",          "negative layer" },
        { { "--prune-layers", "1,,3", "a", "Q8_0" },      true,  "\nparse_layer_prune: invalid layer id ''\n\n",            "empty piece" },
        { { "--prune-layers", "x", "a", "Q8_0" },         true,  "\nparse_layer_prune: invalid layer id 'x'\n\n",           "a word" },
        { { "--tensor-type-file", "/nonexistent/tt.txt", "a", "Q8_0" }, true,
          "\nparse_tensor_type_file: failed to open file '/nonexistent/tt.txt': No such file or directory\n\n", "missing file" },
        { { "--override-kv", "novalue", "a", "Q8_0" },    false, "malformed KV override",                                  "override without =" },
        { { "--override-kv", "k=bool:maybe", "a", "Q8_0" }, false, "invalid boolean value for KV override",                "bad bool" },
        { { "--override-kv", "k=blob:1", "a", "Q8_0" },   false, "invalid type for KV override",                          "bad type" },
    };
    for (const msg_case & c : cases) {
        SCOPED_TRACE(c.why);
        const run_result r = run(c.args);
        EXPECT_EQ(r.status, 1);
        const std::string & where = c.on_stdout ? r.out : r.err;
        EXPECT_NE(where.find(c.msg), std::string::npos) << where;
        EXPECT_NE(r.out.find("usage: "), std::string::npos) << "then the usage text";
    }
}

// Errors in the positional arguments are the other group: they go to standard error and exit with
// 1, but without the usage text. A missing type after the output name falls here, while fewer than
// two positionals is still a usage error.
TEST(quantize_cli, positional_errors) {
    const std::string & in = model_path();
    struct pos_case { std::vector<std::string> args; const char * msg; const char * why; };
    const pos_case cases[] = {
        { { in, tpath("o.vorf") },              "vomba_quantize: missing ftype\n",               "no type after the output" },
        { { in, tpath("o.vorf"), "Q9_K" },      "vomba_quantize: invalid ftype 'Q9_K'\n",        "unknown type" },
        { { in, "Q8_0", "x4" },                 "vomba_quantize: invalid nthread 'x4' (",        "thread count not a number" },
        { { in, in, "Q8_0" },                   "vomba_quantize: error: input and output files are the same: '", "same path" },
        { { in, "IQ2_XXS" },                    "vomba_quantize: failed to quantize model from '", "a grid type" },
    };
    for (const pos_case & c : cases) {
        SCOPED_TRACE(c.why);
        const run_result r = run(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.msg), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("usage: "), std::string::npos) << "no usage text";
    }
    // The last case gave no output name, so the program would have derived this one from the type.
    // Its absence shows that the refused type left no file under the derived name.
    EXPECT_FALSE(fs::exists(tpath("zarn-model-IQ2_XXS.vorf")));
}

// When the second positional is a type rather than a file name, the output name is built as
// zarn-model-, the type's name and .vorf, beside the input. The name comes from the matched row,
// not from what was typed: q4_k_m gives Q4_K_M, and 15 gives Q4_K although the usage text shows 15
// next to Q4_K_M.
TEST(quantize_cli, output_names) {
    const std::string & in = model_path();
    // the build lines come from the common module, which the server's start-up line reads too
    const std::string build_lines = "vomba_print_build_info: build = " + std::to_string(vomba_build_number()) + " (" +
                                    vomba_commit() + ")\nvomba_print_build_info: built with " + vomba_compiler() +
                                    " for " + vomba_build_target() + "\n";
    struct name_case { std::vector<std::string> args; const char * out; const char * ftype; const char * why; };
    const name_case cases[] = {
        { { in, "q4_k_m" },     "zarn-model-Q4_K_M.vorf", "Q4_K_M", "canonical name from the row"       },
        { { in, "15", "2" },    "zarn-model-Q4_K.vorf",   "Q4_K",   "a number gives the alias row"      },
        { { in, "copy" },       "zarn-model-COPY.vorf",   "COPY",   "COPY"                              },
        { { in, "Q8_0", "4x" }, "zarn-model-Q8_0.vorf",   "Q8_0",   "a thread count 4x reads as 4"      },
    };
    for (const name_case & c : cases) {
        SCOPED_TRACE(c.why);
        const std::string out = tpath(c.out);
        // Removed first so that the existence check proves this run wrote the file. Q8_0 and the
        // others could otherwise be left from an earlier run.
        fs::remove(out);
        const run_result r = run(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(fs::exists(out));
        // The message ties input, output and type together in one string, so a right file name
        // with a wrong type in the log still fails.
        EXPECT_NE(r.err.find(std::string("vomba_quantize: quantizing '") + in + "' to '" + out + "' as " + c.ftype),
                  std::string::npos) << r.err;
        EXPECT_NE(r.out.find("vomba_quantize: quantize time = "), std::string::npos);
        EXPECT_NE(r.err.find(build_lines), std::string::npos) << r.err;
    }
    // The number is read from the leading digits, so 4x means 4 threads, while x4 has none and is
    // refused in positional_errors.
    const run_result r = run({ in, "Q8_0", "4x" });
    EXPECT_NE(r.err.find(" using 4 threads\n"), std::string::npos) << r.err;

    // a dry run names no output and writes nothing; the argument after the type is the thread count
    const run_result d = run({ "--dry-run", in, "Q4_K", "8" });
    EXPECT_EQ(d.status, 0) << d.err;
    EXPECT_NE(d.err.find("vomba_quantize: calculating quantization size for '" + in + "' as Q4_K using 8 threads\n"),
              std::string::npos) << d.err;
}

// The same-file check must compare the files that paths lead to, not the path text. Each refusal
// is paired with a size check, since opening the input for output would cut it short before
// anything is read.
TEST(quantize_cli, same_file_through_a_link_and_shards) {
    const std::string & in = model_path();
    const std::string link = tpath("link.vorf");
    // create_symlink fails when the name is taken, so a link from an earlier run has to go first.
    // Removing a link leaves the file it points to alone.
    fs::remove(link);
    fs::create_symlink(in, link);
    const auto before = fs::file_size(in);
    run_result r = run({ in, link, "Q8_0" });
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("input and output files are the same"), std::string::npos) << r.err;
    EXPECT_EQ(fs::file_size(in), before);

    // keep-split: an output shard that is an input shard, also when the base names differ
    tiny_model m(quant_wide_spec());
    const std::vector<std::string> parts = m.write_splits(tpath("shard"), 2);
    const auto part_size = fs::file_size(parts[1]);
    fs::remove(tpath("other-00002-of-00002.vorf"));
    // With --keep-split the output other.vorf becomes other-00001-of-00002.vorf and
    // other-00002-of-00002.vorf. The second is made a link to the second input shard, so comparing
    // just the given names, or just the first shard, would miss the clash.
    fs::create_symlink(parts[1], tpath("other-00002-of-00002.vorf"));
    r = run({ "--keep-split", parts[0], tpath("other.vorf"), "Q8_0" });
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("input and output files are the same"), std::string::npos) << r.err;
    EXPECT_EQ(fs::file_size(parts[1]), part_size);

    // with distinct names the shards are written, base name without ".vorf"
    r = run({ "--keep-split", parts[0], tpath("kept.vorf"), "Q8_0" });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(tpath("kept-00001-of-00002.vorf")));
    EXPECT_TRUE(fs::exists(tpath("kept-00002-of-00002.vorf")));
}

// A legacy importance file: entries of name, call count and values, then the optional trailer.
struct legacy_entry { std::string name; int32_t ncall; std::vector<float> values; };

// Builds the file in memory so that tests can cut or patch it at known offsets. Integers are
// 32-bit in the machine's own byte order: the entry count, then for each entry the name length,
// name, call count, number of values and the floats. Names have no terminator; the length alone
// ends them.
std::string legacy_bytes(const std::vector<legacy_entry> & entries, bool trailer = true) {
    std::string b;
    auto put = [&](const void * p, size_t n) { b.append((const char *) p, n); };
    const int32_t n = (int32_t) entries.size();
    put(&n, 4);
    for (const legacy_entry & e : entries) {
        const int32_t len = (int32_t) e.name.size();
        put(&len, 4);
        put(e.name.data(), e.name.size());
        put(&e.ncall, 4);
        const int32_t nv = (int32_t) e.values.size();
        put(&nv, 4);
        put(e.values.data(), e.values.size() * 4);
    }
    if (trailer) {
        // The trailer holds the chunk count, then the length and name of the dataset. The tests
        // below look for 12 and calib.txt by value, so changing either here means changing them
        // there.
        const int32_t chunks = 12;
        const std::string ds = "calib.txt";
        const int32_t len = (int32_t) ds.size();
        put(&chunks, 4);
        put(&len, 4);
        put(ds.data(), ds.size());
    }
    return b;
}

// The stream is a temporary that is closed at the end of the statement, so the bytes are in the
// file before a following run starts. An existing file is replaced, and an existing link is
// written through.
void write_bytes(const std::string & path, const std::string & b) {
    std::ofstream(path, std::ios::binary).write(b.data(), (std::streamsize) b.size());
}

// Gives scale times 1 to 13 over and over: ramp(256, 3) starts 3, 6, 9, reaches 39 at index 12 and
// returns to 3. The values differ between neighbours and are non-zero for a non-zero scale, so
// shifted or undivided data shows up in comparisons.
std::vector<float> ramp(size_t n, float scale) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = scale * (1.0f + (float) (i % 13));
    }
    return v;
}

// Each case prepares what stands at the output path or beside it, runs the same conversion and
// compares the bytes with a reference made by a plain run. That relies on equal input and type
// giving equal bytes.
TEST(quantize_cli, output_is_written_beside_and_renamed_into_place) {
    const std::string & in = model_path();
    const std::string in_bytes = read_all(in);
    const std::string ref = tpath("target-ref.vorf");
    ASSERT_EQ(run({ in, ref, "Q8_0" }).status, 0);
    const std::string ref_bytes = read_all(ref);
    const std::string out = tpath("target.vorf");
    enum setup { INPUT_NAMED_TMP, UNRELATED_TMP, LINK_TO_FILE, FIFO, LINK_TO_NOTHING };
    struct target_case { setup s; int status; const char * message; const char * why; };
    const target_case cases[] = {
        { INPUT_NAMED_TMP, 0, "", "the input carries the name a fixed temporary would have" },
        { UNRELATED_TMP,   0, "", "an unrelated file of that name stays as it was" },
        { LINK_TO_FILE,    0, "", "a link is written through: the link stays, its file changes" },
        { FIFO,            1, "exists and is not a regular file", "a special file is refused, not replaced" },
        { LINK_TO_NOTHING, 1, "a link to nothing", "a dangling link is refused" },
    };
    for (const target_case & c : cases) {
        SCOPED_TRACE(c.why);
        std::error_code ec;
        // Clears what the previous case left, because copy_file, create_symlink and mkfifo all
        // fail on a name that is taken. Removing works on links and FIFOs themselves and does not
        // open them.
        fs::remove(out, ec);
        fs::remove(out + ".tmp", ec);
        const std::string linked = tpath("linked.vorf");
        fs::remove(linked, ec);
        std::string source = in;
        switch (c.s) {
            case INPUT_NAMED_TMP:
                fs::copy_file(in, out + ".tmp");
                // The program reads from the very name that a temporary made by adding .tmp to the
                // output would use. Writing to it would destroy the input halfway through the run.
                source = out + ".tmp";
                break;
            case UNRELATED_TMP:
                write_bytes(out + ".tmp", "keep me");
                break;
            case LINK_TO_FILE:
                write_bytes(linked, "old");
                fs::create_symlink(linked, out);
                break;
            case FIFO:
                // Opening a FIFO for writing waits for a reader, and there is none here, so the
                // program has to look at the file's kind before opening it or this run would hang.
                ASSERT_EQ(mkfifo(out.c_str(), 0644), 0);
                break;
            case LINK_TO_NOTHING:
                fs::create_symlink(tpath("nothing-here.vorf"), out);
                break;
        }
        const run_result r = run({ source, out, "Q8_0" });
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // In the first two cases the test itself put a .tmp file there, so they are exempt from
        // this check and their file is compared byte by byte below instead.
        EXPECT_FALSE(has_temporary_beside(out) && c.s != INPUT_NAMED_TMP && c.s != UNRELATED_TMP);
        switch (c.s) {
            case INPUT_NAMED_TMP:
                EXPECT_EQ(read_all(out + ".tmp"), in_bytes) << "the input is unchanged";
                EXPECT_EQ(read_all(out), ref_bytes);
                break;
            case UNRELATED_TMP:
                EXPECT_EQ(read_all(out + ".tmp"), "keep me");
                EXPECT_EQ(read_all(out), ref_bytes);
                break;
            case LINK_TO_FILE:
                // Renaming a finished file over the output name would replace the link itself.
                // Checking the link and the file behind it together shows that the new data went
                // to the link's target.
                EXPECT_TRUE(fs::is_symlink(out));
                EXPECT_EQ(read_all(linked), ref_bytes);
                break;
            case FIFO:
                EXPECT_TRUE(fs::is_fifo(out));
                break;
            case LINK_TO_NOTHING:
                EXPECT_TRUE(fs::is_symlink(out));
                EXPECT_FALSE(fs::exists(tpath("nothing-here.vorf")));
                break;
        }
    }
    fs::remove(out);
    fs::remove(out + ".tmp");
}

// Two runs with different types write to one output at the same time. Either may win, but the
// result must equal one of the two references in full, with no mix of both.
TEST(quantize_cli, concurrent_runs_to_one_output_leave_one_whole_file) {
    const std::string & in = model_path();
    // what each run writes on its own
    const std::string ref_a = tpath("ref-a.vorf"), ref_b = tpath("ref-b.vorf");
    ASSERT_EQ(run({ in, ref_a, "Q4_K_M" }).status, 0);
    ASSERT_EQ(run({ in, ref_b, "Q8_0" }).status, 0);
    const std::string a = read_all(ref_a), b = read_all(ref_b);
    // The references have to differ, or a match below would say nothing about which run's file was
    // kept.
    ASSERT_NE(a, b);
    const std::string out = tpath("shared.vorf");
    // Builds one background command as a subshell with its own error and exit status files. run()
    // can't be used here because it waits for the program and reuses the same two output files.
    auto one = [&](const char * type, const char * tag) {
        return "( " + quote(VOMBA_QUANTIZE_BIN) + " " + quote(in) + " " + quote(out) + " " + type + " >/dev/null 2>" +
               quote(tpath(std::string("err-") + tag)) + "; echo $? >" + quote(tpath(std::string("rc-") + tag)) + " )";
    };
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        fs::remove(out);
        const std::string cmd = one("Q4_K_M", "a") + " & " + one("Q8_0", "b") + " & wait";
        // A bare wait returns 0 whatever the background jobs returned, so this checks the shell
        // alone. The two exit statuses come from the rc files, where echo adds the newline that
        // the comparison includes.
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        EXPECT_EQ(read_all(tpath("rc-a")), "0\n") << read_all(tpath("err-a"));
        EXPECT_EQ(read_all(tpath("rc-b")), "0\n") << read_all(tpath("err-b"));
        const std::string got = read_all(out);
        EXPECT_TRUE(got == a || got == b) << "the output is one run's whole file, " << got.size() << " bytes";
        EXPECT_FALSE(has_temporary_beside(out));
    }
}

TEST(quantize_cli, tensor_type_file_is_read_up_to_a_size_cap) {
    const std::string & in = model_path();
    // the program is stopped after a while in case it reads without end
    const run_result r = run({ "--tensor-type-file", "/dev/zero", in, tpath("tt.vorf"), "Q8_0" }, "timeout 60");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("larger than"), std::string::npos) << r.out;

    // Entries are split by blanks as well as newlines, so the leading and trailing spaces and the
    // missing final newline must not spoil a name or type.
    write_bytes(tpath("types.txt"), "attn_q=q4_0\n  ffn_down=q8_0 ");
    const run_result ok = run({ "--tensor-type-file", tpath("types.txt"), in, tpath("tt.vorf"), "Q8_0" });
    EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
}


// Reads one legacy file twice: first with the plain loader, for the header fields, then with
// prepare_imatrix, which turns sums into averages and produces the metadata overrides.
TEST(quantize_imatrix, legacy_reader_and_averages) {
    const std::string path = tpath("legacy.dat");
    write_bytes(path, legacy_bytes({ { "blk.0.attn_q.weight", 10, ramp(256, 3.0f) }, { "blk.1.attn_q.weight", 0, ramp(256, 2.0f) } }));
    common_imatrix im;
    ASSERT_TRUE(common_imatrix_load(path, im));
    EXPECT_TRUE(im.is_legacy);
    EXPECT_EQ(im.chunk_count, 12);
    ASSERT_EQ(im.datasets.size(), 1u);
    EXPECT_EQ(im.datasets[0], "calib.txt");

    prepared_imatrix prep;
    std::vector<vomba_model_kv_override> kv;
    ASSERT_TRUE(prepare_imatrix(path, {}, {}, prep, kv));
    const std::vector<float> sums = ramp(256, 3.0f);
    const std::vector<float> & w = prep.data.at("blk.0.attn_q.weight");
    for (size_t i = 0; i < w.size(); ++i) {
        // Ten calls turn the first sum, 3, into 3 / 10. The comparison is exact, so the program
        // must divide in float in the same way as here.
        EXPECT_EQ(w[i], sums[i] / 10.0f) << i;
    }
    EXPECT_EQ(prep.data.at("blk.1.attn_q.weight"), ramp(256, 2.0f)) << "call count 0 keeps the raw sums";
    // Two tensors give three entries because the list ends with one whose name is null. The kv
    // list has no such end marker at this point: the comparison below finds exactly four keys, in
    // this order.
    ASSERT_EQ(prep.entries.size(), 3u);
    EXPECT_EQ(prep.entries.back().name, nullptr);
    std::vector<std::string> keys;
    for (const auto & o : kv) {
        keys.emplace_back(o.key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{ "quantize.imatrix.file", "quantize.imatrix.dataset",
                                                "quantize.imatrix.entries_count", "quantize.imatrix.chunks_count" }));
}

// Each case damages one known place in a single-entry file and expects a message naming the field.
// Name errors count entries from 1, while errors for the counts and values count from 0, so the
// same entry appears under both numbers.
TEST(quantize_imatrix, legacy_corruption) {
    // The offsets used below follow from this one entry: entry count at 0, name length at 4, the
    // 19-byte name at 8, call count at 27, number of values at 31, and 64 floats from 35 up to
    // 291. Changing the name or the value count moves the cuts.
    const std::string good = legacy_bytes({ { "blk.0.attn_q.weight", 10, ramp(64, 1.0f) } }, false);
    struct corrupt_case { std::string bytes; bool ok; const char * msg; const char * why; };
    std::string huge_name = good;
    const int32_t big = 0x7ffffff0;
    memcpy(&huge_name[4], &big, 4);
    std::string neg_name = good;
    const int32_t neg = -4;
    memcpy(&neg_name[4], &neg, 4);
    std::string huge_vals = good;
    // Skips the entry count, name length, name and call count, 4 + 4 + 19 + 4 = 31, to reach the
    // number of values. The patched count times 4 bytes no longer fits in 32 bits, so the size
    // check has to work in a wider type.
    memcpy(&huge_vals[4 + 4 + 19 + 4], &big, 4);
    std::string zero_entries(4, '\0');
    const corrupt_case cases[] = {
        { good,                         true,  "",                                       "a whole file without trailer" },
        { good.substr(0, 2),            false, "no data in file",                        "cut inside the entry count" },
        { zero_entries,                 false, "no data in file",                        "no entries" },
        { good.substr(0, 10),           false, "failed reading name for entry 1",        "cut inside the name" },
        { good.substr(0, 30),           false, "failed reading number of values for entry 0", "cut inside the counts" },
        { good.substr(0, good.size() - 1), false, "failed reading data for entry 0",     "cut inside the values" },
        { huge_name,                    false, "failed reading name for entry 1",        "a name longer than the file" },
        { neg_name,                     false, "failed reading name for entry 1",        "a negative name length" },
        { huge_vals,                    false, "failed reading data for entry 0",        "more values than the file holds" },
    };
    for (const corrupt_case & c : cases) {
        SCOPED_TRACE(c.why);
        const std::string path = tpath("corrupt.dat");
        write_bytes(path, c.bytes);
        // gtest allows one capture of a stream at a time, so each start here is matched by
        // captured_stderr before the next case.
        testing::internal::CaptureStderr();
        common_imatrix im;
        EXPECT_EQ(common_imatrix_load(path, im), c.ok);
        const std::string err = captured_stderr();
        EXPECT_NE(err.find(c.msg), std::string::npos) << err;
    }
    common_imatrix im;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(common_imatrix_load(tpath("does-not-exist.dat"), im));
    // The message carries the legacy loader's name: a path that can't be opened as a container
    // ends up in the legacy reader, which reports it.
    EXPECT_NE(captured_stderr().find("common_imatrix_load_legacy: failed to open"), std::string::npos);
}

// In the container format the sums and counts are separate tensors, paired by the name in front of
// .in_sum2 and .counts. Twelve sums with three counts make groups of 12 / 3 = 4 values, each
// divided by its own count.
TEST(quantize_imatrix, container_layout) {
    // three experts of 4 values; the second saw no tokens
    vorf_builder b;
    b.set_arr_str("imatrix.datasets", { "a.txt", "b.txt" }).set_u32("imatrix.chunk_count", 5).set_u32("imatrix.chunk_size", 512);
    std::vector<float> sums = { 2, 4, 6, 8,  1, 1, 1, 1,  3, 6, 9, 12 };
    b.tensor_f32("blk.0.ffn_up_exps.weight.in_sum2", { 12 }, sums);
    b.tensor_f32("blk.0.ffn_up_exps.weight.counts", { 3 }, { 2.0f, 0.0f, 2.6f });
    // A tensor with neither suffix must be passed over without making the load fail.
    b.tensor_f32("unrelated", { 2 }, { 0, 0 });
    const std::string path = tpath("container.vorf");
    ASSERT_TRUE(b.write(path));
    prepared_imatrix prep;
    std::vector<vomba_model_kv_override> kv;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(prepare_imatrix(path, {}, {}, prep, kv));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("load_imatrix: imatrix datasets=['a.txt', 'b.txt']\n"), std::string::npos) << out;
    EXPECT_NE(out.find("computed on 5 chunks\n"), std::string::npos) << out;
    // Group one is 2, 4, 6, 8 over 2. Group two has count 0 and keeps its sums. Group three is 3,
    // 6, 9, 12 over 3.
    const std::vector<float> want = { 1, 2, 3, 4,  1, 1, 1, 1,  1, 2, 3, 4 }; // 2.6 rounds to 3
    EXPECT_EQ(prep.data.at("blk.0.ffn_up_exps.weight"), want);

    // sums without counts, and a file without the metadata keys
    vorf_builder m;
    // The metadata is complete here, so the missing counts tensor is what makes the load fail. The
    // next file is the reverse: matching tensors, but no metadata keys.
    m.set_arr_str("imatrix.datasets", { "a" }).set_u32("imatrix.chunk_count", 1).set_u32("imatrix.chunk_size", 1);
    m.tensor_f32("a.in_sum2", { 4 });
    ASSERT_TRUE(m.write(path));
    common_imatrix im;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(common_imatrix_load(path, im));
    EXPECT_NE(captured_stderr().find("common_imatrix_load: mismatched sums and counts for a\n"), std::string::npos);

    vorf_builder n;
    n.tensor_f32("a.in_sum2", { 4 }).tensor_f32("a.counts", { 1 });
    ASSERT_TRUE(n.write(path));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(prepare_imatrix(path, {}, {}, prep, kv));
    EXPECT_NE(captured_stderr().find("load_imatrix: missing imatrix metadata in file"), std::string::npos);
}

// Filters match parts of a name, not whole names: attn is enough to keep blk.0.attn_q.weight. With
// several include parts, a name stays when it contains at least one of them.
TEST(quantize_imatrix, include_and_exclude) {
    const std::string path = tpath("filter.dat");
    write_bytes(path, legacy_bytes({ { "blk.0.attn_q.weight", 1, ramp(8, 1) }, { "blk.0.ffn_down.weight", 1, ramp(8, 1) },
                                     { "blk.0.ffn_up.weight", 1, ramp(8, 1) }, { "output.weight", 1, ramp(8, 1) } }));
    struct filter_case { std::vector<std::string> inc, exc; std::vector<std::string> want; const char * why; };
    const filter_case cases[] = {
        { { "attn", "ffn_down" }, {}, { "blk.0.attn_q.weight", "blk.0.ffn_down.weight" }, "include parts" },
        { {}, { "output" }, { "blk.0.attn_q.weight", "blk.0.ffn_down.weight", "blk.0.ffn_up.weight" }, "exclude part" },
        { {}, { "" }, {}, "an empty part removes everything" },
    };
    for (const filter_case & c : cases) {
        SCOPED_TRACE(c.why);
        prepared_imatrix prep;
        std::vector<vomba_model_kv_override> kv;
        testing::internal::CaptureStdout();
        ASSERT_TRUE(prepare_imatrix(path, c.inc, c.exc, prep, kv));
        const std::string out = testing::internal::GetCapturedStdout();
        std::vector<std::string> names;
        for (const auto & [name, w] : prep.data) {
            names.push_back(name);
        }
        // Sorted so that the test doesn't depend on the order in which the map yields its names;
        // the expected lists are written in sorted order.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, c.want);
        // Filtering everything out is still a success, but it must leave no trace: no metadata
        // overrides, no entries and no line saying how much data there is. These three checks hold
        // in both directions, so they also require all of it when something remains.
        EXPECT_EQ(kv.empty(), c.want.empty()) << "no overrides when nothing is handed over";
        EXPECT_EQ(prep.entries.empty(), c.want.empty());
        EXPECT_EQ(out.find("prepare_imatrix: have") == std::string::npos, c.want.empty()) << out;
    }
}

TEST(quantize_imatrix, program_uses_averages_and_records_the_file) {
    tiny_model m(quant_wide_spec());
    const std::string in = tpath("imx-model.vorf");
    ASSERT_TRUE(m.write(in));
    const std::vector<float> sums = ramp(256, 5.0f);
    const std::string path = tpath("imx-legacy.dat");
    write_bytes(path, legacy_bytes({ { "blk.0.attn_q.weight", 10, sums } }));
    const std::string out = tpath("imx-out.vorf");
    // --pure matters for the comparison below, which expects this tensor to be plain Q4_K, whereas
    // Q4_K_M could otherwise pick a different type for some tensors.
    const run_result r = run({ "--pure", "--imatrix", path, in, out, "Q4_K_M" }, "VOMBA_TRACE=1");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("load_imatrix: loaded data (size =    256, ncall =     10) for 'blk.0.attn_q.weight'\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("load_imatrix: loaded 1 importance matrix entries from " + path + " computed on 12 chunks\n"), std::string::npos);

    vorf_init_params p = { false, nullptr };
    zarn_context * zctx = nullptr;
    // Through this pointer the call also hands back a context with the tensors. Their data is read
    // further down, so both contexts are freed after the last comparison.
    p.ctx = &zctx;
    vorf_context * ctx = vorf_init_from_file(out.c_str(), p);
    ASSERT_NE(ctx, nullptr);
    EXPECT_STREQ(vorf_get_val_str(ctx, vorf_find_key(ctx, "quantize.imatrix.file")), path.c_str());
    EXPECT_STREQ(vorf_get_val_str(ctx, vorf_find_key(ctx, "quantize.imatrix.dataset")), "calib.txt");
    EXPECT_EQ(vorf_get_val_u32(ctx, vorf_find_key(ctx, "quantize.imatrix.entries_count")), 1u);
    EXPECT_EQ(vorf_get_val_u32(ctx, vorf_find_key(ctx, "quantize.imatrix.chunks_count")), 12u);

    std::vector<float> w(256);
    for (size_t i = 0; i < w.size(); ++i) {
        w[i] = sums[i] / 10.0f;
    }
    const std::vector<float> vals = m.values("blk.0.attn_q.weight");
    // Room for 256 rows of 256 values each. The single row of 256 weights holds one weight per
    // column and is applied to all rows, which is why the importance file has 256 sums for a 256
    // by 256 tensor.
    std::vector<uint8_t> want(zarn_row_size(ZARN_TYPE_Q4_K, 256) * 256);
    zarn_quantize_chunk(ZARN_TYPE_Q4_K, vals.data(), want.data(), 0, 256, 256, w.data());
    const zarn_tensor * t = zarn_get_tensor(zctx, "blk.0.attn_q.weight");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(memcmp(t->data, want.data(), want.size()), 0) << "weights are the sums over the call count";
    vorf_free(ctx);
    zarn_free(zctx);

    // a lying file ends the program with its message and status 1
    std::string bad = legacy_bytes({ { "blk.0.attn_q.weight", 10, sums } });
    // The header of this entry takes 35 bytes, as in legacy_corruption, so cutting at 40 leaves 5
    // bytes of values where 1024 are announced.
    bad.resize(40);
    write_bytes(path, bad);
    const run_result f = run({ "--imatrix", path, in, out, "Q4_K_M" });
    EXPECT_EQ(f.status, 1);
    EXPECT_NE(f.err.find("load_imatrix: failed to load imatrix from '" + path + "'\n"), std::string::npos) << f.err;
}

} // namespace
