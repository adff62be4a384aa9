/*
 * Drives the command-line layer from built-in defaults through parsing, environment variables,
 * file options and help text down to the small value helpers. Most tests pass an argument list to
 * parse and compare the success flag, the error text and the resulting parameters with exact
 * expectations. Larger groups are tables of option_case rows, each with a reason that labels its
 * failures. Environment variables are set by scoped guards, and the later blocks rely on the
 * earlier settings being gone. Many messages are compared word for word, so rewording one in the
 * parser means changing it here too.
 */
#include "arg.h"
#include "common.h"
#include "log.h"
#include "sampling.h"

#include "common-arg-test-util.h"
#include "common-test-util.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>


// Pins what a freshly constructed common_params holds before an option table touches it. A table
// may replace some of these: n_parallel is 1 here, yet a parse with the server's table leaves it
// at -1.
TEST(common_arg, defaults) {
    const common_params p;
    EXPECT_EQ(p.ctx_size, 0);
    EXPECT_EQ(p.batch_size, 2048);
    EXPECT_EQ(p.ubatch_size, 512);
    EXPECT_EQ(p.n_parallel, 1);
    EXPECT_EQ(p.n_gpu_layers, -1);
    EXPECT_TRUE(p.fit);
    EXPECT_EQ(p.fit_ctx, 4096);
    // Sixteen equal entries of 1024 * 1024 * 1024 = 1073741824 bytes. The ull suffix keeps the
    // literal unsigned and 64 bits wide, like the elements.
    EXPECT_EQ(p.fit_params_target, std::vector<uint64_t>(16, 1073741824ull));
    EXPECT_EQ(p.port, 8080);
    EXPECT_EQ(p.hostname, "127.0.0.1");
    EXPECT_EQ(p.cors_methods, "GET, POST, DELETE, OPTIONS");
    EXPECT_EQ(p.cache_ram, 8192);
    EXPECT_EQ(p.ctx_checkpoints, 32);
    EXPECT_EQ(p.verbosity, 3);
    // 4294967295 is the largest unsigned 32-bit value, hence the u suffix, which also keeps the
    // comparison unsigned on both sides.
    EXPECT_EQ(p.sampling.seed, 4294967295u);
    EXPECT_EQ(p.sampling.top_k, 40);
    EXPECT_FLOAT_EQ(p.sampling.top_p, 0.95f);
    EXPECT_FLOAT_EQ(p.sampling.temperature, 0.8f);
    EXPECT_EQ(p.sampling.dry_sequence_breakers, (std::vector<std::string>{ "\n", ":", "\"", "*" }));
    // Copying through the iterators lets the comparison below work with a plain vector, whatever
    // container samplers is.
    const std::vector<common_sampler_type> order(p.sampling.samplers.begin(), p.sampling.samplers.end());
    // Both the order and the enumerators' numbers are fixed here, because the casts bypass the
    // names. Written with the letters checked in names_and_letters, the sequence reads edskypmxt,
    // so renumbering the enumeration fails this line even when the order by name is unchanged.
    EXPECT_EQ(order, (std::vector<common_sampler_type>{ (common_sampler_type) 10, (common_sampler_type) 1,
                                                        (common_sampler_type) 11, (common_sampler_type) 2,
                                                        (common_sampler_type) 6, (common_sampler_type) 3,
                                                        (common_sampler_type) 4, (common_sampler_type) 8,
                                                        (common_sampler_type) 7 }));
    EXPECT_EQ(p.speculative.types.size(), 1u);
    EXPECT_EQ(p.speculative.draft.n_max, 3);
    EXPECT_TRUE(p.speculative.draft.backend_sampling);
    EXPECT_EQ(p.speculative.ngram_mod_n_match, 24);
    EXPECT_EQ(common_speculative_type_to_str(COMMON_SPECULATIVE_TYPE_NGRAM_MOD), "ngram-mod");
    // A number outside the enumeration must still give a printable name.
    EXPECT_EQ(common_speculative_type_to_str((common_speculative_type) 99), "unknown");
}

