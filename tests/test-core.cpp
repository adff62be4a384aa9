// Logging, fatal errors, page memory, status texts, clock and threadpool parameters.

// Named as library files name themselves: a compiler cache that leaves path maps out of its key can hand
// back an object whose __FILE__ was spelt from another folder.
#define ZARN_FILE "tests/test-core.cpp"
#include "fixtures/zarn-abort.h"
#include "zarn.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// Fails whenever it is called, so it belongs in a child process. Nothing may be inserted between
// the assertion and the constant below this function: that constant finds the assertion's line as
// its own line minus 2. The expression's text is part of the expected message too.
void failing_assert() {
    ZARN_ASSERT(1 + 1 == 3);
}
const int k_failing_assert_line = __LINE__ - 2;

TEST(core_abort, assertion_line_reaches_callback_whole) {
    abort_result r = run_in_child(failing_assert);
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(r.message, "tests/test-core.cpp:" + std::to_string(k_failing_assert_line) + ": ZARN_ASSERT(1 + 1 == 3) failed");
    // with a callback nothing else is printed: no second copy, no backtrace
    EXPECT_EQ(r.err, "");
}

TEST(core_abort, abort_message_is_formatted_and_cut_at_buffer_end) {
    abort_result r = run_in_child([] { ZARN_ABORT("bad value %d in %s", 7, "slot"); });
    EXPECT_TRUE(r.aborted);
    // strip_line puts # in place of the line number, so this text stays valid when code above the
    // abort moves.
    EXPECT_EQ(strip_line(r.message), "tests/test-core.cpp:#: bad value 7 in slot");

    // 5000 characters overflow the buffer even before the file and line prefix is counted. The
    // prefix takes its share of the 2047 characters, so fewer than 2047 of the x's survive.
    const std::string long_text(5000, 'x');
    r = run_in_child([&] { ZARN_ABORT("%s", long_text.c_str()); });
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(r.message.size(), 2047u); // 2048-byte buffer with its terminator
}

TEST(core_abort, callback_cannot_prevent_abort) {
    zarn_abort_callback_t prev = zarn_set_abort_callback(abort_capture_callback);
    // One call does two things: it puts the earlier callback back, and its return value shows that
    // the setter hands out the callback it replaces.
    EXPECT_EQ(zarn_set_abort_callback(prev), abort_capture_callback);

    abort_result r = run_in_child([] {
        // This replaces the callback in the child with one that records nothing, so only the way
        // the child ended is checked and not r.message.
        zarn_set_abort_callback([](const char *) { /* returns normally */ });
        ZARN_ABORT("fatal error");
    });
    EXPECT_TRUE(r.aborted);
}

struct backtrace_case {
    // Null and "" are different cases here: null unsets the variable, while "" sets it with no
    // text, which already suppresses the trace.
    const char * no_backtrace; // value of ZARN_NO_BACKTRACE, or null for unset
    bool         expect_native;
    const char * why;
};

const backtrace_case k_backtrace_cases[] = {
    { nullptr, true,  "default prints the native backtrace" },
    { "",      false, "an empty value counts: only presence matters" },
    { "1",     false, "set suppresses it" },
};

TEST(core_abort, default_path_prints_line_then_backtrace) {
    for (const backtrace_case & c : k_backtrace_cases) {
        SCOPED_TRACE(c.why);
        abort_result r = run_in_child([&] {
            // An inherited value would send the child down the debugger route and change what it
            // prints. The variables are changed inside the child so that the test process keeps
            // its own environment.
            unsetenv("ZARN_BACKTRACE_LLDB");
            if (c.no_backtrace) {
                setenv("ZARN_NO_BACKTRACE", c.no_backtrace, 1);
            } else {
                unsetenv("ZARN_NO_BACKTRACE");
            }
            ZARN_ABORT("fatal error");
        }, /*with_callback=*/false);
        EXPECT_TRUE(r.aborted);
        // No capturing callback was installed, so the text has to turn up on stderr instead of in
        // the message.
        EXPECT_EQ(r.message, "");
        const size_t nl = r.err.find('\n');
        ASSERT_NE(nl, std::string::npos);
        EXPECT_EQ(strip_line(r.err.substr(0, nl)), "tests/test-core.cpp:#: fatal error");
        const bool native = r.err.find("WARNING: Using native backtrace. Set ZARN_BACKTRACE_LLDB for more info.\n") != std::string::npos;
        EXPECT_EQ(native, c.expect_native);
        // With the trace suppressed, the first newline must also be the last character: its index
        // is nl, so the total size is nl + 1.
        if (!c.expect_native) {
            EXPECT_EQ(r.err.size(), nl + 1);
        }
    }
}

