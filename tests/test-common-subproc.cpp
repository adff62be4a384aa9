/*
 * Runs real child processes, mostly short /bin/sh scripts, to check how common_subproc starts
 * them, connects their streams, reports their exit status and stops them. The scripts print a line
 * or wait on standard input at the points where the test has to know how far the child has come,
 * so the tests don't rely on guessed delays. Tests that need a child skip themselves on builds
 * that can't start one. The helpers in front read with a time limit, so a child that never closes
 * its output fails a test instead of blocking it.
 */
#include "common.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

// Everything the stream gives until its end, or what came within the bound (a child that keeps its
// output open must not hang the test).
std::string read_all(FILE * fp, int bound_ms = 20000, bool * reached_end = nullptr) {
    std::string out;
    // Set before anything can return, so a null stream or an expired bound both leave it false.
    if (reached_end != nullptr) {
        *reached_end = false;
    }
    if (fp == nullptr) {
        return out;
    }
    // Reading goes straight to the descriptor and bypasses the FILE buffer. Bytes that read_line
    // has already drawn into that buffer don't appear here, so a script read by both should print
    // nothing after its first line until that line has been taken.
    const int  fd       = fileno(fp);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
    char       buf[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd pfd{ fd, POLLIN, 0 };
        // Waiting in slices of 100 ms lets the loop look at the deadline again even when no data
        // ever comes.
        if (poll(&pfd, 1, 100) <= 0) {
            continue;
        }
        const ssize_t n = read(fd, buf, sizeof(buf));
        // Zero means that all writers have closed the pipe; a read error is treated as the end as
        // well.
        if (n <= 0) {
            if (reached_end != nullptr) {
                *reached_end = true;
            }
            break;
        }
        out.append(buf, (size_t) n);
    }
    return out;
}

std::string read_line(FILE * fp) {
    char buf[256];
    // The newline stays in the result, and an ended stream gives an empty string.
    return fgets(buf, sizeof(buf), fp) != nullptr ? std::string(buf) : std::string();
}

bool process_gone(pid_t pid) {
    // Signal 0 delivers nothing and only tests whether the process exists. A zombie still exists,
    // so ESRCH proves that the child was also collected by its parent.
    return kill(pid, 0) != 0 && errno == ESRCH;
}

} // namespace

TEST(common_subproc, runs_children_with_their_streams) {
    if (!common_subproc::is_supported()) {
        GTEST_SKIP() << "this build starts no child processes";
    }
    setenv("VOMBA_SUBPROC_TEST_VALUE", "inherited", 1);

    struct run_case {
        std::string              script;
        int32_t                  flags;
        std::vector<std::string> env;
        const char *             cwd;
        std::string              input;
        int                      status;
        std::string              out;
        std::string              err;
        const char *             why;
    };
    // When an environment is given, nothing is inherited: VOMBA_SUBPROC_TEST_VALUE expands to
    // nothing and the output is "bar:". The script that kills itself with signal 9 ends with
    // status 128 + 9 = 137, the shell's own convention.
    const run_case cases[] = {
        { "exit 3", 0, {}, nullptr, "", 3, "", "", "exit status passed on" },
        { "echo o; echo e >&2", 0, {}, nullptr, "", 0, "o\n", "e\n", "error output on its own pipe" },
        { "echo o; echo e >&2", COMMON_SUBPROC_MERGE_STDERR, {}, nullptr, "", 0, "o\ne\n", "",
          "merged error output arrives on standard output" },
        { "echo \"$VOMBA_SUBPROC_TEST_VALUE\"", 0, {}, nullptr, "", 0, "inherited\n", "",
          "empty environment list inherits this process's" },
        { "echo \"$FOO:$VOMBA_SUBPROC_TEST_VALUE\"", 0, { "FOO=bar" }, nullptr, "", 0, "bar:\n", "",
          "a given environment replaces the inherited one" },
        { "cd -P .; pwd -P", 0, {}, "/", "", 0, "/\n", "", "working directory" },
        { "cat; exit 5", 0, {}, nullptr, "line one\nline two\n", 5, "line one\nline two\n", "",
          "standard input reaches the child and closing it ends its input" },
        { "kill -9 $$", 0, {}, nullptr, "", 128 + SIGKILL, "", "", "a signal gives 128 + its number" },
    };
    for (const run_case & c : cases) {
        SCOPED_TRACE(c.why);
        common_subproc p;
        ASSERT_TRUE(p.create({ "/bin/sh", "-c", c.script }, c.flags, c.env, c.cwd));
        EXPECT_TRUE(p.has_handle());
        ASSERT_NE(p.stdin_file(), nullptr);
        // The whole input is written before any output is read. That works while the input fits
        // into the pipes; with a large one, cat would block on its full output and the test on its
        // full input.
        fputs(c.input.c_str(), p.stdin_file());
        fflush(p.stdin_file());
        // cat ends only when its standard input does, so without this close the read below would
        // run into its time limit.
        p.close_stdin();
        EXPECT_EQ(p.stdin_file(), nullptr);
        if (c.flags & COMMON_SUBPROC_MERGE_STDERR) {
            EXPECT_EQ(p.stderr_file(), nullptr);
        }
        EXPECT_EQ(read_all(p.stdout_file()), c.out);
        // With merged output stderr_file() is null, which read_all turns into the empty string the
        // table expects.
        EXPECT_EQ(read_all(p.stderr_file()), c.err);
        EXPECT_EQ(p.join(), c.status);
        EXPECT_EQ(p.join(), c.status) << "a second join repeats the status";
        EXPECT_FALSE(p.alive());
    }
}

