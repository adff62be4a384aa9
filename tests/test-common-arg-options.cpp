// The option groups below the server's own: prompt files, sampling, devices and adapters, logging,
// speculative decoding and the preset shortcuts.

#include "arg.h"
#include "common.h"
#include "json-schema-to-grammar.h"
#include "log.h"

#include "common-arg-test-util.h"
#include "common-test-util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Writes a file into the system temp directory and returns its path. The name is fixed, so a
// second call with the same name overwrites the earlier content. Binary mode keeps "\r\n" and
// "\n\n" byte for byte on every platform, which the line-ending rows depend on. The stream is a
// temporary that closes at the end of its statement, so the content is written out before the path
// is handed to a parse.
std::string write_options_temp(const std::string & name, const std::string & content) {
    const std::string path = (std::filesystem::temp_directory_path() / ("vomba-arg-options-" + name)).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

using spec_types = std::vector<common_speculative_type>;

// The type list of a parse that added nothing: one NONE entry rather than an empty vector. Options
// append behind that entry, so expected lists elsewhere also start with NONE.
const spec_types k_none = { COMMON_SPECULATIVE_TYPE_NONE };

} // namespace

// Which options exist depends on the tool that is parsed for. The first table holds what the
// server accepts or refuses, and the second repeats some of the refused options for the completion
// tool, where they must work. The last two blocks look at messages and at a comma-separated file
// list.
TEST(common_arg_options, prompt_and_input) {
    const std::string two_lf = write_options_temp("two-lf", "abc\n\n");
    const std::string crlf   = write_options_temp("crlf", "abc\r\n");
    const std::string a      = write_options_temp("a", "x");
    const std::string comma  = write_options_temp("with,comma", "y");
    // A row holds the arguments, whether the parse must succeed, a piece of the expected error
    // text, an optional check of the parsed values and a label. Rows that must fail pass nullptr
    // as the check, since there are no values worth reading.
    const std::vector<option_case> cases = {
        { { "-r", "stop", "-r", "stop" }, true, "", [](const common_params & p) {
              EXPECT_EQ(p.reverse_prompt, (std::vector<std::string>{ "stop", "stop" }));
          }, "reverse prompts keep duplicates" },
        { { "--no-perf" }, true, "", [](const common_params & p) {
              // One option writes two fields, because the sampling settings carry a timing switch
              // of their own. Both have to change together.
              EXPECT_TRUE(p.no_perf);
              EXPECT_TRUE(p.sampling.no_perf);
          }, "both timing switches" },
        { { "--no-escape", "-r", "a\\nb" }, true, "", [](const common_params & p) {
              // The C++ literal is four characters: a, backslash, n, b. With escape handling off
              // they must arrive unchanged, while the next row expects the same input to become
              // the three characters a, line feed, b.
              EXPECT_EQ(p.reverse_prompt[0], "a\\nb");
          }, "escapes left alone" },
        { { "-r", "a\\nb" }, true, "", [](const common_params & p) {
              EXPECT_EQ(p.reverse_prompt[0], "a\nb");
          }, "escapes processed by default" },
        { { "--spm-infill", "-sp", "--no-warmup" }, true, "", [](const common_params & p) {
              EXPECT_TRUE(p.spm_infill);
              EXPECT_TRUE(p.special);
              EXPECT_FALSE(p.warmup);
          }, "server switches" },
        { { "-f", two_lf }, false, "error: invalid argument: -f", nullptr, "the server reads no prompt file" },
        { { "--in-prefix", "" }, false, "error: invalid argument: --in-prefix", nullptr, "terminal tool only" },
    };
    run_option_cases(cases);

    // There is no field for a failing parse here, because each row of this table must succeed.
    struct tool_case {
        std::vector<std::string>                   args;
        std::function<void(const common_params &)> check;
        const char *                               why;
    };
    // -f removes exactly one trailing line feed: "abc\n\n" becomes "abc\n", and "abc\r\n" becomes
    // "abc\r" because the carriage return is not part of the cut. -bf takes the bytes as they are.
    // The conversation setting has three states, 1 for on, 0 for off and 2 when neither switch is
    // given, so it can't be tested as a bool.
    const tool_case completion_cases[] = {
        { { "-f", two_lf }, [&](const common_params & p) {
              EXPECT_EQ(p.prompt, "abc\n");
              EXPECT_EQ(p.file, two_lf);
          }, "one line feed cut" },
        { { "-f", crlf }, [](const common_params & p) { EXPECT_EQ(p.prompt, "abc\r"); }, "carriage return kept" },
        { { "-bf", two_lf }, [](const common_params & p) { EXPECT_EQ(p.prompt, "abc\n\n"); }, "binary: nothing cut" },
        { { "--in-prefix", "" }, [](const common_params & p) { EXPECT_FALSE(p.chat_template_enabled); },
          "an empty prefix still turns the template off" },
        { { "-cnv" }, [](const common_params & p) { EXPECT_EQ(p.conversation, 1); }, "conversation on" },
        { { "-no-cnv" }, [](const common_params & p) { EXPECT_EQ(p.conversation, 0); }, "conversation off" },
        { {}, [](const common_params & p) { EXPECT_EQ(p.conversation, 2); }, "conversation auto" },
    };
    for (const auto & c : completion_cases) {
        // The label is attached to any failure inside this iteration, which is the only way to
        // tell the rows apart in the test output.
        SCOPED_TRACE(c.why);
        std::vector<std::string> args = c.args;
        // The model name goes after the row's own arguments. The test creates no x.vorf, so
        // parsing has to succeed on the name alone.
        args.insert(args.end(), { "-m", "x.vorf" });
        const parse_result r = parse(args, VOMBA_EXAMPLE_COMPLETION);
        // A fatal assertion, so the check below never reads the values of a parse that failed. It
        // ends the whole test, not just this row.
        ASSERT_TRUE(r.ok) << r.err;
        c.check(r.params);
    }
    {
        const parse_result r = parse({ "-bf", two_lf, "-m", "x.vorf" }, VOMBA_EXAMPLE_COMPLETION);
        // "abc\n\n" is 3 + 2 = 5 bytes, so the count includes both line feeds. The notice is
        // looked up in the captured error text even though it reports no error.
        EXPECT_NE(r.err.find("Read 5 bytes from binary file " + two_lf + "\n"), std::string::npos) << r.err;
    }
    {
        // No shell is involved, so the quotes are part of the argument. The option splits its
        // value at commas, and the quotes keep a path that contains a comma in one piece. They are
        // removed from the stored path.
        const parse_result r = parse({ "--in-file", "\"" + comma + "\"", "-m", "x.vorf" }, VOMBA_EXAMPLE_IMATRIX);
        ASSERT_TRUE(r.ok) << r.err;
        EXPECT_EQ(r.params.in_file, (std::vector<std::string>{ comma }));
        // The first path exists, so the message has to name the second one. This shows that the
        // list is split and that a later entry is checked as well.
        const parse_result bad = parse({ "--in-file", a + ",/nonexistent/b", "-m", "x.vorf" }, VOMBA_EXAMPLE_IMATRIX);
        EXPECT_FALSE(bad.ok);
        EXPECT_NE(bad.err.find("error: failed to open file '/nonexistent/b'"), std::string::npos) << bad.err;
    }
}

