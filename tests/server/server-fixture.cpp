/*
 * Writes the model files once per process, runs the server as a child whose output goes to a log
 * file, and learns its state from that log and from waitpid. exit_code starts at -2, meaning the
 * child has not been collected; wait_listening and wait_exit replace it when they collect the
 * child, and the destructor kills only while it is still -2. A test calls wait_listening first,
 * since that fills the port a client needs.
 */
#include "server-fixture.h"

#include "server-model.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <regex>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

std::string write_model(const std::string & name, bool sparse, const char * arch = "vomba", bool fim = false,
                        uint32_t n_ctx_train = 8192, void (*tweak)(tiny_model_spec &) = nullptr, bool spm = false) {
    tiny_model_spec spec = tiny_model_spec_reference(ZARN_TYPE_F32, arch);
    spec.n_ctx           = n_ctx_train;
    // The tweak runs after the context length is set and may change it; the sparse sizes below are
    // written later and win over the tweak.
    if (tweak) {
        tweak(spec);
    }
    if (sparse) {
        spec.sparse    = true;
        spec.n_layer   = 6;
        spec.n_embd    = 512;
        spec.n_ff      = 2048;
        spec.n_head    = 8;
        spec.n_head_kv = 4;
    }
    server_model_options opt;
    opt.fim             = fim;
    opt.spm             = spm;
    // Compares the text, not the pointers, so any "vomba-embed" string selects the rerank
    // template.
    opt.rerank_template = std::string(arch) == "vomba-embed";
    const std::string path = testing::TempDir() + name + "-" + std::to_string(getpid()) + ".vorf";
    if (!server_model_write(path, spec, opt)) {
        // A failed write ends the whole test program, not only the current test.
        abort();
    }
    return path;
}

} // namespace

const server_test_models & server_test_model_files() {
    // The lambda runs on the first call only, and that call writes all the models, even for a test
    // that needs just one.
    static server_test_models m = [] {
        server_test_models r;
        r.chat   = write_model("server-chat", false);
        r.sparse = write_model("server-sparse", true);
        r.embed  = write_model("server-embed", false, "vomba-embed");
        r.fim    = write_model("server-fim", false, "vomba", true);
        r.short_ctx = write_model("server-short", false, "vomba", false, 100);
        r.swa = write_model("server-swa", false, "gemma2", false, 8192, tiny_model_spec_gemma2);
        r.chat_spm = write_model("server-chat-spm", false, "vomba", false, 8192, nullptr, true);
        std::atexit([] {
            std::remove(server_test_model_files().chat.c_str());
            std::remove(server_test_model_files().sparse.c_str());
            std::remove(server_test_model_files().embed.c_str());
            std::remove(server_test_model_files().fim.c_str());
            std::remove(server_test_model_files().short_ctx.c_str());
            std::remove(server_test_model_files().swa.c_str());
            std::remove(server_test_model_files().chat_spm.c_str());
        });
        return r;
    }();
    return m;
}

httplib::Client server_test_client(int port, int read_timeout_s) {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(5);
    c.set_read_timeout(read_timeout_s);
    return c;
}

int server_test_free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family      = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose; getsockname then reads back the port it picked.
    a.sin_port        = 0;
    bind(fd, (sockaddr *) &a, sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd, (sockaddr *) &a, &len);
    const int port = ntohs(a.sin_port);
    close(fd);
    return port;
}

server_process::server_process(const std::vector<std::string> & args) {
    static int n = 0;
    // The pid separates parallel test programs and the counter separates servers within one.
    log_path     = testing::TempDir() + "server-log-" + std::to_string(getpid()) + "-" + std::to_string(n++) + ".txt";
    pid          = server_spawn(args, log_path);
}

server_process::~server_process() {
    // Once the child is collected its pid may belong to another process, so it must not be
    // signalled again. A pid of -1 would make kill address every process it can reach.
    if (exit_code == -2 && pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    std::remove(log_path.c_str());
}

std::string server_process::log() const {
    std::ifstream     f(log_path);
    std::stringstream ss;
    // Until the child has created the file this gives an empty string, which the waiting loops
    // take as "not yet".
    ss << f.rdbuf();
    return ss.str();
}

bool server_process::wait_log(const std::string & text, int timeout_s) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    for (;;) {
        // The log is read before the clock, so even a time-out of 0 checks once.
        if (log().find(text) != std::string::npos) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool server_process::wait_listening(int timeout_s) {
    static const std::regex re("listening on (http://[^:]+:([0-9]+)|unix://\\S+)");
    const auto              deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    while (std::chrono::steady_clock::now() < deadline) {
        std::smatch m;
        // The match refers into this string, so it needs a name and must outlive m.
        const std::string text = log();
        if (std::regex_search(text, m, re)) {
            if (m[2].matched) {
                port = std::stoi(m[2].str());
            }
            return true;
        }
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            // Keeps the shell's convention: exit code 3 stays 3, death by SIGKILL (9) becomes 137.
            // The child is now collected, so wait_exit has to return this stored value.
            exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

int server_process::wait_exit(int timeout_s) {
    if (exit_code != -2) {
        return exit_code;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return exit_code;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    // Differs from -2, so later calls return -1 at once and the destructor leaves the pid alone.
    exit_code = -1;
    return -1;
}

void server_process::signal(int sig) const {
    kill(pid, sig);
}