// Each block parses one short list and checks the complete error text. The usage part comes from
// help_block for the same option, so these expectations do not repeat the help wording.
TEST(common_arg, command_line_errors) {
    {
        // A name and its value have to be two arguments. The joined form is looked up as one name,
        // found nowhere and reported whole.
        const parse_result r = parse({ "--ctx-size=8192" });
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.err, "error: invalid argument: --ctx-size=8192\n");
    }
    {
        // Underscores inside a long option name are accepted in place of dashes.
        const parse_result r = parse({ "--ctx_size", "8192" });
        EXPECT_TRUE(r.ok) << r.err;
        EXPECT_EQ(r.params.ctx_size, 8192);
    }
    {
        // The list ends where the value should stand, so the failure is raised before there is a
        // number to convert.
        const parse_result r = parse({ "-c" });
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.err, "error while handling argument \"-c\": expected value for argument\n\nusage:\n" +
                             help_block("-c") + "\n\nto show complete usage, run with -h\n");
    }
    {
        // The reason starts with its own "error: " and ends with its own line break. That is why
        // three line breaks stand before "usage:" here and only two after the message for -c.
        const parse_result r = parse({ "-np", "0" });
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.err, "error while handling argument \"-np\": error: invalid value for n_parallel\n\n\nusage:\n" +
                             help_block("-np") + "\n\nto show complete usage, run with -h\n");
        EXPECT_EQ(r.params.n_parallel, -1) << "the server's table default stays";
    }
    {
        const parse_result r = parse({ "-p", "hello" });
        EXPECT_FALSE(r.ok) << "the server has no prompt option";
        EXPECT_EQ(r.err, "error: invalid argument: -p\n");
    }
    {
        const parse_result r = parse({ "-c", "12abc" });
        EXPECT_FALSE(r.ok) << "digits followed by letters are no number";
        EXPECT_EQ(r.err, "error while handling argument \"-c\": invalid integer value '12abc'\n\nusage:\n" +
                             help_block("-c") + "\n\nto show complete usage, run with -h\n");
        // Compared with a fresh record instead of a literal: the refused text must not leave the
        // 12 it begins with in ctx_size.
        EXPECT_EQ(r.params.ctx_size, common_params().ctx_size);
    }
    {
        // Once -n has asked for a value, the next argument is taken as it stands and is not looked
        // up as an option name.
        const parse_result r = parse({ "-n", "-1" });
        EXPECT_TRUE(r.ok) << "a value may begin with a dash";
        EXPECT_EQ(r.params.n_predict, -1);
    }
}