TEST(core_abort, debugger_backtrace_says_which_program_it_starts) {
    // an empty search path: neither debugger starts, so the child falls back to the native trace
    abort_result r = run_in_child([] {
        // The mere presence of this variable would suppress the whole trace, including the three
        // debugger lines checked below.
        unsetenv("ZARN_NO_BACKTRACE");
        setenv("ZARN_BACKTRACE_LLDB", "1", 1);
        setenv("PATH", "/nonexistent-zarn-test-dir", 1);
        ZARN_ABORT("fatal error");
    }, /*with_callback=*/false);
    EXPECT_TRUE(r.aborted);
    // The search text stops before the process number, which differs from run to run.
    EXPECT_NE(r.err.find("zarn_print_backtrace: starting gdb from PATH to attach to process "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("zarn_print_backtrace: gdb did not start, starting lldb from PATH"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("zarn_print_backtrace: lldb did not start either, native backtrace follows"), std::string::npos) << r.err;
    // The warning advises setting ZARN_BACKTRACE_LLDB, which is already set here, so the fallback
    // must print its trace without it.
    EXPECT_EQ(r.err.find("WARNING: Using native backtrace"), std::string::npos);
}

TEST(core_log, short_and_long_messages_arrive_whole) {
    struct len_case { size_t len; const char * why; };
    // The lengths sit on both sides of the switch to the heap: 127 characters and the terminator
    // fill 128 bytes, while 128 characters need 129.
    const len_case cases[] = {
        { 0,    "empty text" },
        { 127,  "fills the stack buffer exactly" },
        { 128,  "one past: formatted again on the heap" },
        { 5000, "far past" },
    };
    for (const len_case & c : cases) {
        SCOPED_TRACE(c.why);
        // A fresh capture for each case, so that cap.text holds this message alone and not the
        // earlier ones as well.
        log_capture cap;
        const std::string text(c.len, 'a');
        zarn_log_internal(ZARN_LOG_LEVEL_INFO, "%s", text.c_str());
        EXPECT_EQ(cap.text, text);
    }
}

TEST(core_log, null_format_does_nothing_and_level_is_passed) {
    // The callback is a plain function pointer, so its lambda can't capture and needs a static to
    // write to. Being static, the list outlives one run of the test and has to be cleared first.
    static std::vector<int> levels;
    levels.clear();
    zarn_log_callback prev_cb;
    void * prev_ud;
    zarn_log_get(&prev_cb, &prev_ud);
    zarn_log_set([](enum zarn_log_level level, const char *, void *) { levels.push_back(level); }, nullptr);
    // A null format must return before the callback is reached. WARN is used for this call alone,
    // so a stray WARN at the front of the list would give it away.
    zarn_log_internal(ZARN_LOG_LEVEL_WARN, nullptr);
    ZARN_LOG_ERROR("x");
    ZARN_LOG_CONT("y");
    zarn_log_set(prev_cb, prev_ud);
    EXPECT_EQ(levels, (std::vector<int>{ ZARN_LOG_LEVEL_ERROR, ZARN_LOG_LEVEL_CONT }));
}

TEST(core_log, null_callback_restores_default_and_keeps_user_data) {
    zarn_log_callback prev_cb;
    void * prev_ud;
    zarn_log_get(&prev_cb, &prev_ud);

    int marker = 0;
    zarn_log_set(nullptr, &marker);
    zarn_log_callback cb;
    void * ud;
    zarn_log_get(&cb, &ud);
    EXPECT_EQ(cb, zarn_log_callback_default);
    EXPECT_EQ(ud, &marker);

    // The logger now holds the address of a local variable, so the saved pair must go back before
    // this function returns, or later log calls would be given a dangling pointer.
    zarn_log_set(prev_cb, prev_ud);
}

TEST(core_log, default_callback_writes_text_unchanged_to_stderr) {
    abort_result r = run_in_child([] {
        ZARN_LOG_WARN("first %d\n", 1);
        // The expected text has neither a level prefix nor an added newline, so this piece must
        // end the output exactly as it was passed.
        ZARN_LOG_CONT("no newline");
        setenv("ZARN_NO_BACKTRACE", "1", 1);
        zarn_print_backtrace(); // nothing at all
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.err, "first 1\nno newline");
}

TEST(core_memory, page_aligned_zero_filled) {
    const size_t page = (size_t) sysconf(_SC_PAGESIZE);
    const size_t huge = (size_t) 2 << 20;
    struct size_case { size_t size; size_t align; const char * why; };
    // With 4096-byte pages the first size is 12293 bytes, five into a fourth page. The last is
    // 5242885 bytes: two large pages of 2097152 and a tail of 1048581.
    const size_case cases[] = {
        { 3 * page + 5,       page, "a few pages" },
        { huge,               huge, "one large page: trimmed to a large-page boundary" },
        { 5 * huge / 2 + 5,   huge, "large pages and a tail of small ones" },
    };
    for (const size_case & c : cases) {
        SCOPED_TRACE(c.why);
        unsigned char * p = (unsigned char *) zarn_aligned_malloc(c.size);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ((uintptr_t) p % c.align, 0u);
        // Steps of 97 bytes touch each page, and at shifting offsets, since 97 shares no factor
        // with a power of two. The zeros must be read before the memset below overwrites them.
        for (size_t i = 0; i < c.size; i += 97) {
            ASSERT_EQ(p[i], 0) << i;
        }
        memset(p, 0xAB, c.size); // the whole range is mapped
        // The size is passed again on release, so a caller has to remember what it asked for.
        zarn_aligned_free(p, c.size);
    }
    zarn_aligned_free(nullptr, 123); // ignored
}

TEST(core_memory, zero_and_impossible_sizes_return_null_with_one_line) {
    {
        log_capture cap;
        EXPECT_EQ(zarn_aligned_malloc(0), nullptr);
        EXPECT_EQ(cap.text, "Behavior may be unexpected when allocating 0 bytes for zarn_aligned_malloc!\n");
    }
    {
        log_capture cap;
        // 2^62 bytes divided by 2^20 gives 2^42 = 4398046511104, the MB figure in the expected
        // line.
        const size_t huge = (size_t) 1 << 62;
        EXPECT_EQ(zarn_aligned_malloc(huge), nullptr);
        EXPECT_EQ(cap.text, "zarn_aligned_malloc: insufficient memory (attempted to allocate 4398046511104.00 MB)\n");
    }
}

TEST(core_status, texts_including_unknown_values) {
    struct status_case { int status; const char * text; };
    // The known values run from -2 to 1. The first and last rows lie just outside that range, one
    // on each side, and must share the unknown text.
    const status_case cases[] = {
        { -3, "ZARN status: unknown" },
        { -2, "ZARN status: error (failed to allocate memory)" },
        { -1, "ZARN status: error (operation failed)" },
        {  0, "ZARN status: success" },
        {  1, "ZARN status: warning (operation aborted)" },
        {  2, "ZARN status: unknown" },
    };
    for (const status_case & c : cases) {
        EXPECT_STREQ(zarn_status_to_string((enum zarn_status) c.status), c.text) << c.status;
    }
}

TEST(core_identity, version_commit_and_guid) {
    EXPECT_STREQ(zarn_version(), "0.18.0");
    const std::string commit = zarn_commit();
    EXPECT_EQ(commit.size(), 9u);
    EXPECT_EQ(commit.find_first_not_of("0123456789abcdef"), std::string::npos) << commit;

    zarn_guid a = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16 };
    zarn_guid b;
    memcpy(b, a, sizeof(a));
    EXPECT_TRUE(zarn_guid_matches(&a, &b));
    // Flipping one bit of the last byte, then one of the first, shows that the comparison covers
    // both ends of the 16 bytes. The second XOR with 1 turns 17 back into 16, so the final check
    // differs in b[0] alone.
    b[15] ^= 1;
    EXPECT_FALSE(zarn_guid_matches(&a, &b));
    b[15] ^= 1;
    b[0] ^= 0x80;
    EXPECT_FALSE(zarn_guid_matches(&a, &b));
}

TEST(core_clock, monotonic_and_consistent_units) {
    zarn_time_init();
    const int64_t us0 = zarn_time_us();
    const int64_t ms0 = zarn_time_ms();
    usleep(2000);
    const int64_t us1 = zarn_time_us();
    const int64_t ms1 = zarn_time_ms();
    // us0 is read before the sleep and us1 after it, and usleep waits for at least the time asked,
    // so the difference can't be below 2000. There is no upper limit, because a busy machine may
    // sleep longer.
    EXPECT_GE(us1 - us0, 2000);
    EXPECT_GE(ms1, ms0);
    // ms0 was read before us1, so this holds only if both clocks count from the same origin and
    // their units differ by exactly 1000.
    EXPECT_LE(ms0, us1 / 1000);
    EXPECT_EQ(zarn_cycles_per_ms(), 1000);
    EXPECT_GE(zarn_cycles(), 0);
}

TEST(core_threadpool_params, defaults_and_match) {
    zarn_threadpool_params p = zarn_threadpool_params_default(6);
    EXPECT_EQ(p.n_threads, 6);
    EXPECT_EQ(p.prio, ZARN_SCHED_PRIO_NORMAL);
    EXPECT_EQ(p.poll, 50u);
    EXPECT_FALSE(p.strict_cpu);
    EXPECT_FALSE(p.paused);
    for (int i = 0; i < ZARN_MAX_N_THREADS; ++i) {
        ASSERT_FALSE(p.cpumask[i]) << i;
    }

    zarn_threadpool_params q;
    // Filled with a nonzero pattern first, so that a compared field which init forgets to set
    // shows up as a mismatch with p.
    memset(&q, 0x5A, sizeof(q));
    zarn_threadpool_params_init(&q, 6);
    EXPECT_TRUE(zarn_threadpool_params_match(&p, &q));

    q.paused = true;
    EXPECT_TRUE(zarn_threadpool_params_match(&p, &q)) << "paused is not part of the shape";

    struct diff_case { void (*change)(zarn_threadpool_params &); const char * why; };
    const diff_case diffs[] = {
        { [](zarn_threadpool_params & x) { x.cpumask[511] = true; }, "last mask entry" },
        { [](zarn_threadpool_params & x) { x.n_threads = 7; },       "thread count" },
        { [](zarn_threadpool_params & x) { x.prio = ZARN_SCHED_PRIO_HIGH; }, "priority" },
        { [](zarn_threadpool_params & x) { x.poll = 0; },            "poll level" },
        { [](zarn_threadpool_params & x) { x.strict_cpu = true; },   "strict placement" },
    };
    for (const diff_case & d : diffs) {
        // Each change is made to a new copy of p, so exactly one field differs and a mismatch
        // can't come from an earlier case.
        zarn_threadpool_params x = p;
        d.change(x);
        EXPECT_FALSE(zarn_threadpool_params_match(&p, &x)) << d.why;
    }
}

// Threads that take the section in turn never meet inside it and lose no update; each end lets the next
// start through. Run in a child under an alarm, so a section never released fails the test instead of
// hanging it.
TEST(core_critical_section, guards_and_releases) {
    // These are the child's exit codes, the one way its findings reach the parent.
    enum { ok = 0, overlapped = 1, lost_updates = 2 };
    const abort_result r = run_in_child([] {
        // If a thread waits forever, SIGALRM ends the child after 120 seconds. It then did not
        // exit by itself, which r.exited reports.
        alarm(120);
        constexpr int    n_threads = 4;
        constexpr int    n_rounds  = 2000;
        std::atomic<int> inside{ 0 };
        std::atomic<bool> met{ false };
        long             count = 0; // plain on purpose: only the section guards it
        std::vector<std::thread> workers;
        for (int t = 0; t < n_threads; ++t) {
            workers.emplace_back([&] {
                for (int i = 0; i < n_rounds; ++i) {
                    zarn_critical_section_start();
                    // fetch_add returns the count before this thread was added, so anything but 0
                    // means that another thread is still between start and end.
                    if (inside.fetch_add(1) != 0) {
                        met = true;
                    }
                    ++count;
                    // This must come before the section is released: otherwise the next thread
                    // could enter, still see 1 and report an overlap that did not happen.
                    inside.fetch_sub(1);
                    zarn_critical_section_end();
                }
            });
        }
        for (std::thread & w : workers) {
            w.join();
        }
        // zarn_init takes the section itself
        zarn_free(zarn_init({ 1024, nullptr, false }));
        // Overlap is reported ahead of lost updates, since it is the likely cause of them. The
        // full count is 4 * 2000 = 8000. _exit ends the child without running the exit handlers it
        // shares with the test process.
        _exit(met ? overlapped : count != (long) n_threads * n_rounds ? lost_updates : ok);
    });
    // This has to be an ASSERT: the exit code means nothing if a signal ended the child.
    ASSERT_TRUE(r.exited) << "the child did not finish: a section was never released\n" << r.err;
    EXPECT_NE(r.exit_code, overlapped) << "two threads were inside the section at once";
    EXPECT_NE(r.exit_code, lost_updates) << "updates made inside the section were lost";
    EXPECT_EQ(r.exit_code, ok);
}

TEST(core_files, fopen_opens_and_fails_plainly) {
    // mkstemp writes the chosen name over the X's, so the path must be a writable array and not a
    // pointer to a literal.
    char path[] = "/tmp/zarn-fopen-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    FILE * f = zarn_fopen(path, "wb");
    ASSERT_NE(f, nullptr);
    fclose(f);
    unlink(path);
    EXPECT_EQ(zarn_fopen("/nonexistent-zarn-dir/x", "rb"), nullptr);
}

} // namespace
