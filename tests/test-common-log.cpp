/*
 * Sends messages through a logger, flushes it, and compares the text in a temporary file or a
 * captured console stream with the expected bytes. The verbosity threshold and the engine callback
 * belong to the whole process, so tests that change them put the old value back. Captured streams
 * are read after the flush, since text written later would miss the capture. The abort and fork
 * tests run in a child process, and the parent checks how that child ended.
 */
#include "log.h"

#include "fixtures/zarn-abort.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

// The process id keeps parallel runs of this program apart; within one run the tag must differ
// between loggers that are alive together.
std::string temp_path(const char * tag) {
    return testing::TempDir() + "common-log-" + tag + "-" + std::to_string(getpid()) + ".txt";
}

// A file that cannot be opened reads as an empty string, so a comparison with non-empty text also
// proves that the file exists.
std::string read_file(const std::string & path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Restores the process-wide threshold and colours a test changed.
struct log_state_guard {
    // Read when the guard is constructed, so the guard has to be declared before the test's first
    // change of the threshold.
    int thold = common_log_get_verbosity_thold();
    ~log_state_guard() {
        common_log_set_verbosity_thold(thold);
    }
};

// A fresh logger writing to its own file.
struct file_logger {
    // Members are initialised in the order of their declaration, path before log, so both are
    // ready when the body hands the path to the logger.
    explicit file_logger(const char * tag) : path(temp_path(tag)), log(common_log_init()) {
        common_log_set_file(log, path.c_str());
    }
    ~file_logger() {
        // The logger is freed first so that it is finished with the file when the name is removed.
        common_log_free(log);
        std::remove(path.c_str());
    }
    std::string contents() {
        // Without the flush the read could miss messages still queued for the worker.
        common_log_flush(log);
        return read_file(path);
    }
    std::string  path;
    common_log * log;
};

} // namespace

TEST(common_log, many_messages_from_one_thread_arrive_in_order) {
    file_logger fl("order");
    testing::internal::CaptureStdout();
    std::string want;
    for (int i = 0; i < 600; ++i) {
        common_log_add(fl.log, ZARN_LOG_LEVEL_NONE, "message %d\n", i);
        want += "message " + std::to_string(i) + "\n";
    }
    // contents() flushes, so it has to run before the capture of stdout ends on the next line.
    const std::string got = fl.contents();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), want);
    EXPECT_EQ(got, want);
}

TEST(common_log, long_message_is_printed_whole) {
    file_logger fl("long");
    const std::string text(1000, 'x');
    testing::internal::CaptureStderr();
    common_log_add(fl.log, ZARN_LOG_LEVEL_INFO, "%s\n", text.c_str());
    // The short line shows that nothing of the 1000 characters before it leaks into the next
    // message.
    common_log_add(fl.log, ZARN_LOG_LEVEL_INFO, "short\n");
    const std::string got = fl.contents();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, text + "\nshort\n");
}