// Number conversion has to consume the complete text and land inside the target type. The rows
// cover blanks, trailing letters, other notations, overflow and values that are not finite.
// Refused rows are judged by the message, accepted ones by the parameter that was set.
TEST(common_arg, values_are_read_whole) {
    const std::string arg_error = "error while handling argument ";
    // A row holds the arguments, the expected success, a fragment of the error, a check on the
    // parameters and the reason for the row. In this table refused rows have a null check and
    // accepted rows an empty fragment.
    const std::vector<option_case> cases = {
        { { "--mirostat", "3" }, false, "\"--mirostat\": invalid mirostat version 3: 0, 1 or 2", nullptr,
          "a version past the last is refused, not an abort at start" },
        { { "--mirostat", "-1" }, false, "\"--mirostat\": invalid mirostat version -1", nullptr, "a negative version" },
        { { "--mirostat", " 7" }, false, "\"--mirostat\": invalid integer value ' 7'", nullptr, "a leading blank" },
        { { "--mirostat", "7abc" }, false, "\"--mirostat\": invalid integer value '7abc'", nullptr,
          "digits followed by letters" },
        { { "--mirostat", "2" }, true, "", [](const common_params & p) { EXPECT_EQ(p.sampling.mirostat, 2); },
          "the last version" },
        { { "-c", "0x7fffffff" }, false, "invalid integer value '0x7fffffff'", nullptr, "hexadecimal is no base-10 number" },
        { { "-c", "1e999" }, false, "invalid integer value '1e999'", nullptr, "an exponent is no integer" },
        { { "-c", "4294967296" }, false, "value 4294967296 is outside the range", nullptr, "past int" },
        { { "-c", "99999999999999999999999" }, false, "is outside the range", nullptr, "past 64 bits" },
        { { "-c", "" }, false, "invalid integer value ''", nullptr, "an empty value" },
        { { "-c", "+8" }, true, "", [](const common_params & p) { EXPECT_EQ(p.ctx_size, 8); }, "a plus sign" },
        { { "--temp", "nan" }, false, "\"--temp\": invalid number 'nan': not finite", nullptr, "nan" },
        { { "--top-p", "-inf" }, false, "\"--top-p\": invalid number '-inf': not finite", nullptr, "infinity" },
        { { "--temp", "1e999" }, false, "number '1e999' is outside the float range", nullptr, "overflows a float" },
        { { "--temp", "0.5 " }, false, "invalid number '0.5 '", nullptr, "a trailing blank" },
        { { "--temp", " 0.5" }, false, "invalid number ' 0.5'", nullptr, "a leading blank" },
        { { "--temp", "0x1p3" }, false, "invalid number '0x1p3'", nullptr, "hexadecimal" },
        { { "--temp", "0.5" }, true, "", [](const common_params & p) { EXPECT_EQ(p.sampling.temperature, 0.5f); },
          "a plain float" },
        { { "-l", "15043-inf" }, true, "", [](const common_params & p) {
              // ASSERT leaves the lambda when the count is wrong, so the next line cannot index an
              // empty list. The sign ends the token number and also belongs to the bias: 15043-inf
              // becomes one entry whose bias is minus infinity.
              ASSERT_EQ(p.sampling.logit_bias.size(), 1u);
              EXPECT_EQ(p.sampling.logit_bias[0].bias, -INFINITY);
          }, "a logit bias may ban a token with infinity" },
        { { "-l", "15043+nan" }, false, "invalid input format", nullptr, "but not be nan" },
        { { "-ngl", "12abc" }, false, "invalid integer value '12abc'", nullptr, "an option that also takes words" },
        { { "--poll", "-1" }, false, "value -1 is outside the range 0", nullptr, "an unsigned option" },
        { { "-fitt", "99999999999999" }, false, "is outside the range", nullptr, "MiB whose bytes overflow 64 bits" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        const parse_result r = parse(c.args);
        EXPECT_EQ(r.ok, c.ok) << r.err;
        if (!c.ok) {
            // With start position 0, rfind can match only at the very beginning, so a result of 0
            // means the text starts with the common prefix. The row's own fragment may then stand
            // anywhere after it.
            EXPECT_EQ(r.err.rfind(arg_error, 0), 0u) << r.err;
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        } else if (c.check) {
            c.check(r.params);
        }
    }
    {
        // The integer rule also holds for values from the environment. Even an empty argument list
        // fails, and since no option was typed, the message has no usage part.
        common_test_env g("VOMBA_ARG_CTX_SIZE", "12abc");
        const parse_result r = parse({});
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.err, "error while handling environment variable \"VOMBA_ARG_CTX_SIZE\": invalid integer value "
                         "'12abc'\n\n\n")
            << "the variable is named";
    }
}

// Two bounds apply: 16 * 1024 * 1024 = 16777216 bytes for templates, grammars and schemas, and
// 1024 * 1024 = 1048576 for API keys and UI settings. Reading /dev/zero never reaches an end, so
// the reader has to stop by counting what it has read.
TEST(common_arg, file_options_read_up_to_what_their_file_can_hold) {
    // a file one byte past the bound, sparse, and one at the bound: a comment line of the key file
    // names of this process only: other runs of the suite may share the temporary folder
    const std::string dir  = std::filesystem::temp_directory_path().string() + "/vomba-arg-keys-" +
                            std::to_string(getpid());
    const std::string over = dir + "-over";
    const std::string at   = dir + "-at";
    // The file must exist before resize_file can stretch it. The stretched size is 1048576 + 1 =
    // 1048577 bytes, and no data has to be written for it.
    std::ofstream(over).close();
    std::filesystem::resize_file(over, (size_t(1) << 20) + 1);
    {
        // The inner scope closes the stream, which puts its buffered bytes on disk before the
        // parser opens the file.
        std::ofstream f(at, std::ios::binary);
        // "key1", the line break and "#" take 6 bytes, so 1048576 - 6 filler characters bring the
        // file to exactly the bound. The filler belongs to a comment line, which leaves key1 as
        // the single key.
        f << "key1\n#" << std::string((size_t(1) << 20) - 6, 'x');
    }
    const std::vector<option_case> cases = {
        { { "--chat-template-file", "/dev/zero" }, false, "error: file '/dev/zero' is larger than 16777216 bytes",
          nullptr, "a device without end: a template" },
        { { "--grammar-file", "/dev/zero" }, false, "is larger than 16777216 bytes", nullptr, "a grammar" },
        { { "--json-schema-file", "/dev/zero" }, false, "is larger than 16777216 bytes", nullptr, "a schema" },
        { { "--api-key-file", "/dev/zero" }, false, "is larger than 1048576 bytes", nullptr, "the API keys" },
        { { "--ui-config-file", "/dev/zero" }, false, "is larger than 1048576 bytes", nullptr, "the UI settings" },
        { { "--api-key-file", over }, false, "is larger than 1048576 bytes", nullptr, "one byte past the bound" },
        { { "--api-key-file", at }, true, "", [](const common_params & p) {
              EXPECT_EQ(p.api_keys, std::vector<std::string>{ "key1" });
          }, "a file at the bound is read whole" },
    };
    run_option_cases(cases);
    // The rows above refer to both files by path, so they can go only after the cases have run.
    std::filesystem::remove(over);
    std::filesystem::remove(at);
}