// Seeds are cut to 32 bits rather than range checked. -1 becomes 4294967295, and 4294967296, which
// is 2 to the power of 32, becomes 0. Only text that is not a number is refused.
TEST(common_arg_options, sampling) {
    const std::string grammar = write_options_temp("g.zbnf", "root ::= \"a\"\n");
    // The repeat penalty has to be above 0 and finite, and two places enforce it: the number
    // conversion refuses "inf" and "nan" with its own message, and the option refuses 0 and -1.
    // 1e-39 is positive, but its reciprocal 1e39 is past the largest float, about 3.4e38. That row
    // matches only the general "error while handling argument" text because the conversion stops
    // it first.
    const std::vector<option_case> cases = {
        { { "--temp", "-1" }, true, "", [](const common_params & p) {
              // The value is clamped, yet the bit in user_set is still set. The mask records that
              // the option was given, whatever became of its value.
              EXPECT_EQ(p.sampling.temperature, 0.0f);
              EXPECT_TRUE(p.sampling.user_set & 0x40);
          }, "negative temperature becomes 0" },
        { { "--repeat-penalty", "0" }, false, "error: repeat-penalty must be finite and greater than 0", nullptr,
          "zero penalty" },
        { { "--repeat-penalty", "-1" }, false, "error: repeat-penalty must be finite and greater than 0", nullptr,
          "negative penalty" },
        { { "--repeat-penalty", "inf" }, false, "invalid number 'inf': not finite", nullptr, "infinite penalty" },
        { { "--repeat-penalty", "nan" }, false, "invalid number 'nan': not finite", nullptr, "not a number" },
        { { "--repeat-penalty", "1e-39" }, false, "error while handling argument \"--repeat-penalty\"", nullptr,
          "reciprocal overflows (the conversion already refuses a value this small)" },
        { { "--repeat-penalty", "0.5" }, true, "", [](const common_params & p) {
              EXPECT_FLOAT_EQ(p.sampling.repeat_penalty, 0.5f);
              EXPECT_TRUE(p.sampling.user_set & 0x100);
          }, "penalty accepted" },
        { { "--presence-penalty", "-2" }, true, "", nullptr, "negative presence penalty" },
        { { "--frequency-penalty", "inf" }, false, "invalid number 'inf': not finite", nullptr, "infinite" },
        { { "--repeat-last-n", "-2" }, false, "error: invalid repeat-last-n = -2", nullptr, "window below -1" },
        { { "--repeat-last-n", "128" }, true, "", [](const common_params & p) {
              // The history grows to hold the penalty window but does not shrink for a small one:
              // 128 raises it to 128, while 32 in the next row leaves it at 64.
              EXPECT_EQ(p.sampling.history_length, 128);
          }, "history raised" },
        { { "--repeat-last-n", "32" }, true, "", [](const common_params & p) {
              EXPECT_EQ(p.sampling.history_length, 64);
          }, "history kept" },
        { { "--dry-penalty-last-n", "-2" }, false, "error: invalid dry-penalty-last-n = -2", nullptr, "DRY window" },
        { { "-l", "15043-1", "-l", "15043 + 1" }, true, "", [](const common_params & p) {
              // Fatal, because the lines below index both entries. The same token given twice
              // yields two entries instead of one replacing the other, and spaces around the sign
              // are accepted. The sign separates the id from the bias and also belongs to the
              // bias, so "15043-1" is token 15043 with -1.
              ASSERT_EQ(p.sampling.logit_bias.size(), 2u);
              EXPECT_EQ(p.sampling.logit_bias[0].token, 15043);
              EXPECT_EQ(p.sampling.logit_bias[0].bias, -1.0f);
              EXPECT_EQ(p.sampling.logit_bias[1].bias, 1.0f);
          }, "biases accumulate" },
        { { "-l", "15043*1" }, false, "invalid input format", nullptr, "bad sign" },
        { { "-l", "abc+1" }, false, "invalid input format", nullptr, "no token id" },
        { { "-l", "15043+" }, false, "invalid input format", nullptr, "no bias" },
        { { "-l", "15043+x" }, false, "invalid input format", nullptr, "bias not a number" },
        { { "-j", "{\"type\":\"string\"}" }, true, "", [](const common_params & p) {
              EXPECT_EQ(p.sampling.grammar_type, 2);
              // The expected text comes from the same converter, so this checks that the schema
              // reaches it and that the result is stored. It does not pin the wording of the
              // grammar.
              EXPECT_EQ(p.sampling.grammar,
                        common_json_schema_to_grammar(nlohmann::ordered_json::parse("{\"type\":\"string\"}"), false));
          }, "schema converted" },
        { { "-j", "{" }, false, "parse error", nullptr, "schema not JSON" },
        { { "-jf", "/nonexistent/s.json" }, false, "error: failed to open file '/nonexistent/s.json'", nullptr,
          "missing schema file" },
        { { "--grammar-file", grammar }, true, "", [](const common_params & p) {
              EXPECT_EQ(p.sampling.grammar_type, 1);
              // The final line feed stays, unlike with -f, which would cut it.
              EXPECT_EQ(p.sampling.grammar, "root ::= \"a\"\n");
          }, "grammar file kept as it is" },
        { { "--samplers", "top_k;TEMP;foo" }, true, "", [](const common_params & p) {
              // Names match in any case and keep their order. The unknown "foo" is dropped without
              // failing the parse, so two entries remain out of three.
              EXPECT_EQ(p.sampling.samplers, (std::vector<common_sampler_type>{ COMMON_SAMPLER_TYPE_TOP_K,
                                                                                COMMON_SAMPLER_TYPE_TEMPERATURE }));
              EXPECT_TRUE(p.sampling.user_set & 0x1);
          }, "sampler names" },
        { { "--sampler-seq", "kt" }, true, "", [](const common_params & p) {
              EXPECT_EQ(p.sampling.samplers.size(), 2u);
              // The letter form fills the same list as --samplers but leaves the mask at 0,
              // whereas the name form sets bit 0x1. Code that reads the mask therefore sees the
              // two spellings differently.
              EXPECT_EQ(p.sampling.user_set, 0u);
          }, "sampler letters set no bit" },
        { { "-s", "-1" }, true, "", [](const common_params & p) { EXPECT_EQ(p.sampling.seed, 4294967295u); },
          "random seed" },
        { { "-s", "4294967296" }, true, "", [](const common_params & p) { EXPECT_EQ(p.sampling.seed, 0u); },
          "low 32 bits" },
        { { "-s", "abc" }, false, "invalid integer value 'abc'", nullptr, "seed not a number" },
        { { "--pooling", "MEAN" }, false, "invalid value", nullptr, "pooling words are exact" },
        { { "--pooling", "rank" }, true, "", [](const common_params & p) { EXPECT_EQ(p.pooling, 4); }, "rank" },
        { { "-ctk", "q8_0" }, true, "", [](const common_params & p) { EXPECT_EQ(p.cache_type_k, ZARN_TYPE_Q8_0); },
          "cache type" },
        { { "-ctv", "Q8_0" }, false, "Unsupported cache type: Q8_0", nullptr, "cache names are exact" },
        { { "-ctk", "q4_K" }, false, "Unsupported cache type: q4_K", nullptr, "outside the list" },
        { { "--rope-scale", "4" }, true, "", [](const common_params & p) {
              // 1 / 4 = 0.25. --rope-scale and --rope-freq-scale write the same field, one as a
              // reciprocal and one directly, which is why the next row ends with the 0.5 that was
              // given last.
              EXPECT_FLOAT_EQ(p.rope_freq_scale, 0.25f);
          }, "scale stored as its reciprocal" },
        { { "--rope-scale", "4", "--rope-freq-scale", "0.5" }, true, "", [](const common_params & p) {
              EXPECT_FLOAT_EQ(p.rope_freq_scale, 0.5f);
          }, "later option wins" },
        { { "-nkvo", "-nr" }, true, "", [](const common_params & p) {
              EXPECT_TRUE(p.no_kv_offload);
              EXPECT_TRUE(p.no_repack);
          }, "negated switches" },
    };
    run_option_cases(cases);

    // Parsed separately because the option is tried with the perplexity tool. The count is an
    // unsigned 64-bit field, so -1 wraps to its largest value.
    const parse_result ppl = parse({ "--hellaswag-tasks", "-1", "-m", "x" }, VOMBA_EXAMPLE_PERPLEXITY);
    ASSERT_TRUE(ppl.ok) << ppl.err;
    EXPECT_EQ(ppl.params.hellaswag_tasks, UINT64_MAX);
}

