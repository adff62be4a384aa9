// Child processes on POSIX: posix_spawn with pipes for the three standard streams. The child leads a
// process group of its own, so terminate() also reaches what it started (a shell's commands).
#include "common.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

extern char ** environ;

namespace {

// Behind common_subproc::handle. The child is collected only under the mutex, and until then its
// process id (and so its group id) cannot be reused: a signal sent under the mutex never reaches a
// stranger.
struct subproc_state {
    pid_t      pid = -1;
    std::mutex mutex;
    bool       reaped = false;
    int        status = -1;
};

subproc_state * state_of(uint64_t handle) {
    return reinterpret_cast<subproc_state *>(static_cast<uintptr_t>(handle));
}

// Whether the child has ended (it may still wait to be collected). Caller holds the mutex.
bool has_exited(subproc_state & st) {
    if (st.reaped) {
        return true;
    }
    siginfo_t info;
    memset(&info, 0, sizeof(info));
    if (waitid(P_PID, (id_t) st.pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        return errno == ECHILD;
    }
    return info.si_pid != 0;
}

void signal_group(subproc_state & st, int sig) {
    if (!st.reaped) {
        kill(-st.pid, sig);
        kill(st.pid, sig); // also when the child left its group
    }
}

// Collects the child. Caller holds the mutex.
void reap(subproc_state & st) {
    if (st.reaped) {
        return;
    }
    int raw = 0;
    pid_t r;
    do {
        r = waitpid(st.pid, &raw, 0);
    } while (r < 0 && errno == EINTR);
    st.reaped = true;
    if (r != st.pid) {
        st.status = -1;
    } else if (WIFEXITED(raw)) {
        st.status = WEXITSTATUS(raw);
    } else if (WIFSIGNALED(raw)) {
        st.status = 128 + WTERMSIG(raw);
    } else {
        st.status = -1;
    }
}

void close_fd_pair(int fds[2]) {
    for (int i = 0; i < 2; ++i) {
        if (fds[i] >= 0) {
            close(fds[i]);
            fds[i] = -1;
        }
    }
}

void close_file(FILE *& fp) {
    if (fp != nullptr) {
        fclose(fp);
        fp = nullptr;
    }
}

} // namespace

common_subproc::~common_subproc() {
    close_file(stdin_fp);
    close_file(stdout_fp);
    close_file(stderr_fp);
    subproc_state * st = state_of(handle);
    if (st != nullptr) {
        std::lock_guard<std::mutex> lock(st->mutex);
        if (!st->reaped) {
            signal_group(*st, SIGKILL);
            reap(*st);
        }
    }
    delete st;
}

common_subproc::common_subproc(common_subproc && other) noexcept :
    handle(other.handle), stdin_fp(other.stdin_fp), stdout_fp(other.stdout_fp), stderr_fp(other.stderr_fp) {
    other.handle    = 0;
    other.stdin_fp  = nullptr;
    other.stdout_fp = nullptr;
    other.stderr_fp = nullptr;
}

common_subproc & common_subproc::operator=(common_subproc && other) noexcept {
    if (this != &other) {
        common_subproc taken(std::move(other));
        std::swap(handle, taken.handle);
        std::swap(stdin_fp, taken.stdin_fp);
        std::swap(stdout_fp, taken.stdout_fp);
        std::swap(stderr_fp, taken.stderr_fp);
    } // taken now holds the old child and ends it
    return *this;
}

bool common_subproc::is_supported() {
    return true;
}

bool common_subproc::create(const std::vector<std::string> & args, int32_t flags, const std::vector<std::string> & env,
                            const char * cwd) {
    if (handle != 0 || args.empty() || args[0].empty()) {
        return false;
    }
    const bool merge = (flags & COMMON_SUBPROC_MERGE_STDERR) != 0;

    int p_in[2]  = { -1, -1 };
    int p_out[2] = { -1, -1 };
    int p_err[2] = { -1, -1 };
    // close-on-exec: a child started at the same moment by another thread must not hold these ends,
    // or this child would never see end of file on its input
    if (pipe2(p_in, O_CLOEXEC) != 0 || pipe2(p_out, O_CLOEXEC) != 0 || (!merge && pipe2(p_err, O_CLOEXEC) != 0)) {
        close_fd_pair(p_in);
        close_fd_pair(p_out);
        close_fd_pair(p_err);
        return false;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, p_in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, p_out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, merge ? p_out[1] : p_err[1], STDERR_FILENO);
    if (cwd != nullptr && cwd[0] != '\0') {
        posix_spawn_file_actions_addchdir_np(&actions, cwd);
    }

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t mask;
    sigemptyset(&mask);
    posix_spawnattr_setsigmask(&attr, &mask);
    // ignored signals survive exec: the server ignores SIGPIPE, its children must not
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : { SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2 }) {
        sigaddset(&defaults, sig);
    }
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::vector<char *> argv;
    argv.reserve(args.size() + 1);
    for (const std::string & a : args) {
        argv.push_back(const_cast<char *>(a.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char *> envp;
    if (!env.empty()) {
        envp.reserve(env.size() + 1);
        for (const std::string & e : env) {
            envp.push_back(const_cast<char *>(e.c_str()));
        }
        envp.push_back(nullptr);
    }

    pid_t     pid = -1;
    const int rc  = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), env.empty() ? environ : envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);

    close(p_in[0]);
    close(p_out[1]);
    if (!merge) {
        close(p_err[1]);
    }
    if (rc != 0) {
        close(p_in[1]);
        close(p_out[0]);
        if (!merge) {
            close(p_err[0]);
        }
        return false;
    }

    auto * st = new subproc_state();
    st->pid   = pid;
    handle    = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(st));
    stdin_fp  = fdopen(p_in[1], "w");
    stdout_fp = fdopen(p_out[0], "r");
    stderr_fp = merge ? nullptr : fdopen(p_err[0], "r");
    return true;
}

bool common_subproc::has_handle() const {
    return handle != 0;
}

bool common_subproc::alive() {
    subproc_state * st = state_of(handle);
    if (st == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> lock(st->mutex);
    return !has_exited(*st);
}

FILE * common_subproc::stdin_file() {
    return stdin_fp;
}

FILE * common_subproc::stdout_file() {
    return stdout_fp;
}

FILE * common_subproc::stderr_file() {
    return stderr_fp;
}

void common_subproc::close_stdin() {
    close_file(stdin_fp);
}

void common_subproc::terminate(int timeout_ms) {
    subproc_state * st = state_of(handle);
    if (st == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(st->mutex);
        if (st->reaped) {
            return;
        }
        signal_group(*st, SIGTERM);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(st->mutex);
            if (has_exited(*st)) {
                return;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                signal_group(*st, SIGKILL);
                return;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int common_subproc::join() {
    subproc_state * st = state_of(handle);
    if (st == nullptr) {
        return -1;
    }
    {
        std::lock_guard<std::mutex> lock(st->mutex);
        if (st->reaped) {
            return st->status;
        }
    }
    // wait without collecting, so that terminate() on another thread can still signal safely
    siginfo_t info;
    int       r;
    do {
        memset(&info, 0, sizeof(info));
        r = waitid(P_PID, (id_t) st->pid, &info, WEXITED | WNOWAIT);
    } while (r != 0 && errno == EINTR);
    std::lock_guard<std::mutex> lock(st->mutex);
    reap(*st);
    return st->status;
}