// Shows how a variable and an argument combine, and that the same word "no" is an error for one
// kind of option and ignored for another.
TEST(common_arg, environment) {
    {
        common_test_env g("VOMBA_ARG_CTX_SIZE", "4096");
        const parse_result r = parse({ "-c", "8192" });
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.params.ctx_size, 8192);
        // The argument wins over the variable, and the user is told so. The warning arrives in err
        // although the parse succeeds, so a non-empty err alone does not mean failure.
        EXPECT_NE(r.err.find("warn: VOMBA_ARG_CTX_SIZE environment variable is set, but will be overwritten by "
                             "command line argument -c\n"),
                  std::string::npos)
            << r.err;
    }
    {
        common_test_env g("VOMBA_ARG_CTX_SIZE", "4096");
        const parse_result r = parse({});
        EXPECT_EQ(r.params.ctx_size, 4096);
    }
    {
        // For the negative form the variable's presence is enough, and its text is not read as a
        // boolean.
        common_test_env g("VOMBA_ARG_NO_MMAP", "");
        const parse_result r = parse({});
        EXPECT_TRUE(r.ok) << r.err;
        EXPECT_EQ(r.params.load_mode, 0) << "an empty negative variable turns mapping off";
    }
    {
        // This option can be switched both ways, so its variable must hold a recognised word. "no"
        // is not among the false words, as help_blocks also checks, and the parse fails instead of
        // guessing.
        common_test_env g("VOMBA_ARG_CONT_BATCHING", "no");
        const parse_result r = parse({});
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.err, "error while handling environment variable \"VOMBA_ARG_CONT_BATCHING\": invalid boolean "
                         "value\n\n\n");
    }
    {
        // A one-way flag has no off state to request, so a word that is not truthy is passed over
        // and the parse goes on.
        common_test_env g("VOMBA_ARG_SWA_FULL", "no");
        const parse_result r = parse({});
        EXPECT_TRUE(r.ok);
        EXPECT_FALSE(r.params.swa_full) << "a flag's variable that is not truthy does nothing";
    }
}

// The options before --bogus are valid and would change the record. One failure at the end has to
// undo them together, so a caller never sees half of a command line applied.
TEST(common_arg, failed_parse_restores_the_record) {
    const parse_result r = parse({ "-c", "100", "-b", "7", "-C", "3", "--alias", "x", "--bogus" });
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.params.ctx_size, 0);
    EXPECT_EQ(r.params.batch_size, 2048);
    EXPECT_FALSE(r.params.cpu_params.mask_valid);
    // Mask 3 is binary 11 and would select CPUs 0 and 1, so entry 0 reveals whether the array
    // itself was restored along with mask_valid.
    EXPECT_FALSE(r.params.cpu_params.cpumask[0]);
    EXPECT_TRUE(r.params.alias.empty());
    // The record goes back to its state after the server's table was built, where this is -1, and
    // not to the 1 of a bare common_params.
    EXPECT_EQ(r.params.n_parallel, -1);
    // A successful parse fills this list up to its maximum length, as checked below, so an empty
    // list shows that nothing of that final step remains.
    EXPECT_TRUE(r.params.tensor_buft_overrides.empty());

    const parse_result ok = parse({});
    EXPECT_TRUE(ok.ok);
    EXPECT_EQ(ok.params.tensor_buft_overrides.size(), vomba_max_tensor_buft_overrides());
    // Thread counts are settled by the time a parse succeeds: the main count is positive, and the
    // batch count equals it when neither was given.
    EXPECT_GT(ok.params.cpu_params.n_threads, 0);
    EXPECT_EQ(ok.params.cpu_params_batch.n_threads, ok.params.cpu_params.n_threads);
}

