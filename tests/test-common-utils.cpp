/*
 * Covers the CPU, build information, control vector, token, embedding and training helpers of the
 * common library. Argument parsing and numeric rules are checked with tables, while the token and
 * dataset tests run the engine on a small shared test model. Code that aborts or that would change
 * the test process for good runs in a forked child, whose exit code and error output are examined
 * instead. Warnings are compared as text through a log capture. Tests that change the process's
 * CPU affinity or write files put things back before they end.
 */
#include "common.h"
#include "log.h"

#include "common-test-util.h"

#include "common-fixture.h"
#include "fixtures/vorf-builder.h"
#include "fixtures/zarn-abort.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// Taking the array by reference keeps its length in the type, so a mask of another size doesn't
// compile. The result lists the set CPUs in ascending order, which lets it be compared directly
// with cpu_span.
std::vector<int> set_cpus(const bool (&mask)[COMMON_MAX_N_CPUS]) {
    std::vector<int> out;
    for (int i = 0; i < COMMON_MAX_N_CPUS; ++i) {
        if (mask[i]) {
            out.push_back(i);
        }
    }
    return out;
}

// Both ends are included, so cpu_span(0, 3) has four entries; a start above the end gives an empty
// list.
std::vector<int> cpu_span(int a, int b) {
    std::vector<int> out;
    for (int i = a; i <= b; ++i) {
        out.push_back(i);
    }
    return out;
}

// The same tag gives the same path within one process, so a second file written with it replaces
// the first.
std::string temp_path(const std::string & tag) {
    return testing::TempDir() + "common-utils-" + tag + "-" + std::to_string(getpid()) + ".vorf";
}

} // namespace

TEST(common_cpu, parse_cpu_range) {
    struct range_case { const char * text; bool ok; std::vector<int> cpus; const char * message; };
    // A missing start means 0 and a missing end means 511, the last of the 512 places; 512 itself
    // is already out of bounds. A reversed range such as 8-4 is accepted and selects nothing.
    const range_case cases[] = {
        { "-",     true,  cpu_span(0, 511), "" },
        { "4-",    true,  cpu_span(4, 511), "" },
        { "-3",    true,  cpu_span(0, 3),   "" },
        { "8-4",   true,  {},               "" },
        { "2-5",   true,  cpu_span(2, 5),   "" },
        { "4",     false, {},               "Format of CPU range is invalid! Expected [<start>]-[<end>].\n" },
        { "0-512", false, {},               "End index out of bounds!\n" },
        { "512-",  false, {},               "Start index out of bounds!\n" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.text);
        // A new mask for each row, since the parser sets bits in whatever mask it is given and
        // those of an earlier row would show up in the next.
        bool mask[COMMON_MAX_N_CPUS] = { false };
        bool ok = false;
        const std::string log = common_test_captured_log([&] { ok = common_parse_cpu_range(c.text, mask); });
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(set_cpus(mask), c.cpus);
        if (!c.ok) {
            // The whole log is compared, so a second message would fail as well. Its tag is the
            // name of the logging function cut to 12 characters, which turns
            // common_parse_cpu_range into common_parse.
            EXPECT_EQ(log, std::string("cmn  common_parse: ") + c.message);
        }
    }
    bool mask[COMMON_MAX_N_CPUS] = { false };
    // Text that is no number ends in an exception and not in the false that a wrong format or
    // bound gives, so callers have two kinds of failure to handle.
    EXPECT_THROW(common_parse_cpu_range("a-3", mask), std::invalid_argument);
}

TEST(common_cpu, parse_cpu_mask) {
    struct mask_case { const char * text; bool ok; std::vector<int> cpus; const char * message; };
    // Digits are hexadecimal with or without the 0x prefix: 0x5 is binary 101 and selects CPUs 0
    // and 2, and 10 is sixteen and selects CPU 4. Only a small x counts as a prefix, so in 0X1 the
    // X is refused as a digit. Positions in the message count from the start of the text, prefix
    // included. In 1g the first digit stands for CPUs 4 to 7 and has already set bit 4 when the g
    // is refused, so a failed parse can leave bits behind.
    const mask_case cases[] = {
        { "0x5",  true,  { 0, 2 }, "" },
        { "10",   true,  { 4 },    "" },
        { "0X1",  false, {},       "Invalid hex character 'X' at position 1\n" },
        { "0x",   true,  {},       "" },
        { "Ff",   true,  cpu_span(0, 7), "" },
        { "0xg",  false, {},       "Invalid hex character 'g' at position 2\n" },
        { "1g",   false, { 4 },    "Invalid hex character 'g' at position 1\n" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.text);
        bool mask[COMMON_MAX_N_CPUS] = { false };
        bool ok = false;
        const std::string log = common_test_captured_log([&] { ok = common_parse_cpu_mask(c.text, mask); });
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(set_cpus(mask), c.cpus);
        if (!c.ok) {
            EXPECT_EQ(log, std::string("cmn  common_parse: ") + c.message);
        }
    }
}