// A base below 1.0 does not fail the parse. The field keeps 1.75 and a warning names the refused
// value.
TEST(common_arg_options, dry_base_below_one_is_reported) {
    const parse_result low = parse({ "--dry-base", "0.5" });
    ASSERT_TRUE(low.ok) << low.err;
    EXPECT_FLOAT_EQ(low.params.sampling.dry_base, 1.75f);
    EXPECT_NE(low.err.find("warning: --dry-base 0.5 is below 1.0 and is ignored"), std::string::npos) << low.err;
    // 1.0 is the lowest accepted value: it is stored, and no message may mention the option.
    const parse_result one = parse({ "--dry-base", "1.0" });
    EXPECT_FLOAT_EQ(one.params.sampling.dry_base, 1.0f);
    EXPECT_EQ(one.err.find("dry-base"), std::string::npos) << one.err;
}

TEST(common_arg_options, dry_breakers) {
    // the first use of the process drops the defaults; later parses only add to their own record
    const parse_result first = parse({ "--dry-sequence-breaker", "x", "--dry-sequence-breaker", "none",
                                       "--dry-sequence-breaker", "y" });
    ASSERT_TRUE(first.ok) << first.err;
    // The three uses run in order: "x" is added, "none" clears the list, and "y" is added to the
    // empty list, so only "y" is left.
    EXPECT_EQ(first.params.sampling.dry_sequence_breakers, (std::vector<std::string>{ "y" }));
    const parse_result none = parse({ "--dry-sequence-breaker", "none" });
    EXPECT_TRUE(none.params.sampling.dry_sequence_breakers.empty());
    // Asked for after parses that dropped the default breakers, so the help must still list all
    // four. The line feed is shown as a backslash and an n, not as a real line break.
    EXPECT_NE(help_block("--dry-sequence-breaker").find("('\\n', ':', '\"', '*')"), std::string::npos)
        << help_block("--dry-sequence-breaker");
}