// Covers individual option handlers with values they accept, refuse or combine. The order of
// arguments matters in several rows, because handlers run from left to right on one record.
TEST(common_arg, registrations) {
    const std::vector<option_case> cases = {
        { { "-C", "0X1" }, false, "invalid cpumask", nullptr, "upper-case X is no digit" },
        { { "-C", "10" }, true, "", [](const common_params & p) {
              // The mask is read as hexadecimal: 10 is 0x10, binary 10000, so only bit 4 is set.
              // The loop walks the whole array to show that no neighbouring CPU was selected.
              for (int i = 0; i < COMMON_MAX_N_CPUS; ++i) EXPECT_EQ(p.cpu_params.cpumask[i], i == 4) << i;
              EXPECT_TRUE(p.cpu_params.mask_valid);
          }, "mask 10 selects CPU 4" },
        { { "-C", "1", "-C", "2" }, true, "", [](const common_params & p) {
              // Mask 1 sets CPU 0 and mask 2 sets CPU 1. Both stay set, so a repeated -C adds to
              // the earlier one.
              EXPECT_TRUE(p.cpu_params.cpumask[0]);
              EXPECT_TRUE(p.cpu_params.cpumask[1]);
          }, "masks accumulate" },
        { { "-Cr", "512-" }, false, "invalid range", nullptr, "range start out of bounds" },
        { { "-Cr", "5-2" }, true, "", nullptr, "empty range succeeds" },
        { { "-c", "0" }, true, "", [](const common_params & p) {
              // An explicit 0 equals the default of ctx_size, so that field cannot show whether
              // the option was given. The handler's trace is fit_ctx, which moves from 4096 to -1.
              EXPECT_EQ(p.ctx_size, 0);
              EXPECT_EQ(p.fit_ctx, -1);
          }, "context from the model" },
        { { "-c", "4096" }, true, "", [](const common_params & p) { EXPECT_EQ(p.fit_ctx, 4096); }, "fit_ctx kept" },
        { { "-fa", "On" }, false, "error: unknown value for --flash-attn: 'On'", nullptr, "words are case-sensitive" },
        { { "-fa", "auto" }, true, "", [](const common_params & p) { EXPECT_EQ(p.flash_attn, -1); }, "auto" },
        { { "-fa", "on" }, true, "", [](const common_params & p) { EXPECT_EQ(p.flash_attn, 1); }, "on" },
        { { "--numa", "" }, true, "", [](const common_params & p) { EXPECT_EQ(p.numa, 1); }, "empty numa" },
        { { "--numa", "Distribute" }, false, "invalid value", nullptr, "numa words are exact" },
        { { "--mlock", "--no-mmap" }, true, "", [](const common_params & p) { EXPECT_EQ(p.load_mode, 0); },
          "later loading flag wins" },
        { { "--load-mode", "mmap+mlock" }, true, "", [](const common_params & p) { EXPECT_EQ(p.load_mode, 3); },
          "load mode word" },
        { { "--load-mode", "dio" }, true, "", [](const common_params & p) { EXPECT_EQ(p.load_mode, 4); }, "dio" },
        { { "--load-mode", "MMAP" }, false, "invalid value", nullptr, "load mode words are exact" },
        { { "--alias", " a , ,b,a" }, true, "", [](const common_params & p) {
              // Splitting at commas gives " a ", a blank, "b" and "a". Trimming, dropping the
              // empty item and merging the duplicate leave two names.
              EXPECT_EQ(p.alias, (std::set<std::string>{ "a", "b" }));
          }, "alias set" },
        { { "--prio", "-1" }, true, "", [](const common_params & p) { EXPECT_EQ(p.cpu_params.priority, -1); },
          "low priority" },
        { { "--prio", "4" }, false, "invalid value", nullptr, "priority too high" },
        { { "--prio-batch", "-1" }, false, "invalid value", nullptr, "batch priority has no low" },
        { { "-t", "0" }, true, "", [](const common_params & p) { EXPECT_GT(p.cpu_params.n_threads, 0); },
          "zero threads means all" },
        { { "--cpu-strict", "2" }, true, "", [](const common_params & p) { EXPECT_TRUE(p.cpu_params.strict_cpu); },
          "strict" },
        { { "--poll", "250" }, true, "", [](const common_params & p) { EXPECT_EQ(p.cpu_params.poll, 250u); },
          "poll unchecked" },
        { { "-cms", "-1" }, false, "checkpoint-min-step must be non-negative", nullptr, "negative step" },
        { { "--cors-origins", "*" }, true, "", [](const common_params & p) { EXPECT_TRUE(p.cors_origins_set); },
          "origins given" },
        { { "--no-mmproj" }, true, "", [](const common_params & p) { EXPECT_TRUE(p.no_mmproj); }, "no projector" },
        { { "--ui-config-file", "/nonexistent/ui.json" }, false, "error: failed to open file '/nonexistent/ui.json'",
          nullptr, "unreadable file" },
        { { "-m", "model.vorf", "--port", "9000", "--host", "0.0.0.0" }, true, "", [](const common_params & p) {
              EXPECT_EQ(p.model.path, "model.vorf");
              EXPECT_EQ(p.port, 9000);
              EXPECT_EQ(p.hostname, "0.0.0.0");
          }, "the server's main road" },
    };
    run_option_cases(cases);
}