TEST(common_subproc, refuses_what_it_cannot_start) {
    // An object that never started a child must answer every query harmlessly, and join reports
    // -1, which no exit status can be.
    common_subproc never;
    EXPECT_FALSE(never.has_handle());
    EXPECT_FALSE(never.alive());
    EXPECT_EQ(never.stdin_file(), nullptr);
    EXPECT_EQ(never.stdout_file(), nullptr);
    EXPECT_EQ(never.stderr_file(), nullptr);
    never.terminate(0);
    EXPECT_EQ(never.join(), -1);
    if (!common_subproc::is_supported()) {
        EXPECT_FALSE(never.create({ "/bin/true" }, 0, {}, nullptr)) << "this build starts nothing";
        return;
    }

    struct refusal { std::vector<std::string> args; const char * why; };
    const refusal cases[] = {
        { {}, "no program" },
        { { "" }, "empty program name" },
        { { "/nonexistent/vomba-no-such-program" }, "program missing" },
        { { "vomba-no-such-program-on-path" }, "not found on PATH" },
    };
    // A failed start leaves the object as if create had not been called: no handle, no streams and
    // -1 from join.
    for (const refusal & c : cases) {
        SCOPED_TRACE(c.why);
        common_subproc p;
        EXPECT_FALSE(p.create(c.args, 0, {}, nullptr));
        EXPECT_FALSE(p.has_handle());
        EXPECT_EQ(p.stdout_file(), nullptr);
        EXPECT_EQ(p.join(), -1);
    }

    common_subproc p;
    ASSERT_TRUE(p.create({ "true" }, 0, {}, nullptr)) << "a bare name is found on PATH";
    // The refused second start must not disturb the first child, whose status is still collected
    // below.
    EXPECT_FALSE(p.create({ "true" }, 0, {}, nullptr)) << "one child per object";
    EXPECT_EQ(p.join(), 0);
}