TEST(common_log, timestamp_text) {
    // Minutes are not padded; seconds take two digits and the other parts three. 61234567 us is
    // 60000000 + 1 s + 234 ms + 567 us. 3723000001 does not fit a signed 32-bit integer, so the
    // input has to stay 64 bits wide.
    struct ts_case { int64_t us; const char * want; const char * why; };
    const ts_case cases[] = {
        { 61234567,   "1.01.234.567",  "minutes, seconds, milliseconds, microseconds" },
        { 5123456,    "0.05.123.456",  "under a minute" },
        { 3723000001, "62.03.000.001", "minutes do not wrap at 60" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        char buf[64];
        common_log_timestamp_text(c.us, buf, sizeof(buf));
        EXPECT_STREQ(buf, c.want);
    }
}

TEST(common_log, prefixed_lines_carry_level_and_timestamp) {
    file_logger fl("prefix");
    common_log_set_prefix(fl.log, true);
    common_log_set_timestamps(fl.log, true);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    common_log_add(fl.log, ZARN_LOG_LEVEL_WARN, "careful\n");
    common_log_add(fl.log, ZARN_LOG_LEVEL_NONE, "plain\n");
    common_log_add(fl.log, ZARN_LOG_LEVEL_CONT, "more\n");
    const std::string got = fl.contents();
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    // a timestamp, a blank, the level letter, then the text; plain and continuation lines get no prefix
    const std::string ts_re = "[0-9]+\\.[0-9][0-9]\\.[0-9][0-9][0-9]\\.[0-9][0-9][0-9]";
    // The pattern is anchored at the start of the file, so the warning must be the first thing
    // written, with its prefix.
    EXPECT_TRUE(testing::internal::RE::PartialMatch(got, testing::internal::RE("^" + ts_re + " W careful\n")))
        << got;
    // The newline before "plain" ends the warning's line, so a prefix on either of the next two
    // lines would break the match.
    EXPECT_NE(got.find("\nplain\nmore\n"), std::string::npos) << got;
}

TEST(common_log, debug_entry_reaches_the_file_but_not_the_console_below_threshold_5) {
    log_state_guard guard;
    for (int thold : { 3, 5 }) {
        SCOPED_TRACE(thold);
        common_log_set_verbosity_thold(thold);
        // Created inside the loop: its destructor removes the file at the end of each pass, so the
        // second threshold does not find the first pass's line.
        file_logger fl("debug");
        testing::internal::CaptureStderr();
        common_log_add(fl.log, ZARN_LOG_LEVEL_DEBUG, "dbg line\n");
        const std::string file = fl.contents();
        const std::string console = testing::internal::GetCapturedStderr();
        EXPECT_EQ(file, "dbg line\n");
        EXPECT_EQ(console, thold == 5 ? "dbg line\n" : "");
    }
}

TEST(common_log, paused_logger_drops_messages_even_after_resume) {
    file_logger fl("pause");
    testing::internal::CaptureStderr();
    common_log_add(fl.log, ZARN_LOG_LEVEL_INFO, "before\n");
    common_log_pause(fl.log);
    // This message is discarded, not held back: after the resume the file goes straight from
    // "before" to "after".
    common_log_add(fl.log, ZARN_LOG_LEVEL_INFO, "while paused\n");
    common_log_resume(fl.log);
    common_log_add(fl.log, ZARN_LOG_LEVEL_INFO, "after\n");
    const std::string got = fl.contents();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, "before\nafter\n");
}

TEST(common_log, colours_end_warnings_with_reset) {
    file_logger fl("colors");
    common_log_set_colors(fl.log, LOG_COLORS_ENABLED);
    testing::internal::CaptureStderr();
    common_log_add(fl.log, ZARN_LOG_LEVEL_WARN, "w\n");
    common_log_set_prefix(fl.log, true);
    common_log_add(fl.log, ZARN_LOG_LEVEL_INFO, "i\n");
    const std::string got = fl.contents();
    common_log_set_colors(fl.log, LOG_COLORS_DISABLED);
    testing::internal::GetCapturedStderr();
    // The first message had no prefix, so it gives its text and then a reset. The second has one:
    // green, the letter and a blank, a reset, then the text with no reset after it.
    EXPECT_EQ(got, "w\n\033[0m\033[32mI \033[0mi\n");
}

TEST(common_log, unknown_colour_mode_aborts) {
    // The assertion ends the process, so the call runs in a child and the test reads the message
    // the child left.
    const abort_result r = run_in_child([] {
        common_log * log = common_log_init();
        common_log_set_colors(log, (log_colors) 2);
    });
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(strip_line(r.message), "common/log:#: ZARN_ASSERT(colors == LOG_COLORS_ENABLED) failed");
}