TEST(common_arg_options, devices_and_adapters) {
    const std::vector<option_case> cases = {
        { { "--device", "none" }, true, "", [](const common_params & p) {
              // "none" is stored as one null entry, not as an empty list.
              EXPECT_EQ(p.device, (std::vector<zarn_backend_dev_t>{ nullptr }));
          }, "no offload device" },
        { { "--device", "cpu" }, false, "invalid device: cpu", nullptr, "a CPU device is refused" },
        { { "--device", "" }, false, "invalid device: ", nullptr, "empty name" },
        { { "-ot", "exps=CPU", "-ot", "a=CPU,b=CPU" }, true, "", [](const common_params & p) {
              // Repeated options and comma lists fill one sequence in the order given: exps at 0,
              // a at 1, b at 2. The entry at 3 has a null pattern, which marks the end of the real
              // entries.
              EXPECT_STREQ(p.tensor_buft_overrides[0].pattern, "exps");
              EXPECT_STREQ(p.tensor_buft_overrides[2].pattern, "b");
              EXPECT_EQ(p.tensor_buft_overrides[0].buft, zarn_backend_cpu_buffer_type());
              EXPECT_EQ(p.tensor_buft_overrides[3].pattern, nullptr) << "then the empty entries";
          }, "overrides append" },
        { { "-ot", "exps" }, false, "invalid value", nullptr, "no '='" },
        { { "-ot", "exps=NOPE" }, false, "unknown buffer type", nullptr, "unknown buffer type" },
        { { "--cpu-moe", "--n-cpu-moe", "2" }, true, "", [](const common_params & p) {
              // --cpu-moe adds one pattern without a layer number. --n-cpu-moe 2 then adds one per
              // layer, counted from 0, so blocks 0 and 1 follow it. The patterns are regular
              // expressions, hence the escaped dots.
              EXPECT_STREQ(p.tensor_buft_overrides[0].pattern, "\\.ffn_(up|down|gate|gate_up)_(ch|)exps");
              EXPECT_STREQ(p.tensor_buft_overrides[1].pattern, "blk\\.0\\.ffn_(up|down|gate|gate_up)_(ch|)exps");
              EXPECT_STREQ(p.tensor_buft_overrides[2].pattern, "blk\\.1\\.ffn_(up|down|gate|gate_up)_(ch|)exps");
          }, "expert patterns" },
        { { "--n-cpu-moe", "-1" }, false, "invalid value", nullptr, "negative layer count" },
        { { "-ngl", "all" }, true, "", [](const common_params & p) { EXPECT_EQ(p.n_gpu_layers, -2); }, "all" },
        { { "-ngl", "99" }, true, "", [](const common_params & p) { EXPECT_EQ(p.n_gpu_layers, 99); }, "a number" },
        { { "-ngl", "ALL" }, false, "invalid integer value 'ALL'", nullptr, "words are exact" },
        { { "-sm", "rows" }, false, "invalid value", nullptr, "split mode word" },
        { { "-ts", "3,,/1" }, true, "", [](const common_params & p) {
              // Comma and slash both separate values, and a run of them counts as one separator,
              // so "3,,/1" gives 3 and 1 with the remaining devices at 0. A separator at the very
              // start is different: the next row gets an empty first piece, which is not a number.
              EXPECT_EQ(p.tensor_split[0], 3.0f);
              EXPECT_EQ(p.tensor_split[1], 1.0f);
              EXPECT_EQ(p.tensor_split[2], 0.0f);
          }, "runs of separators" },
        { { "-ts", ",3" }, false, "invalid number ''", nullptr, "leading separator gives an empty piece" },
        { { "-ts", "1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1" }, false,
          "got 17 input configs, but system only has 16 devices", nullptr, "too many" },
        { { "-fitt", "1024" }, true, "", [](const common_params & p) {
              // Targets are given in MiB and stored in bytes: 1024 * 1048576 = 1073741824. A
              // single value is copied to all 16 device slots.
              EXPECT_EQ(p.fit_params_target, std::vector<uint64_t>(16, 1073741824ull));
          }, "one target broadcast" },
        { { "-fitt", "512,2048" }, true, "", [](const common_params & p) {
              EXPECT_EQ(p.fit_params_target[0], 512ull << 20);
              EXPECT_EQ(p.fit_params_target[1], 2048ull << 20);
              // With two values nothing is broadcast. They fill slots 0 and 1, and slot 2 keeps
              // its 1024 MiB.
              EXPECT_EQ(p.fit_params_target[2], 1024ull << 20);
          }, "per-device targets" },
        { { "-fit", "enabled" }, true, "", [](const common_params & p) { EXPECT_TRUE(p.fit); }, "fit on" },
        { { "-fit", "maybe" }, false, "error: unknown value for --fit: 'maybe'", nullptr, "fit word" },
        { { "--override-kv", "a=int:1,b=bogus:2" }, false, "error: Invalid type for KV override: b=bogus:2", nullptr,
          "bad override" },
        { { "--lora", "a.vorf,b.vorf", "--lora-scaled", "c.vorf:0.5" }, true, "", [](const common_params & p) {
              // Both options append to one list. The plain form splits at commas and gives each
              // adapter the scale 1.0, so the scaled adapter lands at index 2.
              ASSERT_EQ(p.lora.size(), 3u);
              EXPECT_EQ(p.lora[1].path, "b.vorf");
              EXPECT_EQ(p.lora[1].scale, 1.0f);
              EXPECT_EQ(p.lora[2].scale, 0.5f);
          }, "adapters" },
        { { "--lora-scaled", "c:0.5:1" }, false, "lora-scaled format: FNAME:SCALE", nullptr, "two colons" },
        { { "--control-vector-scaled", "c" }, false, "control-vector-scaled format: FNAME:SCALE", nullptr, "no scale" },
        { { "--control-vector-layer-range", "10", "x" }, false, "invalid integer value 'x'", nullptr, "bad end" },
        { { "--control-vector-layer-range", "10", "12" }, true, "", [](const common_params & p) {
              EXPECT_EQ(p.control_vector_layer_start, 10);
              EXPECT_EQ(p.control_vector_layer_end, 12);
          }, "range" },
    };
    run_option_cases(cases);
}