TEST(common_subproc, alive_until_the_child_ends) {
    if (!common_subproc::is_supported()) {
        GTEST_SKIP() << "this build starts no child processes";
    }
    common_subproc p;
    // The shell blocks in read until its input closes, so it is certain to be running at the first
    // alive() check. Closing the input ends read, and the script goes on to exit 7.
    ASSERT_TRUE(p.create({ "/bin/sh", "-c", "read x; exit 7" }, 0, {}, nullptr));
    EXPECT_TRUE(p.alive());
    p.close_stdin();
    bool ended = false;
    for (int i = 0; i < 2000 && !ended; ++i) { // at most 20 s
        ended = !p.alive();
        if (!ended) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    EXPECT_TRUE(ended) << "an ended child is not alive before it is joined";
    // Noticing the end through alive() must not lose the exit status.
    EXPECT_EQ(p.join(), 7);
}

TEST(common_subproc, terminate_asks_then_kills) {
    if (!common_subproc::is_supported()) {
        GTEST_SKIP() << "this build starts no child processes";
    }
    struct stop_case { std::string script; int timeout_ms; int status; const char * why; };
    // The scripts print ready after the trap is installed, so the signal can't arrive before the
    // child ignores it. In the first script exec replaces the shell, which makes sleep itself the
    // receiver. The expected statuses are 143 for SIGTERM and 137 for SIGKILL.
    const stop_case cases[] = {
        { "echo ready; exec sleep 60", 10000, 128 + SIGTERM, "a child that honours the request ends by it" },
        { "trap '' TERM; echo ready; while :; do sleep 1; done", 300, 128 + SIGKILL,
          "a child that ignores the request is killed after the time-out" },
        { "trap '' TERM; echo ready; while :; do sleep 1; done", 0, 128 + SIGKILL, "time-out 0 kills at once" },
    };
    for (const stop_case & c : cases) {
        SCOPED_TRACE(c.why);
        common_subproc p;
        ASSERT_TRUE(p.create({ "/bin/sh", "-c", c.script }, 0, {}, nullptr));
        EXPECT_EQ(read_line(p.stdout_file()), "ready\n");
        // one thread reads the output while another stops the child
        std::string rest;
        std::thread reader([&] { rest = read_all(p.stdout_file()); });
        p.terminate(c.timeout_ms);
        // The thread writes rest, so it must have finished before rest is read. It finishes
        // because the child's end closes the pipe.
        reader.join();
        EXPECT_EQ(rest, "");
        EXPECT_EQ(p.join(), c.status);
        EXPECT_FALSE(p.alive());
        p.terminate(0); // after the end: nothing to do
    }
}

TEST(common_subproc, terminate_reaches_what_the_child_started) {
    if (!common_subproc::is_supported()) {
        GTEST_SKIP() << "this build starts no child processes";
    }
    common_subproc p;
    // the background sleep holds the output pipe: end of file arrives only when it is gone too
    ASSERT_TRUE(p.create({ "/bin/sh", "-c", "sleep 60 & echo started; wait" }, 0, {}, nullptr));
    EXPECT_EQ(read_line(p.stdout_file()), "started\n");
    p.terminate(5000);
    // read_all returns an empty string both at the end of file and when its time runs out, so this
    // flag is needed to tell the two apart.
    bool reached_end = false;
    EXPECT_EQ(read_all(p.stdout_file(), 20000, &reached_end), "");
    EXPECT_TRUE(reached_end) << "the background sleep kept running";
    // The status is that of the shell, which the request ends while it waits for its background
    // job.
    EXPECT_EQ(p.join(), 128 + SIGTERM);
}

TEST(common_subproc, destroying_the_owner_ends_an_unjoined_child) {
    if (!common_subproc::is_supported()) {
        GTEST_SKIP() << "this build starts no child processes";
    }
    pid_t pid = -1;
    {
        common_subproc p;
        // The shell prints its own process id, and exec keeps that id, so the number read back
        // belongs to the sleep.
        ASSERT_TRUE(p.create({ "/bin/sh", "-c", "echo $$; exec sleep 60" }, 0, {}, nullptr));
        pid = (pid_t) std::stol(read_line(p.stdout_file()));
        EXPECT_FALSE(process_gone(pid));
        // Both objects are destroyed at the end of the block, and only the one that now holds the
        // child may end it.
        common_subproc moved(std::move(p));
        EXPECT_FALSE(p.has_handle()) << "a move takes the child along";
        EXPECT_TRUE(moved.alive());
    }
    EXPECT_TRUE(process_gone(pid)) << "killed and collected, no zombie left";
}
