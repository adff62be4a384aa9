// Generation speed through vomba-server: 1, 4 and 8 parallel greedy streams over HTTP on a synthetic
// model of about 100M parameters (random f16 weights written by this program), against a direct
// vomba_decode loop of the same batches (all prompts in one batch, then one token per stream per
// step) on a context of the same shape, measured in the same run in alternating rounds. The difference
// per step is the time the server spends outside the engine: HTTP, queues, batching, sampling and stop
// rules.

#include "bench-common.h"

#include "server-model.h"

#include "vomba.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using json = nlohmann::ordered_json;

static void quiet_log(zarn_log_level level, const char * text, void *) {
    if (level == ZARN_LOG_LEVEL_ERROR) {
        fputs(text, stderr);
    }
}

namespace {

struct bench_shape {
    int n_parallel = 8;
    int n_ctx      = 0; // of the whole context
    int n_predict  = 0;
    int n_threads  = 1;
};

const char * k_prompt = "Once upon a time, in a quiet town by the sea, there lived an old clockmaker who";

// vomba-server as a child process, its output in a log file; stopped with SIGTERM.
struct server_child {
    pid_t       pid  = -1;
    int         port = -1;
    std::string log_path;

    bool start(const std::vector<std::string> & args) {
        log_path = (std::filesystem::temp_directory_path() / ("vomba-bench-server-" + std::to_string(getpid()) + ".log"))
                       .string();
        pid = server_spawn(args, log_path);
        if (pid < 0) return false;
        static const std::regex re("listening on http://[^:]+:([0-9]+)");
        for (int i = 0; i < 6000; ++i) { // 10 minutes at most: a slow machine loads a large model
            std::ifstream     f(log_path);
            std::stringstream ss;
            ss << f.rdbuf();
            const std::string text = ss.str();
            std::smatch       m;
            if (std::regex_search(text, m, re)) {
                port = std::stoi(m[1].str());
                return true;
            }
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                fprintf(stderr, "server: vomba-server ended before listening:\n%s\n", text.c_str());
                pid = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    ~server_child() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (!log_path.empty()) {
            std::remove(log_path.c_str());
        }
    }
};

// n parallel streams of n_predict greedy tokens; false when one of them failed.
bool run_streams(int port, int n, int n_predict) {
    std::atomic<int>         n_ok{ 0 };
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
        threads.emplace_back([&] {
            httplib::Client c("127.0.0.1", port);
            c.set_read_timeout(600);
            const json body = { { "prompt", k_prompt },    { "n_predict", n_predict }, { "temperature", 0 },
                                { "ignore_eos", true },    { "cache_prompt", false },  { "stream", true } };
            auto       r    = c.Post("/completion", body.dump(), "application/json");
            // the last event is the final result, which counts the tokens
            if (r && r->status == 200) {
                const size_t at = r->body.rfind("data: ");
                if (at != std::string::npos) {
                    const json last = json::parse(r->body.substr(at + 6), nullptr, false);
                    if (last.is_object() && last.value("tokens_predicted", 0) == n_predict) {
                        n_ok++;
                    }
                }
            }
        });
    }
    for (auto & t : threads) t.join();
    return n_ok.load() == n;
}

// The engine alone: the same n prompts in one batch, then n_predict - 1 steps of one token per
// sequence, greedy. Returns the whole time; step_s gets the median time of one generation step.
double direct_loop(vomba_context * ctx, const std::vector<vomba_token> & prompt, int n, int n_predict, double & step_s) {
    const vomba_vocab * vocab   = vomba_model_get_vocab(vomba_get_model(ctx));
    const int32_t       n_vocab = vomba_vocab_n_tokens(vocab);
    vomba_memory_clear(vomba_get_memory(ctx), false);
    vomba_batch b = vomba_batch_init((int32_t) prompt.size() * n, 0, 1);

    const auto t0 = std::chrono::steady_clock::now();
    for (int s = 0; s < n; ++s) {
        for (size_t i = 0; i < prompt.size(); ++i) {
            const int k        = b.n_tokens++;
            b.token[k]         = prompt[i];
            b.pos[k]           = (vomba_pos) i;
            b.n_seq_id[k]      = 1;
            b.seq_id[k][0]     = s;
            b.logits[k]        = i + 1 == prompt.size();
        }
    }
    vomba_decode(ctx, b);
    std::vector<double> steps;
    for (int t = 0; t < n_predict; ++t) {
        std::vector<vomba_token> next((size_t) n);
        for (int s = 0; s < n; ++s) {
            const float * logits = vomba_get_logits_ith(ctx, t == 0 ? (int32_t) ((s + 1) * prompt.size() - 1) : s);
            vomba_token   best   = -1;
            for (vomba_token v = 0; v < n_vocab; ++v) {
                if (vomba_vocab_is_eog(vocab, v)) continue;
                if (best < 0 || logits[v] > logits[best]) best = v;
            }
            next[(size_t) s] = best;
        }
        if (t + 1 == n_predict) break; // the last token is sampled, not decoded
        b.n_tokens = 0;
        for (int s = 0; s < n; ++s) {
            b.token[s]     = next[(size_t) s];
            b.pos[s]       = (vomba_pos) (prompt.size() + t);
            b.n_seq_id[s]  = 1;
            b.seq_id[s][0] = s;
            b.logits[s]    = true;
        }
        b.n_tokens     = n;
        const auto ts0 = std::chrono::steady_clock::now();
        vomba_decode(ctx, b);
        steps.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - ts0).count());
    }
    const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    vomba_batch_free(b);
    step_s = steps.empty() ? 0.0 : bench_median(steps);
    return total;
}

} // namespace