TEST(common_arg_options, no_gpu_warnings) {
    // The warnings checked below belong to builds without GPU offload, so on any other build the
    // test would fail for no reason.
    if (vomba_supports_gpu_offload()) {
        GTEST_SKIP() << "this build offloads to a GPU";
    }
    // All four options must still be accepted in such a build. They only produce warnings, which
    // lets one command line serve both kinds of build.
    const parse_result r = parse({ "-ngl", "10", "-sm", "row", "-ts", "1", "-mg", "0" });
    ASSERT_TRUE(r.ok) << r.err;
    // -ngl accounts for the first two lines, and each of the other three options for one.
    for (const char * line : {
             "warning: no usable GPU found, --gpu-layers option will be ignored\n",
             "warning: one possible reason is that vombakit was compiled without GPU support\n",
             "warning: vombakit was compiled without support for GPU offload. Setting the split mode has no effect.\n",
             "warning: vombakit was compiled without support for GPU offload. Setting a tensor split has no effect.\n",
             "warning: vombakit was compiled without support for GPU offload. Setting the main GPU has no effect.\n",
         }) {
        EXPECT_NE(r.err.find(line), std::string::npos) << line;
    }
}

TEST(common_arg_options, speculative) {
    // The range rows sit just outside the limits: 1025 against an inclusive 1024, and 0 against a
    // minimum of 1. 70000 does not fit in 16 bits and would wrap to 4464 if it were stored
    // unchecked. Removed options still convert their value first, so "abc" reports a bad integer
    // and not the removal.
    const std::vector<option_case> cases = {
        { { "--spec-type", "ngram-mod,ngram-simple" }, true, "", [](const common_params & p) {
              EXPECT_EQ(p.speculative.types, (spec_types{ COMMON_SPECULATIVE_TYPE_NONE, COMMON_SPECULATIVE_TYPE_NGRAM_MOD,
                                                          COMMON_SPECULATIVE_TYPE_NGRAM_SIMPLE }));
          }, "types appended" },
        { { "--spec-type", "ngram-mod,none,bogus" }, true, "", [](const common_params & p) {
              // "none" stops the reading, so "bogus" is never looked up and causes no error. It
              // also discards the "ngram-mod" before it. What gets appended is a single NONE
              // behind the one already there.
              EXPECT_EQ(p.speculative.types, (spec_types{ COMMON_SPECULATIVE_TYPE_NONE, COMMON_SPECULATIVE_TYPE_NONE }));
          }, "none ends the list" },
        { { "--spec-type", "bogus" }, false, "unknown speculative type: bogus", nullptr, "unknown name" },
        { { "--spec-type", "" }, false, "unknown speculative type: \n", nullptr, "empty name" },
        { { "--spec-draft-threads", "-5" }, true, "", [](const common_params & p) {
              // A negative count is replaced by one taken from the machine, so the test can only
              // require it to be positive.
              EXPECT_GT(p.speculative.draft.cpu_params.n_threads, 0);
          }, "hardware threads" },
        { { "--spec-draft-prio", "3" }, true, "", nullptr, "realtime" },
        { { "--spec-draft-prio", "4" }, false, "invalid value", nullptr, "priority too high" },
        { { "--spec-draft-prio", "-1" }, false, "invalid value", nullptr, "priority too low" },
        { { "--spec-ngram-mod-n-min", "1025" }, false, "ngram n-min must be between 0 and 1024 inclusive", nullptr,
          "n-min" },
        { { "--spec-ngram-mod-n-match", "0" }, false, "ngram size N must be between 1 and 1024 inclusive", nullptr,
          "n-match" },
        { { "--spec-ngram-simple-min-hits", "0" }, false, "ngram min hits must be at least 1", nullptr, "min hits" },
        { { "--spec-ngram-map-k-min-hits", "70000" }, false, "ngram min hits must be at most 65535", nullptr,
          "min hits past the 16-bit field" },
        { { "--spec-draft-n-cpu-moe", "3" }, true, "", [](const common_params & p) {
              // Fatal because index 3 is read below. Layers 0 to 2 take the first three entries,
              // and a null pattern closes the list.
              ASSERT_EQ(p.speculative.draft.tensor_buft_overrides.size(), 4u) << "three and the terminator";
              EXPECT_STREQ(p.speculative.draft.tensor_buft_overrides[2].pattern,
                           "blk\\.2\\.ffn_(up|down|gate|gate_up)_(ch|)exps");
              EXPECT_EQ(p.speculative.draft.tensor_buft_overrides[3].pattern, nullptr);
          }, "draft experts" },
        { { "--spec-draft-ngl", "12abc" }, false, "invalid integer value '12abc'", nullptr,
          "digits followed by letters" },
        { { "--spec-draft-ngl", "ALL" }, false, "invalid integer value 'ALL'", nullptr, "words are exact" },
        { { "--spec-draft-model", "d.vorf" }, true, "", [](const common_params & p) {
              // The name given is stored both as the path and as the hub file name.
              EXPECT_EQ(p.speculative.draft.model.path, "d.vorf");
              EXPECT_EQ(p.speculative.draft.model.hf_file, "d.vorf");
          }, "draft model" },
        { { "--draft", "5" }, false, "the argument has been removed. use --spec-draft-n-max or --spec-ngram-mod-n-max",
          nullptr, "removed" },
        { { "--draft", "abc" }, false, "invalid integer value 'abc'", nullptr, "removed option converts first" },
        { { "--spec-ngram-size-n", "5" }, false, "the argument has been removed. use the respective "
                                                 "--spec-ngram-*-size-n\n", nullptr, "removed n-gram size" },
    };
    run_option_cases(cases);
    {
        // The environment is applied before the command line, and both append. The type from the
        // variable therefore comes first and is not replaced by the option.
        common_test_env g("VOMBA_ARG_SPEC_TYPE", "ngram-simple");
        const parse_result r = parse({ "--spec-type", "ngram-mod" });
        EXPECT_EQ(r.params.speculative.types, (spec_types{ COMMON_SPECULATIVE_TYPE_NONE,
                                                           COMMON_SPECULATIVE_TYPE_NGRAM_SIMPLE,
                                                           COMMON_SPECULATIVE_TYPE_NGRAM_MOD }));
    }
    {
        common_test_env g("VOMBA_ARG_SPEC_DRAFT_CPU_MOE", "0");
        // "0" turns the switch off instead of counting as present. The list must stay completely
        // empty, without even a terminator.
        EXPECT_TRUE(parse({}).params.speculative.draft.tensor_buft_overrides.empty());
    }
    // 42 is outside the enum. The name lookup has to answer "unknown" for it rather than fail.
    EXPECT_EQ(common_speculative_type_name_str({ COMMON_SPECULATIVE_TYPE_NONE, (common_speculative_type) 42 }),
              "none,unknown");
    // Pins the name and position of each type, so adding, renaming or reordering one means
    // changing this string too.
    EXPECT_EQ(common_speculative_all_types_str(), "none,draft-simple,draft-eagle3,draft-mtp,draft-dflash,draft-dspark,"
                                                  "ngram-simple,ngram-map-k,ngram-map-k4v,ngram-mod,ngram-cache");
}