// The tool passed to common_params_parser_init decides which options exist, how they are checked
// and which defaults are written into the record.
TEST(common_arg, tables_per_tool) {
    common_params server;
    common_params_context sctx = common_params_parser_init(server, VOMBA_EXAMPLE_SERVER);
    int n_np = 0;
    for (const auto & o : sctx.options) {
        // The first name is turned into a string so that the text is compared and not the pointer.
        // Exactly one entry may match, since the server has its own help text for this option.
        if (std::string(o.args[0]) == "-np") {
            n_np++;
            EXPECT_NE(o.help.find("number of server slots (default: -1, -1 = auto)"), std::string::npos);
        }
    }
    EXPECT_EQ(n_np, 1);

    common_params other;
    common_params_context octx = common_params_parser_init(other, VOMBA_EXAMPLE_PARALLEL);
    // The 0 that the server's handler refuses is accepted here, so the check belongs to the
    // server's entry and not to the option in general.
    const parse_result r = parse({ "-np", "0", "-m", "x" }, VOMBA_EXAMPLE_PARALLEL);
    EXPECT_TRUE(r.ok) << r.err;
    EXPECT_EQ(r.params.n_parallel, 0);
    // No argument is malformed here. The failure comes from the requirement that this tool be
    // given a model.
    const parse_result no_model = parse({}, VOMBA_EXAMPLE_TOKENIZE);
    EXPECT_FALSE(no_model.ok);
    EXPECT_EQ(no_model.err, "error: --model is required\n\n");

    common_params mtmd;
    // Building the table is enough to change the record: without any parse, jinja is off and the
    // temperature is 0.2 instead of 0.8.
    common_params_parser_init(mtmd, VOMBA_EXAMPLE_MTMD);
    EXPECT_FALSE(mtmd.jinja);
    EXPECT_FLOAT_EQ(mtmd.sampling.temperature, 0.2f);

    std::vector<common_arg> presets;
    // Preset options are appended to a list the caller supplies. The help check below shows that
    // the variable's name is added as a last line of its own.
    common_params_add_preset_options(presets);
    ASSERT_EQ(presets.size(), 2u);
    EXPECT_TRUE(presets[0].is_preset_only);
    EXPECT_EQ(presets[1].help,
              "in server router mode, force-kill model instance after this many seconds of graceful shutdown\n"
              "(env: __PRESET_STOP_TIMEOUT)");
}

// Turns a command line into a map from option to text without filling a parameter record. The
// first element stands for the program name and yields no entry.
TEST(common_arg, to_map) {
    std::vector<std::string> args = { "x", "--no-mmap", "-c", "512" };
    std::vector<char *> argv;
    for (auto & a : args) {
        // The pointers refer to the strings' own buffers, so args must not grow or change while
        // argv is in use.
        argv.push_back(a.data());
    }
    std::map<common_arg, std::string> m;
    ASSERT_TRUE(common_params_to_map((int) argv.size(), argv.data(), VOMBA_EXAMPLE_SERVER, m));
    std::map<std::string, std::string> by_name;
    for (const auto & [k, v] : m) {
        // The map is keyed by whole option objects. Re-keying by the first name allows a lookup by
        // text.
        by_name[k.args[0]] = v;
    }
    // The negative spelling is filed under the option's first name with the value "0", so both
    // spellings share one key.
    EXPECT_EQ(by_name["--mmap"], "0");
    EXPECT_EQ(by_name["-c"], "512");
    std::vector<std::string> bad = { "x", "--what" };
    std::vector<char *> badv = { bad[0].data(), bad[1].data() };
    // An unknown name leaves this function as an exception, unlike the error text and false result
    // that parse gives.
    EXPECT_THROW(common_params_to_map(2, badv.data(), VOMBA_EXAMPLE_SERVER, m), std::invalid_argument);
}