TEST(common_cpu, default_thread_count_stays_within_the_cpus_the_process_may_use) {
    cpu_set_t saved;
    CPU_ZERO(&saved);
    // Saved first, because the loop below narrows the set of CPUs of the running thread.
    ASSERT_EQ(sched_getaffinity(0, sizeof(saved), &saved), 0);
    // The allowed CPUs need not be numbered from 0 or without gaps, so their real numbers are
    // collected and the cases pick from this list.
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; c++) {
        if (CPU_ISSET(c, &saved)) {
            cpus.push_back(c);
        }
    }
    ASSERT_FALSE(cpus.empty());
    struct mask_case { size_t n_cpus; int lo, hi; const char * why; };
    // The exact count depends on the machine: two logical CPUs may be one physical core or two.
    // The rows therefore give bounds instead of one number.
    const mask_case cases[] = {
        { 1, 1, 1, "held to one CPU: one thread" },
        { 2, 1, 2, "two CPUs: at most two, one when they are hyper-threads of one core" },
        { cpus.size(), 1, (int) cpus.size(), "every CPU it had: at most one per CPU" },
    };
    for (const mask_case & c : cases) {
        if (c.n_cpus > cpus.size()) {
            continue; // the machine gives this process fewer CPUs
        }
        SCOPED_TRACE(c.why);
        cpu_set_t set;
        CPU_ZERO(&set);
        for (size_t i = 0; i < c.n_cpus; i++) {
            CPU_SET(cpus[i], &set);
        }
        ASSERT_EQ(sched_setaffinity(0, sizeof(set), &set), 0);
        const int n = common_cpu_get_num_physical_cores();
        EXPECT_GE(n, c.lo);
        EXPECT_LE(n, c.hi);
        EXPECT_EQ(common_cpu_get_num_math(), n);
    }
    // Without this, the tests that run later in this process would inherit the CPU set of the last
    // case.
    ASSERT_EQ(sched_setaffinity(0, sizeof(saved), &saved), 0);
}

TEST(common_cpu, postprocess_cpu_params) {
    common_cpu_params gen;
    // Two CPUs for eight threads draws a warning, but the request stands: the thread count is
    // still 8 when it is copied further down.
    gen.cpumask[0] = gen.cpumask[1] = true;
    gen.n_threads = 8;
    const std::string log = common_test_captured_log([&] { common_postprocess_cpu_params(gen); });
    EXPECT_EQ(log, "cmn  common_postp: Not enough set bits in CPU mask (2) to satisfy requested thread count: 8\n");

    // With no thread count given, the default is filled in from the machine, so the expected
    // number is asked for at run time.
    common_cpu_params unset;
    EXPECT_EQ(common_test_captured_log([&] { common_postprocess_cpu_params(unset); }), "") << "an empty mask warns about nothing";
    EXPECT_EQ(unset.n_threads, common_cpu_get_num_math());
    EXPECT_GT(unset.n_threads, 0);

    common_cpu_params batch;
    gen.priority = ZARN_SCHED_PRIO_HIGH;
    // Parameters that were left unset take over the thread count, the priority and the mask of the
    // second argument.
    common_test_captured_log([&] { common_postprocess_cpu_params(batch, &gen); });
    EXPECT_EQ(batch.n_threads, 8);
    EXPECT_EQ(batch.priority, ZARN_SCHED_PRIO_HIGH);
    EXPECT_TRUE(batch.cpumask[1]);

    const zarn_threadpool_params tpp = common_threadpool_params_from_cpu_params(gen);
    EXPECT_EQ(tpp.n_threads, 8);
    EXPECT_EQ(tpp.prio, ZARN_SCHED_PRIO_HIGH);
    EXPECT_FALSE(tpp.cpumask[1]) << "the mask is copied only once a mask option was parsed";
    // Nothing but this flag changes between the two conversions, so the flag alone decides whether
    // the mask is passed on.
    gen.mask_valid = true;
    EXPECT_TRUE(common_threadpool_params_from_cpu_params(gen).cpumask[1]);
}