TEST(common_arg_options, logging) {
    // -v and -lv write the same field, -v with the largest int, so whichever comes last decides.
    const parse_result v_then_lv = parse({ "-v", "-lv", "2" });
    EXPECT_EQ(v_then_lv.params.verbosity, 2);
    const parse_result lv_then_v = parse({ "-lv", "2", "-v" });
    EXPECT_EQ(lv_then_v.params.verbosity, INT32_MAX);
    {
        // the threshold itself, before the test helper puts it back
        common_params p;
        std::vector<std::string> args = { "x", "-v", "-lv", "2" };
        // The pointers refer to the strings in args, which must neither be resized nor go out of
        // scope before the parse returns. The first entry stands for the program name.
        std::vector<char *>      argv = { args[0].data(), args[1].data(), args[2].data(), args[3].data() };
        ASSERT_TRUE(common_params_parse(4, argv.data(), p, VOMBA_EXAMPLE_SERVER));
        EXPECT_EQ(common_log_get_verbosity_thold(), 2);
        // This parse bypassed the helper, so the threshold has to be set back by hand. Otherwise
        // the rest of the process would log under 2.
        common_log_set_verbosity_thold(3);
    }

    const std::string out = (std::filesystem::temp_directory_path() / "vomba-arg-options-out.log").string();
    // A file left by an earlier run could already contain the text searched for below and make the
    // check pass wrongly.
    std::filesystem::remove(out);
    // The order matters: logging is switched off first, and the file named afterwards must still
    // receive messages.
    const parse_result r = parse({ "--log-disable", "--log-file", out });
    ASSERT_TRUE(r.ok) << r.err;
    LOG_INF("written after the log file was set\n");
    // Without the flush, the file could be read before the message has been written to it.
    common_log_flush(common_log_main());
    std::ifstream      in(out);
    std::ostringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("written after the log file was set"), std::string::npos) << text.str();
    // The main log is shared by the whole process. Detaching the file keeps messages from later
    // tests out of it.
    common_log_set_file(common_log_main(), nullptr);

    // A log file that can't be opened costs only a warning, and the parse still succeeds.
    const parse_result bad = parse({ "--log-file", "/nonexistent/dir/out.log" });
    EXPECT_TRUE(bad.ok);
    EXPECT_NE(bad.err.find("warning: failed to open log file '/nonexistent/dir/out.log'"), std::string::npos)
        << bad.err;
    common_log_set_file(common_log_main(), nullptr);

    const parse_result colors = parse({ "--log-colors", "sometimes" });
    EXPECT_NE(colors.err.find("error: unknown value for --log-colors: 'sometimes'"), std::string::npos);
}