int main(int argc, char ** argv) {
    const bench_options opt = bench_parse_args(argc, argv);
    bench_print_header("server", opt);
    zarn_log_set(quiet_log, nullptr);
    vomba_backend_init();

    // about 104M parameters: 12 layers of width 768, 12 heads over 4 KV heads, feed-forward 3072
    tiny_model_spec spec;
    spec.name           = "bench-server";
    spec.n_layer        = opt.quick ? 2 : 12;
    spec.n_embd         = opt.quick ? 128 : 768;
    spec.n_head         = opt.quick ? 4 : 12;
    spec.n_head_kv      = opt.quick ? 2 : 4;
    spec.n_ff           = opt.quick ? 256 : 3072;
    spec.n_ctx          = 8192;
    spec.type           = ZARN_TYPE_F16;
    spec.rope_freq_base = 10000.0f;
    // small weights keep the activations of a deep random model finite
    spec.fill = [](const std::string & name, std::vector<float> & v) {
        if (name.find("norm") == std::string::npos) {
            for (float & x : v) x *= 0.05f;
        }
    };
    const std::string path =
        (std::filesystem::temp_directory_path() / ("vomba-bench-server-" + std::to_string(getpid()) + ".vorf")).string();
    if (!server_model_write(path, spec)) {
        fprintf(stderr, "server: cannot write the model to %s\n", path.c_str());
        return 1;
    }

    bench_shape shape;
    shape.n_predict = opt.quick ? 8 : 64;
    shape.n_ctx     = shape.n_parallel * 512;
    shape.n_threads = opt.n_threads;
    const int repeats = opt.quick ? 1 : 5;
    const int counts[] = { 1, 4, 8 };

    // the engine alone and the server take turns, round by round, so that both see the same machine;
    // each figure is the best of its rounds (a shared machine only ever slows a round down)
    struct figure {
        double direct_s = 0, step_s = 0, server_s = 0;
        bool   ok       = true;
    };
    std::vector<figure> figures(3);
    uint64_t            n_params = 0;
    vomba_model_params mp = vomba_model_default_params();
    vomba_model *      m  = vomba_model_load_from_file(path.c_str(), mp);
    if (m == nullptr) {
        fprintf(stderr, "server: cannot load %s\n", path.c_str());
        std::remove(path.c_str());
        return 1;
    }
    n_params                = vomba_model_n_params(m);
    vomba_context_params cp = vomba_context_default_params();
    // the shape the server gives its context for -np 8 -c n_ctx
    cp.n_ctx           = (uint32_t) shape.n_ctx;
    cp.n_seq_max       = (uint32_t) shape.n_parallel;
    cp.n_threads       = shape.n_threads;
    cp.n_threads_batch = shape.n_threads;
    vomba_context * ctx = vomba_init_from_model(m, cp);
    const std::vector<vomba_token> prompt = [&] {
        std::vector<vomba_token> t(256);
        const int n = vomba_tokenize(vomba_model_get_vocab(m), k_prompt, (int32_t) strlen(k_prompt), t.data(),
                                     (int32_t) t.size(), true, true);
        t.resize((size_t) std::max(n, 0));
        return t;
    }();
    {
        server_child srv;
        const std::string threads = std::to_string(shape.n_threads);
        if (ctx == nullptr ||
            !srv.start({ "-m", path, "--host", "127.0.0.1", "--port", "0", "-t", threads, "-tb", threads, "-np",
                         std::to_string(shape.n_parallel), "-c", std::to_string(shape.n_ctx) })) {
            vomba_free(ctx);
            vomba_model_free(m);
            std::remove(path.c_str());
            return 1;
        }
        for (size_t i = 0; i < 3; ++i) {
            double step = 0;
            direct_loop(ctx, prompt, counts[i], shape.n_predict, step); // warm-up
            figures[i].ok = run_streams(srv.port, counts[i], shape.n_predict);
        }
        for (int r = 0; r < repeats; ++r) {
            for (size_t i = 0; i < 3; ++i) {
                figure & f = figures[i];
                double step = 0;
                const double d = direct_loop(ctx, prompt, counts[i], shape.n_predict, step);
                if (r == 0 || d < f.direct_s) {
                    f.direct_s = d;
                    f.step_s   = step;
                }
                if (!f.ok) {
                    continue;
                }
                const auto t0 = std::chrono::steady_clock::now();
                f.ok = run_streams(srv.port, counts[i], shape.n_predict);
                const double w = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                f.server_s = r == 0 ? w : std::min(f.server_s, w);
            }
        }
    }
    vomba_free(ctx);
    vomba_model_free(m);
    std::remove(path.c_str());

    for (size_t i = 0; i < 3; ++i) {
        const figure & f      = figures[i];
        const double   tokens = (double) counts[i] * shape.n_predict;
        if (!f.ok) {
            printf("server streams=%d predict=%d  failed: a stream did not end with all its tokens\n", counts[i],
                   shape.n_predict);
            continue;
        }
        const double got = tokens / f.server_s, ref = tokens / f.direct_s;
        // per step (one token of every stream): what the server adds to the engine's decode
        const double outside_ms = (f.server_s - f.direct_s) / shape.n_predict * 1e3;
        printf("server streams=%d predict=%d params=%.0fM f16 threads=%d   %.1f tok/s  ref %.1f tok/s  ratio %.2f  goal 0.95"
               "  step %.2f ms  outside engine %.2f ms/step\n",
               counts[i], shape.n_predict, n_params / 1e6, shape.n_threads, got, ref, got / ref, f.step_s * 1e3,
               outside_ms);
    }
    return 0;
}