TEST(common_cpu, process_priority) {
    EXPECT_TRUE(common_set_process_priority(ZARN_SCHED_PRIO_NORMAL));
    // raising the priority needs a right this test may not have: then a warning and false
    // the child exits 10 when raised (and the nice value is the realtime one), 11 when refused, 12 when it
    // says raised but the nice value did not change
    const abort_result r = run_in_child([] {
        const bool ok = common_set_process_priority(ZARN_SCHED_PRIO_REALTIME);
        // _exit skips the usual clean-up at process end, so a warning still waiting in the log
        // would be lost without this flush.
        common_log_flush(common_log_main());
        // -1 is a valid nice value as well as getpriority's error result, so errno has to be
        // cleared first and checked afterwards to tell them apart.
        errno = 0;
        const int nice_now = getpriority(PRIO_PROCESS, 0);
        _exit(!ok ? 11 : (nice_now == -20 && errno == 0) ? 10 : 12);
    });
    EXPECT_FALSE(r.aborted);
    ASSERT_TRUE(r.exited);
    // Both outcomes are right, depending on the rights of the user. What must not happen is a
    // mismatch between the return value, the warning and the real nice value; exit code 12 reports
    // that and fails in the other branch.
    if (r.exit_code == 10) {
        EXPECT_EQ(r.err, "") << "raised without a warning";
    } else {
        EXPECT_EQ(r.exit_code, 11) << "reported raised, but the process kept its nice value";
        EXPECT_NE(r.err.find("failed to set process priority 3 : "), std::string::npos) << r.err;
    }
}

TEST(common_build, build_info) {
    const std::string info = vomba_build_info();
    EXPECT_EQ(info, std::string(vomba_build_info())) << "stable across calls";
    EXPECT_EQ(vomba_build_info(), vomba_build_info());
    EXPECT_EQ(info, "b" + std::to_string(vomba_build_number()) + "-" + vomba_commit());
    // The part after the dash may hold any small letter, not just hex digits, so a word in place
    // of a commit hash passes too.
    EXPECT_TRUE(testing::internal::RE::FullMatch(info, testing::internal::RE("b[0-9]+-[0-9a-z]+"))) << info;
    // Ties this test to builds for Linux on x86_64.
    EXPECT_STREQ(vomba_build_target(), "Linux x86_64");

}