// Checks the help layout character by character. Names fill a left column of 40 characters, the
// text starts behind it, and lines of more than 70 characters are broken anew.
TEST(common_arg, help_blocks) {
    const auto noop = [](common_params &, const std::string &) {};
    // "-x, " is padded to 7, then "--y", a blank and the hint: 11 + hint characters
    const auto block = [&](size_t width, const std::string & help) {
        static std::string hint;
        // Width must be at least 11, because the unsigned subtraction would wrap around below
        // that. For 37 the hint gets 26 characters.
        hint = std::string(width - 11, 'H');
        common_arg a({ "-x", "--y" }, hint.c_str(), help, noop);
        return a.to_string();
    };
    const std::string pad37 = block(37, "text");
    // A left part of 37 characters leaves three blanks up to column 40, so the text still fits on
    // the same line.
    EXPECT_EQ(pad37, pad37.substr(0, 37) + std::string(3, ' ') + "text\n");
    const std::string pad38 = block(38, "text");
    // One character more would leave only two blanks, so the text moves to a line of its own,
    // indented by 40.
    EXPECT_EQ(pad38, pad38.substr(0, 38) + "\n" + std::string(40, ' ') + "text\n");

    // 6 + 64 = 70 characters, exactly the limit. The double blank is there to reveal whether the
    // line was taken apart.
    const std::string line70 = "aaaa  " + std::string(64, 'b');
    EXPECT_EQ(block(20, line70).substr(40), line70 + "\n") << "70 characters go out unchanged";
    // 6 + 65 = 71 characters pass the limit. After the double blank has shrunk to one, 4 + 1 + 65
    // = 70 fit on a single line again, so no break appears.
    const std::string line71 = "aaaa  " + std::string(65, 'b');
    EXPECT_EQ(block(20, line71).substr(40), "aaaa " + std::string(65, 'b') + "\n")
        << "71 characters are re-flowed, which collapses runs of blanks";
    // 50 + 1 + 30 = 81 characters do not fit, so the line breaks at the blank and the rest is
    // indented to the text column.
    const std::string long_words = std::string(50, 'c') + " " + std::string(30, 'd');
    EXPECT_EQ(block(20, long_words).substr(40), std::string(50, 'c') + "\n" + std::string(40, ' ') +
                                                    std::string(30, 'd') + "\n");

    common_arg env_opt({ "--mmap" }, { "--no-mmap" }, "map it\nsecond line", [](common_params &, bool) {});
    env_opt.set_env("VOMBA_ARG_MMAP");
    // The second name is derived from the first by putting NO_ after the VOMBA_ARG_ prefix.
    EXPECT_EQ(env_opt.get_env(), (std::vector<std::string>{ "VOMBA_ARG_MMAP", "VOMBA_ARG_NO_MMAP" }));
    // Both spellings take 17 characters, so 23 blanks reach column 40. A line break in the help is
    // kept and indented, and only the positive variable is shown.
    EXPECT_EQ(env_opt.to_string(), "--mmap, --no-mmap" + std::string(23, ' ') + "map it\n" + std::string(40, ' ') +
                                       "second line\n" + std::string(40, ' ') + "(env: VOMBA_ARG_MMAP)\n");
    common_arg help({ "-h", "--help", "--usage" }, "print usage and exit", [](common_params &) {});
    // The short name is padded to 7 characters and the long ones follow without padding: 22
    // characters plus 18 blanks make 40.
    EXPECT_EQ(help.to_string(), "-h,    --help, --usage" + std::string(18, ' ') + "print usage and exit\n");
    common_arg empty({ "-e" }, "", [](common_params &) {});
    // Without help text only the padded left column remains, and no line break ends it.
    EXPECT_EQ(empty.to_string(), "-e" + std::string(38, ' '));

    EXPECT_TRUE(common_arg_utils::is_truthy("enabled"));
    // The words are matched exactly, so neither upper case nor a leading blank is forgiven.
    EXPECT_FALSE(common_arg_utils::is_truthy("TRUE"));
    EXPECT_FALSE(common_arg_utils::is_truthy(" 1"));
    EXPECT_FALSE(common_arg_utils::is_falsey("no"));
    EXPECT_TRUE(common_arg_utils::is_autoy("-1"));
}

