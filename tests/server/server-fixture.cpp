#include "server-fixture.h"

#include "fixtures/tiny-model.h"
#include "fixtures/vocab-fixtures.h"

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

#ifndef VOMBA_SERVER_BIN
#    error "VOMBA_SERVER_BIN must name the server program"
#endif

namespace {

const char * k_chatml =
    "{% for message in messages %}{{'<|im_start|>' + message['role'] + '\\n' + message['content'] + '<|im_end|>' + "
    "'\\n'}}{% endfor %}{% if add_generation_prompt %}{{ '<|im_start|>assistant\\n' }}{% endif %}";

std::string write_model(const std::string & name, bool sparse, const char * arch = "vomba", bool fim = false) {
    vocab_fixture vf;
    vf.model = "gpt2";
    vocab_fixture_add_byte_level(vf);
    const int32_t bos = vf.add("<s>", 3);
    const int32_t eos = vf.add("</s>", 3);
    vf.add("<|im_start|>", 3);
    const int32_t im_end = vf.add("<|im_end|>", 3);
    vf.u32_keys  = { { "tokenizer.zarn.bos_token_id", (uint32_t) bos },
                     { "tokenizer.zarn.eos_token_id", (uint32_t) eos },
                     { "tokenizer.zarn.eot_token_id", (uint32_t) im_end } };
    if (fim) {
        const char * keys[][2] = { { "<|fim_prefix|>", "tokenizer.zarn.fim_pre_token_id" },
                                   { "<|fim_suffix|>", "tokenizer.zarn.fim_suf_token_id" },
                                   { "<|fim_middle|>", "tokenizer.zarn.fim_mid_token_id" },
                                   { "<|file_sep|>", "tokenizer.zarn.fim_sep_token_id" } };
        for (const auto & k : keys) {
            vf.u32_keys.push_back({ k[1], (uint32_t) vf.add(k[0], 3) });
        }
    }
    vf.bool_keys = { { "tokenizer.zarn.add_bos_token", true } };
    vf.str_keys  = { { "tokenizer.chat_template", k_chatml } };
    if (std::string(arch) == "vomba-embed") {
        vf.str_keys.push_back({ "tokenizer.chat_template.rerank", "<s>{query}|{document}</s>" });
    }
    vorf_context * vctx = vocab_fixture_write(vf);

    tiny_model_spec spec = tiny_model_spec_reference(ZARN_TYPE_F32, arch);
    spec.n_vocab         = (uint32_t) vf.tokens.size();
    spec.n_ctx           = 8192;
    if (sparse) {
        spec.sparse  = true;
        spec.n_layer = 6;
        spec.n_embd  = 512;
        spec.n_ff    = 2048;
        spec.n_head  = 8;
        spec.n_head_kv = 4;
    }
    const std::string arch_name = arch;
    spec.extra_kv = [vctx, arch_name](vorf_context * c) {
        vorf_set_kv(c, vctx);
        vorf_set_val_str(c, "general.architecture", arch_name.c_str()); // the vocabulary's keys name "vomba"
    };
    tiny_model  file(spec);
    const std::string path = testing::TempDir() + name + "-" + std::to_string(getpid()) + ".vorf";
    const bool        ok   = file.write(path);
    vorf_free(vctx);
    if (!ok) {
        abort();
    }
    return path;
}

} // namespace

const server_test_models & server_test_model_files() {
    static server_test_models m = [] {
        server_test_models r;
        r.chat   = write_model("server-chat", false);
        r.sparse = write_model("server-sparse", true);
        r.embed  = write_model("server-embed", false, "vomba-embed");
        r.fim    = write_model("server-fim", false, "vomba", true);
        std::atexit([] {
            std::remove(server_test_model_files().chat.c_str());
            std::remove(server_test_model_files().sparse.c_str());
            std::remove(server_test_model_files().embed.c_str());
            std::remove(server_test_model_files().fim.c_str());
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
    log_path     = testing::TempDir() + "server-log-" + std::to_string(getpid()) + "-" + std::to_string(n++) + ".txt";
    pid          = fork();
    if (pid == 0) {
        const int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        dup2(fd, 2);
        std::vector<std::string> all = { VOMBA_SERVER_BIN };
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (auto & a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
}

server_process::~server_process() {
    if (exit_code == -2 && pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    std::remove(log_path.c_str());
}

std::string server_process::log() const {
    std::ifstream     f(log_path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool server_process::wait_listening(int timeout_s) {
    static const std::regex re("listening on (http://[^:]+:([0-9]+)|unix://\\S+)");
    const auto              deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    while (std::chrono::steady_clock::now() < deadline) {
        std::smatch m;
        const std::string text = log();
        if (std::regex_search(text, m, re)) {
            if (m[2].matched) {
                port = std::stoi(m[2].str());
            }
            return true;
        }
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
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
    exit_code = -1;
    return -1;
}

void server_process::signal(int sig) const {
    kill(pid, sig);
}