TEST(common_control_vector, loading) {
    // The type defaults to F32, so a row names it only when it wants another.
    struct cv_tensor { std::string name; std::vector<float> values; zarn_type type = ZARN_TYPE_F32; };
    // ASSERT_TRUE returns from the function it stands in, here the lambda, which must therefore
    // return nothing. A failed write is recorded, but the calling test goes on.
    const auto write_file = [](const std::string & path, const std::vector<cv_tensor> & tensors) {
        vorf_builder b;
        for (const auto & t : tensors) {
            if (t.type == ZARN_TYPE_F32) {
                b.tensor_f32(t.name, { (int64_t) t.values.size() }, t.values);
            } else {
                // Other types get two zero bytes for each value, which is the size of half
                // precision. The content doesn't matter, as such a tensor must be refused for its
                // type.
                b.tensor(t.name, t.type, { (int64_t) t.values.size() },
                         std::vector<uint8_t>(t.values.size() * 2, 0));
            }
        }
        ASSERT_TRUE(b.write(path));
    };
    const std::vector<float> v = { 1, 2, 3, 4 };
    const std::string two_layers = temp_path("two");
    // Layer 2 is left out on purpose, to show what happens to a gap.
    write_file(two_layers, { { "direction.1", v }, { "direction.3", v } });

    {
        const auto r = common_control_vector_load({ { 2.0f, two_layers } });
        EXPECT_EQ(r.n_embd, 4);
        // There is no slot for layer 0, so layer L starts at (L - 1) * 4. Layers 1 to 3 give 12
        // values: the first four doubled by the strength of 2, four zeros for the missing layer 2,
        // and the doubled values again for layer 3.
        EXPECT_EQ(r.data, (std::vector<float>{ 2, 4, 6, 8, 0, 0, 0, 0, 2, 4, 6, 8 }));
    }
    {
        // Several files are added up, each times its own strength: 1 * v + -1 * v leaves 12 zeros,
        // which is still a valid result with a width of 4.
        const auto r = common_control_vector_load({ { 1.0f, two_layers }, { -1.0f, two_layers } });
        EXPECT_EQ(r.n_embd, 4);
        EXPECT_EQ(r.data, std::vector<float>(12, 0.0f));
    }

    struct bad_case { std::vector<cv_tensor> tensors; const char * message; const char * why; };
    // A usable tensor is named direction.N with N of at least 1, holds F32 values and has the same
    // width as the others in its file. The row with differing widths sets four values against two.
    const bad_case cases[] = {
        { { { "direction.0", v } }, "invalid (zero) direction tensor layer index in ", "layer zero" },
        { { { "weights", v } }, "invalid/unparsable direction tensor layer index in ", "not a direction" },
        { { { "direction.-2", v } }, "invalid/unparsable direction tensor layer index in ", "negative layer" },
        { { { "direction.100000", v } }, "direction tensor layer index 100000 in ", "layer far too large" },
        { { { "direction.1", v }, { "direction.2", { 1, 2 } } }, "does not match previous dimensions", "widths differ" },
        { { { "direction.1", v, ZARN_TYPE_F16 } }, "invalid (non-F32) direction tensor type in ", "half precision" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        const std::string path = temp_path("bad");
        write_file(path, c.tensors);
        common_control_vector_data r;
        const std::string log = common_test_captured_log([&] { r = common_control_vector_load({ { 1.0f, path } }); });
        // A width of -1 marks the failure, since nothing is thrown.
        EXPECT_EQ(r.n_embd, -1);
        EXPECT_TRUE(r.data.empty());
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
        // Three messages are expected: the cause, the skipped file and, because it was the only
        // one, the lack of any valid file.
        EXPECT_NE(log.find("skipping " + path + " due to invalid direction tensors"), std::string::npos) << log;
        EXPECT_NE(log.find("cmn  common_contr: no valid control vector files passed\n"), std::string::npos) << log;
        std::remove(path.c_str());
    }
    {
        // An empty list ends in the same failure as a list whose files were all refused.
        common_control_vector_data r;
        const std::string log = common_test_captured_log([&] { r = common_control_vector_load({}); });
        EXPECT_EQ(r.n_embd, -1);
        EXPECT_NE(log.find("no valid control vector files passed"), std::string::npos);
    }
    std::remove(two_layers.c_str());
}

TEST(common_tokens, tokenize_and_pieces) {
    const common_test_model & m = common_shared_model();
    const vomba_vocab * vocab = vomba_model_get_vocab(m.model);

    // Empty text still gives the start token when special tokens are asked for, and nothing at all
    // otherwise.
    EXPECT_EQ(common_tokenize(vocab, "", true), std::vector<vomba_token>{ m.bos });
    EXPECT_TRUE(common_tokenize(vocab, "", false).empty());
    const std::vector<vomba_token> hello = common_tokenize(vocab, "hello", false);
    // The test model turns each of these letters into a token of its own.
    EXPECT_EQ(hello.size(), 5u);
    EXPECT_EQ(common_detokenize(vocab, hello), "hello");

    // a long text needs the second call of the size protocol
    const std::string long_text(300, 'x');
    // 300 letters and the start token make 301.
    EXPECT_EQ(common_tokenize(vocab, long_text, true).size(), 301u);

    const std::string piece = common_token_to_piece(vocab, m.long_special, true);
    EXPECT_GT(piece.size(), 22u);
    EXPECT_EQ(piece, m.long_special_text);
    // The last argument lets the text of a special token be recognised, so the whole string
    // becomes one token and not a run of letters.
    EXPECT_EQ(common_tokenize(vocab, m.long_special_text, false, true), std::vector<vomba_token>{ m.long_special });
    EXPECT_EQ(common_detokenize(vocab, { m.long_special, m.long_special }, true), m.long_special_text + m.long_special_text);

    // an engine error is not a length: it once became a resize past the largest string
    EXPECT_THROW(common_token_to_piece(vocab, vomba_vocab_n_tokens(vocab), true), std::invalid_argument);
}

TEST(common_tokens, batches_probe_and_checkpoints) {
    vomba_context * ctx = common_test_context(256, 2);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(common_context_can_seq_rm(ctx), COMMON_CONTEXT_SEQ_RM_TYPE_PART);

    // The batch has room for 8 tokens. The prompt takes 7 of them, the start token and six
    // letters, and the overflow check at the end relies on the same limit.
    vomba_batch batch = vomba_batch_init(8, 0, 1);
    const std::vector<vomba_token> prompt = common_tokenize(ctx, "abcdef", true);
    for (size_t i = 0; i < prompt.size(); ++i) {
        // Logits are asked for at the last token only, the one a next token would be predicted
        // from.
        common_batch_add(batch, prompt[i], (vomba_pos) i, { 0 }, i + 1 == prompt.size());
    }
    ASSERT_EQ(vomba_decode(ctx, batch), 0);

    common_prompt_checkpoint cp;
    cp.update_pos((int64_t) prompt.size(), 0, (int32_t) prompt.size() - 1);
    EXPECT_TRUE(cp.update_tgt(ctx, 0, 1));
    EXPECT_TRUE(cp.update_dft(nullptr, 0, 1)) << "no draft context: nothing to save";
    EXPECT_FALSE(cp.empty());
    // With no draft state saved, the size is that of the target's data alone.
    EXPECT_EQ(cp.size(), cp.data_tgt.size());

    const vomba_token next = 'q';
    // Decodes one token at the position right behind the prompt. The logits are copied into a
    // vector, so the first result can still be compared after the second decode. The position must
    // be free again before the next call, which is why the sequence is emptied and restored in
    // between.
    const auto decode_next = [&] {
        common_batch_clear(batch);
        common_batch_add(batch, next, (vomba_pos) prompt.size(), { 0 }, true);
        EXPECT_EQ(vomba_decode(ctx, batch), 0);
        const float * l = vomba_get_logits_ith(ctx, -1);
        return std::vector<float>(l, l + vomba_vocab_n_tokens(vomba_model_get_vocab(vomba_get_model(ctx))));
    };
    const std::vector<float> first = decode_next();

    // Empties sequence 0 completely, so equal logits afterwards can come only from the restored
    // checkpoint.
    vomba_memory_seq_rm(vomba_get_memory(ctx), 0, -1, -1);
    EXPECT_TRUE(cp.load_tgt(ctx, 0, 1));
    const std::vector<float> again = decode_next();
    EXPECT_EQ(first, again) << "the restored checkpoint gives the same next logits";

    // a state of the wrong size is reported, never fatal: the sequence is left empty
    common_prompt_checkpoint cut = cp;
    // Five bytes are missing from a copy; cp itself stays whole.
    cut.data_tgt.resize(cut.data_tgt.size() - 5);
    bool loaded = true;
    const std::string log = common_test_captured_log([&] { loaded = cut.load_tgt(ctx, 0, 1); });
    EXPECT_FALSE(loaded);
    EXPECT_NE(log.find("checkpoint size mismatch: expected " + std::to_string(cut.data_tgt.size()) + ", got 0"),
              std::string::npos)
        << log;
    // -1 is the highest position of an empty sequence. A half-restored state would show a position
    // here.
    EXPECT_EQ(vomba_memory_seq_pos_max(vomba_get_memory(ctx), 0), -1);

    cp.clear();
    EXPECT_TRUE(cp.empty());
    EXPECT_EQ(cp.n_tokens, 0);
    EXPECT_EQ(cp.id_task, -1);
    EXPECT_TRUE(cp.load_tgt(ctx, 0, 1)) << "empty: nothing happens";

    const std::string s = common_string_from(ctx, std::vector<vomba_token>{ 'a', 'b' });
    EXPECT_EQ(s, "[ 'a':97, 'b':98 ]");

    // a full batch is a fatal error, not a write past its arrays
    const abort_result r = run_in_child([&] {
        common_batch_clear(batch);
        for (int i = 0; i < 9; ++i) {
            common_batch_add(batch, 1, i, { 0 }, false);
        }
    });
    EXPECT_TRUE(r.aborted);
    // The line number is replaced by # before the comparison, so edits to the source don't break
    // this test.
    EXPECT_EQ(strip_line(r.message),
              "common/common:#: ZARN_ASSERT(batch.seq_id[batch.n_tokens] && \"vomba_batch size exceeded\") failed");
    vomba_batch_free(batch);
    vomba_free(ctx);
}

TEST(common_tokens, prompt_batch_decode) {
    vomba_context * ctx = common_test_context(256, 1);
    ASSERT_NE(ctx, nullptr);
    const std::vector<vomba_token> tokens = common_tokenize(ctx, "abcd", true);
    const std::string state = testing::TempDir() + "common-session-" + std::to_string(getpid()) + ".bin";
    int32_t n_past = 0;
    // n_past is passed by reference and moves forward by the number of decoded tokens, here from 0
    // to 5.
    EXPECT_TRUE(common_prompt_batch_decode(ctx, tokens, tokens.size(), n_past, 256, state, true));
    EXPECT_EQ(n_past, (int32_t) tokens.size());
    EXPECT_EQ(access(state.c_str(), F_OK), 0) << "session saved before the last token";
    // Removed so that the check after the next call can tell whether that call writes a new file.
    std::remove(state.c_str());

    const std::vector<vomba_token> more = { 'e' };
    EXPECT_TRUE(common_prompt_batch_decode(ctx, more, 1, n_past, 256, state, true));
    EXPECT_EQ(n_past, (int32_t) tokens.size() + 1);
    EXPECT_NE(access(state.c_str(), F_OK), 0) << "one new token saves no session";
    // Decoding zero tokens counts as success.
    EXPECT_TRUE(common_prompt_batch_decode(ctx, more, 0, n_past, 256, state, false));
    EXPECT_TRUE(common_replay_last_token(ctx, 'f', n_past));
    vomba_free(ctx);
}

TEST(common_embd, normalize_and_similarity) {
    struct norm_case { std::vector<float> in; int mode; std::vector<float> want; const char * why; };
    // Mode 0 scales the largest absolute value to 32760: { 1, -2 } is multiplied by 16380. Mode 2
    // divides by the length, 5 for { 3, 4 }, and mode 1 by the sum of absolute values, 4 for { 1,
    // 3 }. A zero vector has to stay zero and must not become a division by zero.
    const norm_case cases[] = {
        { { 1, -2 }, 0,  { 16380, -32760 }, "int16 range" },
        { { 3, 4 },  2,  { 0.6f, 0.8f },    "Euclidean" },
        { { 0, 0 },  2,  { 0, 0 },          "zero vector" },
        { { 1, 3 },  1,  { 0.25f, 0.75f },  "sum of absolute values" },
        { { 1, 3 },  -1, { 1, 3 },          "none" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<float> out(c.in.size());
        common_embd_normalize(c.in.data(), out.data(), (int) c.in.size(), c.mode);
        for (size_t i = 0; i < out.size(); ++i) {
            // The tolerance grows with the expected value: about 16 for 16380, but 0.001 for
            // values up to 1.
            EXPECT_NEAR(out[i], c.want[i], 1e-3 * std::max(1.0f, std::fabs(c.want[i])));
        }
    }
    const float a[] = { 1, 2, 3 };
    const float z[] = { 0, 0, 0 };
    EXPECT_NEAR(common_embd_similarity_cos(a, a, 3), 1.0f, 1e-6);
    // The cosine would divide by zero when a length is 0, so these cases have fixed answers: 0
    // when one vector is zero and 1 when both are.
    EXPECT_EQ(common_embd_similarity_cos(a, z, 3), 0.0f);
    EXPECT_EQ(common_embd_similarity_cos(z, z, 3), 1.0f);

    EXPECT_EQ(common_opt_get_optimizer("ADAMW"), 0);
    EXPECT_EQ(common_opt_get_optimizer("sgd"), 1);
    // This matches neither known name, and 2 stands for that; the beginning of a name is not
    // enough.
    EXPECT_EQ(common_opt_get_optimizer("adam"), 2);

    common_lr_opt lr;
    lr.lr0 = 1e-4f;
    lr.lr_min = 1e-6f;
    lr.decay_epochs = 0;
    lr.epochs = 10;
    // Called once the fields are set and before the first get_lr.
    lr.init();
    common_test_captured_log([&] {
        EXPECT_FLOAT_EQ(lr.get_lr(10), 1e-6f);
        // The rate falls exponentially from 1e-4 to 1e-6, a ratio of 100, over all 10 epochs.
        // Halving it takes 10 / log2(100), about 1.5 epochs, and there the rate must be 5e-5.
        EXPECT_NEAR(lr.get_lr(10.0f / std::log2(100.0f)), 5e-5f, 1e-9f);
    });
}

TEST(common_opt, learning_rate_parameters_follow_the_epoch) {
    common_lr_opt lr;
    lr.lr0 = 1e-3f;
    lr.lr_min = 1e-4f;
    lr.epochs = 4;
    lr.wd = 0.25f;
    lr.init();
    struct epoch_case { unsigned epoch; float want; const char * why; };
    const epoch_case cases[] = {
        { 0, 1e-3f, "the first epoch starts at lr0" },
        { 2, (float) (1e-3 * std::pow(2.0, -std::log2(10.0) / 4 * 2)), "halfway the rate has fallen by the root of the ratio" },
        { 4, 1e-4f, "from the last decay epoch on the rate is lr_min" },
    };
    for (const epoch_case & c : cases) {
        SCOPED_TRACE(c.why);
        // The function gets a pointer to lr and takes the epoch from there, so it must be set
        // before the call.
        lr.epoch = c.epoch;
        zarn_opt_optimizer_params p;
        const std::string log = common_test_captured_log([&] { p = common_opt_lr_pars(&lr); });
        EXPECT_NEAR(p.adamw.alpha, c.want, 1e-3 * c.want);
        EXPECT_EQ(p.sgd.alpha, p.adamw.alpha);
        EXPECT_EQ(p.adamw.wd, 0.25f);
        EXPECT_EQ(p.sgd.wd, 0.25f);
        EXPECT_EQ(p.adamw.beta1, 0.9f) << "the rest are the defaults";
        EXPECT_EQ(p.adamw.beta2, 0.999f);
        EXPECT_NE(log.find("lr="), std::string::npos);
    }
}

TEST(common_opt, dataset_of_context_windows_with_shifted_labels) {
    vomba_context * ctx = common_test_context(16, 1);
    ASSERT_NE(ctx, nullptr);
    // Read back from the context and not assumed to be the 16 asked for, as everything below is
    // computed from the real size.
    const int n = (int) vomba_n_ctx(ctx);
    std::vector<vomba_token> tokens((size_t) n + 24);
    for (size_t i = 0; i < tokens.size(); ++i) {
        // Each token's value gives away its index, so the checks below can tell where a window
        // starts.
        tokens[i] = (vomba_token) (100 + i);
    }
    zarn_opt_dataset_t ds = common_opt_dataset_init(ctx, tokens, 5);
    // A datapoint needs n tokens and one more for the last label. Of the n + 24 tokens, 23 are
    // left for moving the window, and steps of 5 fit in 4 times, whatever n is.
    ASSERT_EQ(zarn_opt_dataset_ndata(ds), 23 / 5);
    std::vector<int32_t> data((size_t) n), labels((size_t) n);
    // Index 3 is the last of the four datapoints, numbered from 0.
    zarn_opt_dataset_get_batch_host(ds, data.data(), data.size() * sizeof(int32_t), labels.data(), 3);
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(data[i], 100 + 15 + i) << "datapoint 3 starts at token 3 * 5";
        EXPECT_EQ(labels[i], data[i] + 1) << "each label is the next token";
    }
    zarn_opt_dataset_free(ds);

    struct short_case { size_t n_tokens; int64_t stride; const char * why; };
    // With n tokens the last label has no next token. With n + 1 the count is (n + 1 - n - 1) / 1
    // = 0 datapoints, which is refused as well. A stride of 0 would be a division by zero in the
    // same formula.
    const short_case shorts[] = {
        { (size_t) n,     1, "fewer tokens than one context and its next token" },
        { (size_t) n + 1, 1, "a context and its next token, but no room for one stride" },
        { (size_t) n + 24, 0, "a zero stride" },
    };
    for (const short_case & c : shorts) {
        SCOPED_TRACE(c.why);
        const std::vector<vomba_token> few(tokens.begin(), tokens.begin() + (long) c.n_tokens);
        EXPECT_THROW(common_opt_dataset_init(ctx, few, c.stride), std::invalid_argument);
    }
    vomba_free(ctx);
}