TEST(common_arg, handler_helpers) {
    // Quotes protect the comma inside a field and are then removed. In the next lines a doubled
    // quote stands for one quote, and a quote in the middle of an unquoted field is an ordinary
    // character.
    EXPECT_EQ(common_parse_csv_row("a,\"b,c\",d"), (std::vector<std::string>{ "a", "b,c", "d" }));
    EXPECT_EQ(common_parse_csv_row("\"x\"\"y\""), (std::vector<std::string>{ "x\"y" }));
    EXPECT_EQ(common_parse_csv_row("a\"b"), (std::vector<std::string>{ "a\"b" }));
    // An empty row still has one empty field, whereas the integer list further down is empty for
    // empty text.
    EXPECT_EQ(common_parse_csv_row(""), (std::vector<std::string>{ "" }));
    // A trailing comma adds no item, but an empty item between two commas is refused below. A
    // blank before a number is accepted, unlike in a single option value.
    EXPECT_EQ(common_string_split_ints("1,2,"), (std::vector<int32_t>{ 1, 2 }));
    EXPECT_EQ(common_string_split_ints("12, 7"), (std::vector<int32_t>{ 12, 7 }));
    EXPECT_THROW(common_string_split_ints("12ab,7"), std::invalid_argument);
    EXPECT_THROW(common_string_split_ints("1,,2"), std::invalid_argument);
    // 4294967296 is 2 to the power 32: well formed but too large, so the exception type differs
    // from the one for malformed text.
    EXPECT_THROW(common_string_split_ints("1,4294967296"), std::out_of_range);
    EXPECT_TRUE(common_string_split_ints("").empty());
    EXPECT_EQ(common_get_all_kv_cache_types(), "f32, f16, bf16, q8_0, q4_0, q4_1, iq4_nl, q5_0, q5_1");
    EXPECT_THROW(common_read_file("/nonexistent/file"), std::runtime_error);
    EXPECT_THROW(common_arg_removed("use --x"), std::invalid_argument);
}

// Samplers can be named by words or by single letters. Both directions are checked, along with
// what happens to input that names none.
TEST(common_sampling_types, names_and_letters) {
    struct name_case { const char * name; common_sampler_type want; };
    const name_case cases[] = {
        { "Top-K", COMMON_SAMPLER_TYPE_TOP_K },       { "TOP_P", COMMON_SAMPLER_TYPE_TOP_P },
        { "nucleus", COMMON_SAMPLER_TYPE_TOP_P },     { "temp", COMMON_SAMPLER_TYPE_TEMPERATURE },
        { "typ", COMMON_SAMPLER_TYPE_TYPICAL_P },     { "topnsigma", COMMON_SAMPLER_TYPE_TOP_N_SIGMA },
        { "adaptive-p", COMMON_SAMPLER_TYPE_ADAPTIVE_P },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        // Letter case and the choice of dash or underscore do not matter, and short or alternative
        // names lead to the same type.
        EXPECT_EQ(common_sampler_types_from_names({ c.name }), std::vector<common_sampler_type>{ c.want });
    }
    // An unknown name is left out of the result and raises no error, so a list may come back
    // shorter than it went in.
    EXPECT_TRUE(common_sampler_types_from_names({ "bogus" }).empty());
    EXPECT_EQ(common_sampler_types_from_chars("dkypmxt"),
              (std::vector<common_sampler_type>{ COMMON_SAMPLER_TYPE_DRY, COMMON_SAMPLER_TYPE_TOP_K,
                                                 COMMON_SAMPLER_TYPE_TYPICAL_P, COMMON_SAMPLER_TYPE_TOP_P,
                                                 COMMON_SAMPLER_TYPE_MIN_P, COMMON_SAMPLER_TYPE_XTC,
                                                 COMMON_SAMPLER_TYPE_TEMPERATURE }));
    // Letters are case-sensitive, so K is not k. The question mark, printed for a number without a
    // sampler, is not accepted as input either.
    EXPECT_TRUE(common_sampler_types_from_chars("K?").empty());
    std::string letters;
    // Appending the letters of 1 to 12 in order makes each position in the string equal to its
    // number. Position 5 holds the question mark because no sampler has that number, and its name
    // is empty for the same reason.
    for (int t = 1; t <= 12; ++t) {
        letters += common_sampler_type_to_chr((common_sampler_type) t);
    }
    EXPECT_EQ(letters, "dkpm?ytxiesa");
    EXPECT_EQ(common_sampler_type_to_str((common_sampler_type) 5), "");
    EXPECT_EQ(common_sampler_type_to_str(COMMON_SAMPLER_TYPE_TEMPERATURE), "temperature");
}