TEST(common_arg_options, preset_shortcuts) {
    const std::vector<option_case> cases = {
        { { "--fim-qwen-7b-default", "-c", "8192" }, true, "", [](const common_params & p) {
              // A preset writes its fields at the moment it is reached, so position decides. Here
              // -c comes later and changes the context size alone, while the port and cache reuse
              // keep the preset's values. In the next row the preset comes later and sets the size
              // to 0.
              EXPECT_EQ(p.ctx_size, 8192);
              EXPECT_EQ(p.port, 8012);
              EXPECT_EQ(p.cache_reuse, 256);
          }, "a later option overrides the preset" },
        { { "-c", "8192", "--fim-qwen-7b-default" }, true, "", [](const common_params & p) {
              EXPECT_EQ(p.ctx_size, 0);
          }, "the preset overrides an earlier option" },
        { { "-hff", "x.vorf", "--gpt-oss-120b-default" }, true, "", [](const common_params & p) {
              // This preset names only a repository, so the file given before it survives. The 20b
              // preset in the next row names a file as well and replaces it.
              EXPECT_EQ(p.model.hf_file, "x.vorf");
              EXPECT_EQ(p.model.hf_repo, "zarn-org/gpt-oss-120b-VORF");
              EXPECT_EQ(p.sampling.top_k, 0);
              // The preset writes its sampling values without touching the mask, so they do not
              // count as chosen by the user.
              EXPECT_EQ(p.sampling.user_set, 0u);
          }, "no file in the preset" },
        { { "-hff", "x.vorf", "--gpt-oss-20b-default" }, true, "", [](const common_params & p) {
              EXPECT_EQ(p.model.hf_file, "gpt-oss-20b-mxfp4.vorf");
              EXPECT_EQ(p.n_parallel, 2);
          }, "the preset's file" },
        { { "--embd-gemma-default" }, true, "", [](const common_params & p) {
              EXPECT_TRUE(p.embedding);
              EXPECT_TRUE(p.verbose_prompt);
              EXPECT_EQ(p.n_parallel, 32);
          }, "embedding preset" },
        { { "--fim-qwen-14b-spec" }, true, "", [](const common_params & p) {
              EXPECT_EQ(p.speculative.draft.model.hf_repo, "zarn-org/Qwen2.5-Coder-0.5B-Q8_0-VORF");
              // The preset names a draft model but leaves the type list as it was.
              EXPECT_EQ(p.speculative.types, k_none);
          }, "draft preset adds no type" },
        { { "--spec-default", "--spec-default" }, true, "", [](const common_params & p) {
              // Using the preset twice adds its type twice, because appending does not look for
              // duplicates.
              EXPECT_EQ(p.speculative.types, (spec_types{ COMMON_SPECULATIVE_TYPE_NONE, COMMON_SPECULATIVE_TYPE_NGRAM_MOD,
                                                          COMMON_SPECULATIVE_TYPE_NGRAM_MOD }));
          }, "spec default appends" },
        { { "--vision-gemma-4b-default", "--no-jinja" }, true, "", [](const common_params & p) {
              EXPECT_FALSE(p.jinja);
              EXPECT_EQ(p.port, 8014);
          }, "vision preset" },
        { { "-mv", "v.vorf", "--tts-use-guide-tokens" }, true, "", [](const common_params & p) {
              EXPECT_EQ(p.vocoder.model.path, "v.vorf");
              EXPECT_TRUE(p.vocoder.use_guide_tokens);
          }, "vocoder options of the server" },
        { { "--tts-oute-default" }, false, "error: invalid argument", nullptr, "text-to-speech tool only" },
    };
    run_option_cases(cases);

    // Unlike the completion table, each row here names its own tool and may expect a failure.
    struct tool_case {
        enum vomba_example       ex;
        std::vector<std::string> args;
        bool                     ok;
        std::function<void(const common_params &)> check;
        const char *             why;
    };
    // Matching differs between options: the optimizer name is accepted in any case, the output
    // format only as spelled. The noise option takes a number and stores whether it is non-zero,
    // so "0.0" is false and "2" is true.
    const tool_case tool_cases[] = {
        { VOMBA_EXAMPLE_FINETUNE, { "-opt", "SGD" }, true, [](const common_params & p) { EXPECT_EQ(p.optimizer, 1); },
          "optimizer in any case" },
        { VOMBA_EXAMPLE_FINETUNE, { "-opt", "adam" }, false, nullptr, "unknown optimizer" },
        { VOMBA_EXAMPLE_DIFFUSION, { "--diffusion-add-gumbel-noise", "0.0" }, true,
          [](const common_params & p) { EXPECT_FALSE(p.diffusion_add_gumbel_noise); }, "no noise" },
        { VOMBA_EXAMPLE_DIFFUSION, { "--diffusion-add-gumbel-noise", "2" }, true,
          [](const common_params & p) { EXPECT_TRUE(p.diffusion_add_gumbel_noise); }, "noise" },
        { VOMBA_EXAMPLE_DIFFUSION, { "--diffusion-add-gumbel-noise", "abc" }, false, nullptr, "not a number" },
        { VOMBA_EXAMPLE_DEBUG, { "--tensor-filter", "a", "--tensor-filter", "b" }, true,
          [](const common_params & p) { EXPECT_EQ(p.tensor_filter, (std::vector<std::string>{ "a", "b" })); },
          "filters accumulate" },
        { VOMBA_EXAMPLE_CONTROL_VECTOR, { "--method", "mean" }, true,
          [](const common_params & p) { EXPECT_EQ(p.method, 1); }, "method" },
        { VOMBA_EXAMPLE_BATCHED_BENCH, { "--output-format", "JSONL" }, false, nullptr, "format words are exact" },
        { VOMBA_EXAMPLE_TTS, { "--tts-oute-default", "--offline" }, true, [](const common_params & p) {
              EXPECT_EQ(p.vocoder.model.hf_file, "WavTokenizer-Large-75-F16.vorf");
              EXPECT_EQ(p.port, 8080) << "leaves the server's sizes alone";
          }, "text-to-speech preset (offline: this tool resolves its hub models while parsing)" },
    };
    for (const auto & c : tool_cases) {
        SCOPED_TRACE(c.why);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), { "-m", "x.vorf" });
        const parse_result r = parse(args, c.ex);
        // Not fatal, so a wrong result in one row does not keep the others from running.
        EXPECT_EQ(r.ok, c.ok) << r.err;
        // Rows that must fail have no check, and calling an empty std::function would throw.
        // Testing r.ok as well avoids reading the values of a failed parse.
        if (r.ok && c.check) {
            c.check(r.params);
        }
    }
}