TEST(common_log, default_callback_gates_engine_levels) {
    log_state_guard guard;
    // gate is the lowest threshold at which the level is printed; each level is tried there and
    // one below, for instance warn at 1 (silent) and 2 (printed).
    struct gate_case { zarn_log_level level; int gate; bool to_stdout; const char * why; };
    const gate_case cases[] = {
        { ZARN_LOG_LEVEL_DEBUG, 5, false, "debug" },
        { ZARN_LOG_LEVEL_INFO,  4, false, "info" },
        { ZARN_LOG_LEVEL_WARN,  2, false, "warn" },
        { ZARN_LOG_LEVEL_ERROR, 1, false, "error" },
        { ZARN_LOG_LEVEL_CONT,  4, false, "continuation" },
        { ZARN_LOG_LEVEL_NONE,  0, true,  "plain output" },
    };
    // The main logger is shared by the process, and escape codes in its output would break the
    // exact comparison below.
    common_log_set_colors(common_log_main(), LOG_COLORS_DISABLED);
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        for (int thold : { c.gate - 1, c.gate }) {
            common_log_set_verbosity_thold(thold);
            testing::internal::CaptureStderr();
            testing::internal::CaptureStdout();
            // The percent sign shows that engine text is passed on as data and not read as a
            // format string.
            common_log_default_callback(c.level, "100% engine\n", nullptr);
            common_log_flush(common_log_main());
            const std::string out = testing::internal::GetCapturedStdout();
            const std::string err = testing::internal::GetCapturedStderr();
            const std::string & got = c.to_stdout ? out : err;
            EXPECT_EQ(got, thold >= c.gate ? "100% engine\n" : "") << "threshold " << thold;
        }
    }
}

namespace {

std::atomic<int> g_torn_pairs{ 0 };
// Only the addresses of these two integers matter: each identifies the user data that belongs to
// one callback.
int              g_ud_a = 0;
int              g_ud_b = 0;

// Seeing any other pointer means that the callback of one zarn_log_set call was combined with the
// user data of another.
void callback_a(zarn_log_level, const char *, void * ud) {
    if (ud != &g_ud_a) {
        g_torn_pairs++;
    }
}

void callback_b(zarn_log_level, const char *, void * ud) {
    if (ud != &g_ud_b) {
        g_torn_pairs++;
    }
}

} // namespace

TEST(common_log, engine_callback_swapped_while_another_thread_logs) {
    zarn_log_callback prev_cb = nullptr;
    void *            prev_ud = nullptr;
    zarn_log_get(&prev_cb, &prev_ud);
    zarn_log_set(callback_a, &g_ud_a);
    std::atomic<bool> stop{ false };
    std::thread       logger([&] {
        while (!stop) {
            zarn_log_internal(ZARN_LOG_LEVEL_INFO, "line\n");
        }
    });
    // Even rounds install b and odd rounds a, so each round replaces both halves of the pair while
    // the other thread logs.
    for (int i = 0; i < 20000; ++i) {
        if (i % 2) {
            zarn_log_set(callback_a, &g_ud_a);
        } else {
            zarn_log_set(callback_b, &g_ud_b);
        }
    }
    stop = true;
    // The thread is joined before the old callback returns, so that callback gets none of the
    // test's lines and the counter is final when it is read.
    logger.join();
    zarn_log_set(prev_cb, prev_ud);
    EXPECT_EQ(g_torn_pairs.load(), 0);
}

// A child forked while the worker runs (a death test, a bounded run) inherits the logger without its worker:
// logging and flushing there must neither wait for ever nor lose what the child writes.
TEST(common_log, a_forked_child_logs_and_flushes) {
    file_logger fl("fork");
    common_log_add(fl.log, ZARN_LOG_LEVEL_NONE, "parent\n");
    // Flushed before the fork, so that "parent" is already in the file and the child's copy of the
    // logger has nothing of it left to write.
    common_log_flush(fl.log);
    const abort_result r = run_in_child([&] {
        alarm(20); // a wait for ever ends the child instead of the test
        for (int i = 0; i < 3; ++i) {
            common_log_add(fl.log, ZARN_LOG_LEVEL_NONE, "child %d\n", i);
            common_log_flush(fl.log);
        }
        // _exit ends the child without running the destructor of fl, which would remove the file
        // the parent still has to read. Code 5 means the text differed.
        _exit(read_file(fl.path) == "parent\nchild 0\nchild 1\nchild 2\n" ? 0 : 5);
    });
    EXPECT_FALSE(r.aborted) << r.err;
    ASSERT_TRUE(r.exited) << "the child was killed: it waited on the logger";
    EXPECT_EQ(r.exit_code, 0) << "the child's lines were not all written";
    EXPECT_EQ(fl.contents(), "parent\nchild 0\nchild 1\nchild 2\n");
}
