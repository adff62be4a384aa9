// Generation speed through vomba-server: 1, 4 and 8 parallel greedy streams over HTTP on a synthetic
// model of about 100M parameters (random f16 weights written by this program), against a direct
// vomba_decode loop of the same batches (all prompts in one batch, then one token per stream per
// step, each step building its batch and picking every stream's token through the sampler chain a
// server request gets, end-of-generation tokens biased out as ignore_eos does) on a context of the
// same shape, measured in the same run in alternating rounds.
//
// The goal is on the generation steps: the client notes when each event of a stream arrives, and a
// server step is the time over the steps in which every stream generates (from the last stream's first
// token to the first stream's last one) divided by their count; the engine's step is the span of the
// direct loop after the prompts, in which every stream generates at every step. Their difference is
// the time the server spends outside the engine per step: HTTP, queues, batching, sampling and stop
// rules. The client's threads run as SCHED_BATCH, so that their wake-ups do not preempt the server's
// threads on the processors they share, as a client on another machine would not. The prompt stage
// (the server takes the prompts as their requests come in, in more than one batch when they come
// apart) and the whole requests are printed beside it.
//
// --against PATH runs a second server program (another build) beside this build's one, both taking
// their turn in every round after the same engine-alone run, so that two builds compare in one run on
// the same load; --rounds N and --streams 4,8 narrow a run to what it is for.
//
// Each process learns its own worker count for a graph from the waits it measures, and on a shared
// machine that count wanders (3 to 11 for the same decode in one run), which moves a step more than
// anything the server does. So both sides run every graph on one count: the median of the counts the
// engine alone chose by itself over its warm-up decodes of this run (before any server starts), or the
// N of --workers N; the server gets it through ZARN_CPU_FORCE_WORKERS, which it inherits. --workers 0
// leaves each process its own choice.

#include "bench-common.h"

#include "common.h"
#include "sampling.h"
#include "server-model.h"

#include "vomba.h"
#include "zarn-cpu.h"
#include "zarn-cpu/threadpool.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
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

    bool start(const std::vector<std::string> & args, const std::string & binary, int tag) {
        log_path = (std::filesystem::temp_directory_path() /
                    ("vomba-bench-server-" + std::to_string(getpid()) + "-" + std::to_string(tag) + ".log"))
                       .string();
        pid = server_spawn(args, log_path, "", binary);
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

// One run of n parallel streams, from the first request to the last byte of the last answer.
struct stream_run {
    bool   ok      = false;
    double wall_s  = 0; // the whole run
    double first_s = 0; // until every stream had its first token
    double step_s  = 0; // the median over the streams of one generation step
    long   events  = 0; // server-sent events of all streams
};

// The count of generated tokens an event of a /completion stream names, -1 when it names none.
int tokens_predicted(const std::string & event) {
    static const std::string key = "\"tokens_predicted\":";
    const size_t at = event.find(key);
    return at == std::string::npos ? -1 : atoi(event.c_str() + at + key.size());
}

// The processor time of a server's threads until now, by their part: the connection threads run as
// SCHED_BATCH and the helper that wakes readers as SCHED_IDLE; the rest (main loop, pool) is the engine's.
// From the scheduler's nanosecond counts of each thread, so threads that end in between are lost (the
// connection pool's permanent workers serve every stream of a run).
struct server_cpu {
    double http_s = 0, helper_s = 0, other_s = 0;
};

server_cpu read_server_cpu(pid_t pid) {
    server_cpu c;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    std::error_code   ec;
    for (const auto & e : std::filesystem::directory_iterator(dir, ec)) {
        std::ifstream st(e.path() / "stat"), ss(e.path() / "schedstat");
        std::string   line;
        double        ns = 0;
        if (!std::getline(st, line) || !(ss >> ns)) continue;
        // the policy is the 41st field; the name in parentheses may hold spaces
        const size_t rp = line.rfind(')');
        if (rp == std::string::npos) continue;
        std::istringstream rest(line.substr(rp + 2));
        std::string        field;
        int                policy = 0;
        for (int k = 3; k <= 41 && rest >> field; ++k) {
            if (k == 41) policy = atoi(field.c_str());
        }
        (policy == SCHED_BATCH ? c.http_s : policy == SCHED_IDLE ? c.helper_s : c.other_s) += ns * 1e-9;
    }
    return c;
}

// n parallel streams of n_predict greedy tokens; ok is false when one of them failed.
stream_run run_streams(int port, int n, int n_predict) {
    using clock = std::chrono::steady_clock;
    struct stream {
        bool                           ok = false;
        long                           events = 0;
        std::vector<clock::time_point> at; // at[k - 1]: when the event naming k tokens first arrived
    };
    std::vector<stream>      streams((size_t) n);
    std::vector<std::thread> threads;
    const auto               t0 = clock::now();
    for (int i = 0; i < n; ++i) {
        threads.emplace_back([&, i] {
            // the client stands in for one on another machine: woken by every event, it must not
            // preempt the server's threads on the processors both share (the engine-alone loop has none)
            sched_param sp{};
            pthread_setschedparam(pthread_self(), SCHED_BATCH, &sp);
            stream &        st = streams[(size_t) i];
            httplib::Client c("127.0.0.1", port);
            c.set_read_timeout(600);
            httplib::Request req;
            req.method = "POST";
            req.path   = "/completion";
            req.headers.emplace("Content-Type", "application/json");
            req.body = json{ { "prompt", k_prompt },    { "n_predict", n_predict }, { "temperature", 0 },
                             { "ignore_eos", true },    { "cache_prompt", false },  { "stream", true } }
                           .dump();
            std::string pending; // the part of an event not yet complete
            req.content_receiver = [&](const char * d, size_t len, uint64_t, uint64_t) {
                const auto now = clock::now();
                pending.append(d, len);
                for (size_t end = pending.find("\n\n"); end != std::string::npos; end = pending.find("\n\n")) {
                    const int k = tokens_predicted(pending.substr(0, end));
                    pending.erase(0, end + 2);
                    st.events++;
                    if (k <= (int) st.at.size()) continue;
                    st.at.resize((size_t) k, now); // a count skipped by an event that named several tokens
                }
                return true;
            };
            httplib::Response res;
            httplib::Error    err;
            // the final event counts every token of the stream
            st.ok = c.send(req, res, err) && res.status == 200 && (int) st.at.size() == n_predict;
        });
    }
    for (auto & t : threads) t.join();
    stream_run r;
    r.wall_s = std::chrono::duration<double>(clock::now() - t0).count();
    r.ok     = true;
    // the steps in which every stream generates: from the last stream's first token to the first
    // stream's last one. Before it the server also decodes the prompts of requests that came later,
    // after it fewer streams are left: the engine-alone loop has neither kind of step
    clock::time_point win0 = t0, win1 = clock::time_point::max();
    for (const auto & st : streams) {
        r.events += st.events;
        r.ok = r.ok && st.ok && st.at.size() >= 2;
        if (!r.ok) return r;
        win0 = std::max(win0, st.at.front());
        win1 = std::min(win1, st.at.back());
    }
    r.first_s = std::chrono::duration<double>(win0 - t0).count();
    std::vector<double> steps;
    for (const auto & st : streams) {
        size_t a = 0, b = st.at.size() - 1;
        while (a < b && st.at[a] < win0) ++a;
        while (b > a && st.at[b] > win1) --b;
        if (b == a) { // the streams never all generated together: their whole spans
            a = 0;
            b = st.at.size() - 1;
        }
        steps.push_back(std::chrono::duration<double>(st.at[b] - st.at[a]).count() / (double) (b - a));
    }
    r.step_s = bench_median(steps);
    return r;
}

// The engine alone: the same n prompts in one batch, then n_predict - 1 steps of one token per
// sequence, greedy. Returns the whole time; first_s gets the time of the prompts' decode and their
// first tokens, step_s the time of one generation step (batch, decode, next tokens).
double direct_loop(vomba_context * ctx, const std::vector<vomba_token> & prompt, int n, int n_predict, double & first_s,
                   double & step_s, const zarn_threadpool * tp = nullptr, std::vector<int> * workers_seen = nullptr) {
    const vomba_model * model = vomba_get_model(ctx);
    const vomba_vocab * vocab = vomba_model_get_vocab(model);
    // a request's sampling: the defaults at temperature 0, with ignore_eos's bias
    common_params_sampling sp;
    sp.temperature = 0.0f;
    sp.seed        = 1;
    for (vomba_token v = 0; v < vomba_vocab_n_tokens(vocab); ++v) {
        if (vomba_vocab_is_eog(vocab, v)) {
            sp.logit_bias.push_back({ v, -INFINITY });
        }
    }
    std::vector<common_sampler_ptr> smpl;
    for (int s = 0; s < n; ++s) {
        smpl.emplace_back(common_sampler_init(model, sp, (int) vomba_n_ctx(ctx)));
        for (vomba_token t : prompt) common_sampler_accept(smpl.back().get(), t, false);
    }
    vomba_memory_clear(vomba_get_memory(ctx), false);
    vomba_batch b = vomba_batch_init((int32_t) prompt.size() * n, 0, 1);

    const auto t0 = std::chrono::steady_clock::now();
    auto       t1 = t0;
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
    std::vector<vomba_token> next((size_t) n);
    for (int t = 0; t < n_predict; ++t) {
        for (int s = 0; s < n; ++s) {
            common_sampler * g  = smpl[(size_t) s].get();
            next[(size_t) s]    = common_sampler_sample(g, ctx, t == 0 ? (int32_t) ((s + 1) * prompt.size() - 1) : s, false);
            common_sampler_accept(g, next[(size_t) s], true);
        }
        if (t == 0) {
            t1 = std::chrono::steady_clock::now();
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
        b.n_tokens = n;
        vomba_decode(ctx, b);
        if (workers_seen != nullptr) {
            workers_seen->push_back(tp->last_nth.load());
        }
    }
    const auto t2 = std::chrono::steady_clock::now();
    vomba_batch_free(b);
    first_s = std::chrono::duration<double>(t1 - t0).count();
    step_s  = n_predict > 1 ? std::chrono::duration<double>(t2 - t1).count() / (n_predict - 1) : 0.0;
    return std::chrono::duration<double>(t2 - t0).count();
}

} // namespace

int main(int argc, char ** argv) {
    std::string         against;
    int                 rounds = 0;
    int                 workers = -1;
    std::vector<int>    counts = { 1, 4, 8 };
    std::vector<char *> args;
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--against" && i + 1 < argc) {
            against = argv[++i];
        } else if (a == "--workers" && i + 1 < argc) {
            workers = std::max(0, atoi(argv[++i]));
        } else if (a == "--rounds" && i + 1 < argc) {
            rounds = std::max(1, atoi(argv[++i]));
        } else if (a == "--streams" && i + 1 < argc) {
            counts.clear();
            std::stringstream list(argv[++i]);
            for (std::string item; std::getline(list, item, ',');) {
                const int n = atoi(item.c_str());
                if (n < 1 || n > 8) {
                    fprintf(stderr, "server: --streams takes counts from 1 to 8, got '%s'\n", item.c_str());
                    return 2;
                }
                counts.push_back(n);
            }
        } else {
            args.push_back(argv[i]);
        }
    }
    if (counts.empty()) {
        fprintf(stderr, "server: --streams names no count\n");
        return 2;
    }
    const bench_options opt =
        bench_parse_args((int) args.size(), args.data(), "[--against SERVER_PROGRAM] [--rounds N] [--streams 1,4,8] [--workers N]");
    bench_print_header("server", opt);
    unsetenv("ZARN_CPU_FORCE_WORKERS"); // the engine alone chooses by itself until the count is settled
    if (!against.empty()) {
        printf("  against:   %s\n", against.c_str());
    }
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
    const int repeats = rounds > 0 ? rounds : opt.quick ? 1 : 8;
    // the programs measured: this build's server, and the one --against names
    std::vector<std::string> programs = { server_binary_path() };
    if (!against.empty()) {
        programs.push_back(against);
    }
    const size_t n_prog = programs.size();

    // the engine alone and the servers take turns, round by round, so that all see the same machine;
    // each figure is the best of its rounds (a shared machine only ever slows a round down); the
    // ratio and the time outside the engine are also taken round by round, each round's engine alone
    // against the server right beside it, and their median printed: a load that comes and goes then
    // moves both sides of a pair, not one side's best
    struct figure {
        double direct_s = 0, direct_first_s = 0, direct_step_s = 0;
        double server_s = 0, server_first_s = 0, server_step_s = 0;
        std::vector<double> ratios, outside_s;
        // processor time a streamed event, round by round: connection threads, wake helper, the rest
        std::vector<double> http_us, helper_us, other_us;
        bool   ok = true;
    };
    // figures[p][i]: program p at counts[i]
    std::vector<std::vector<figure>> figures(n_prog, std::vector<figure>(counts.size()));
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
    // the engine alone on a pool made as a context makes its own (idle workers poll briefly), so that
    // its worker counts can be read and fixed
    zarn_threadpool_params tpp = zarn_threadpool_params_default(shape.n_threads);
    tpp.poll                   = 1;
    zarn_threadpool * tp       = zarn_threadpool_new(&tpp);
    if (ctx != nullptr && tp != nullptr) {
        vomba_attach_threadpool(ctx, tp, tp);
    }
    const std::vector<vomba_token> prompt = [&] {
        std::vector<vomba_token> t(256);
        const int n = vomba_tokenize(vomba_model_get_vocab(m), k_prompt, (int32_t) strlen(k_prompt), t.data(),
                                     (int32_t) t.size(), true, true);
        t.resize((size_t) std::max(n, 0));
        return t;
    }();
    {
        bool started = ctx != nullptr && tp != nullptr;
        std::vector<int> seen;
        for (size_t i = 0; i < counts.size() && started; ++i) {
            double first = 0, step = 0;
            direct_loop(ctx, prompt, counts[i], shape.n_predict, first, step, tp, &seen); // warm-up
        }
        if (workers < 0 && !seen.empty()) {
            std::vector<double> v(seen.begin(), seen.end());
            workers = std::max(1, (int) std::lround(bench_median(v)));
        }
        workers = std::max(0, workers);
        if (workers > 0) {
            setenv("ZARN_CPU_FORCE_WORKERS", std::to_string(workers).c_str(), 1);
            if (tp != nullptr) {
                tp->forced_n = workers;
            }
        }
        printf("  workers:   %s\n", workers > 0 ? (std::to_string(workers) + " for every graph of both sides").c_str()
                                                : "each process's own choice");
        fflush(stdout);
        std::vector<server_child> srv(n_prog);
        const std::string threads = std::to_string(shape.n_threads);
        for (size_t p = 0; p < n_prog && started; ++p) {
            started = srv[p].start({ "-m", path, "--host", "127.0.0.1", "--port", "0", "-t", threads, "-tb", threads,
                                     "-np", std::to_string(shape.n_parallel), "-c", std::to_string(shape.n_ctx) },
                                   programs[p], (int) p);
        }
        if (!started) {
            srv.clear();
            vomba_free(ctx);
            if (tp != nullptr) {
                zarn_threadpool_free(tp);
            }
            vomba_model_free(m);
            std::remove(path.c_str());
            return 1;
        }
        for (size_t i = 0; i < counts.size(); ++i) {
            for (size_t p = 0; p < n_prog; ++p) {
                figures[p][i].ok = run_streams(srv[p].port, counts[i], shape.n_predict).ok;
            }
        }
        for (int r = 0; r < repeats; ++r) {
            for (size_t i = 0; i < counts.size(); ++i) {
                double first = 0, step = 0, d = 0;
                auto   engine = [&] {
                    d = direct_loop(ctx, prompt, counts[i], shape.n_predict, first, step);
                    for (size_t p = 0; p < n_prog; ++p) {
                        figure & f       = figures[p][i];
                        f.direct_s       = r == 0 ? d : std::min(f.direct_s, d);
                        f.direct_first_s = r == 0 ? first : std::min(f.direct_first_s, first);
                        f.direct_step_s  = r == 0 ? step : std::min(f.direct_step_s, step);
                    }
                };
                // every other round the servers go first, and with two programs each goes first as
                // often: a load that grows or falls through a round then favours no side
                const bool          servers_first = r % 2 == 1;
                std::vector<double> round_step(n_prog, 0.0);
                if (!servers_first) {
                    engine();
                }
                for (size_t k = 0; k < n_prog; ++k) {
                    const size_t p = (k + (size_t) (r / 2)) % n_prog;
                    figure &     f = figures[p][i];
                    if (!f.ok) {
                        continue;
                    }
                    const server_cpu c0 = read_server_cpu(srv[p].pid);
                    const stream_run s  = run_streams(srv[p].port, counts[i], shape.n_predict);
                    const server_cpu c1 = read_server_cpu(srv[p].pid);
                    if (s.ok && s.events > 0) {
                        const double per = 1e6 / (double) s.events;
                        f.http_us.push_back((c1.http_s - c0.http_s) * per);
                        f.helper_us.push_back((c1.helper_s - c0.helper_s) * per);
                        f.other_us.push_back((c1.other_s - c0.other_s) * per);
                    }
                    f.ok             = s.ok;
                    f.server_s       = r == 0 ? s.wall_s : std::min(f.server_s, s.wall_s);
                    f.server_first_s = r == 0 ? s.first_s : std::min(f.server_first_s, s.first_s);
                    f.server_step_s  = r == 0 ? s.step_s : std::min(f.server_step_s, s.step_s);
                    round_step[p]    = s.ok ? s.step_s : 0.0;
                }
                if (servers_first) {
                    engine();
                }
                for (size_t p = 0; p < n_prog; ++p) {
                    figure & f = figures[p][i];
                    if (round_step[p] > 0.0) {
                        f.ratios.push_back(step / round_step[p]);
                        f.outside_s.push_back(round_step[p] - step);
                    }
                }
            }
        }
    }
    vomba_free(ctx);
    zarn_threadpool_free(tp);
    vomba_model_free(m);
    std::remove(path.c_str());

    printf("params=%.0fM f16 threads=%d predict=%d rounds=%d; generation: a step of every stream, over the steps in "
           "which all generate; prompts: until every stream has its first token\n",
           n_params / 1e6, shape.n_threads, shape.n_predict, repeats);
    for (size_t p = 0; p < n_prog; ++p) {
        const char * name = p == 0 ? "server" : "against";
        for (size_t i = 0; i < counts.size(); ++i) {
            const figure & f = figures[p][i];
            if (!f.ok) {
                printf("%s streams=%d  failed: a stream did not end with all its tokens\n", name, counts[i]);
                continue;
            }
            const double tokens = (double) counts[i] * shape.n_predict;
            printf("%s streams=%d  generation %.1f tok/s  ref %.1f tok/s  ratio %.2f  goal 0.95  step %.2f ms  ref %.2f ms"
                   "  outside engine %.2f ms/step  |  paired rounds: ratio %.2f  outside engine %.2f ms/step  |  prompts "
                   "%.1f ms  ref %.1f ms  |  whole ratio %.2f\n",
                   name, counts[i], counts[i] / f.server_step_s, counts[i] / f.direct_step_s,
                   f.direct_step_s / f.server_step_s, f.server_step_s * 1e3, f.direct_step_s * 1e3,
                   (f.server_step_s - f.direct_step_s) * 1e3, bench_median(f.ratios), bench_median(f.outside_s) * 1e3,
                   f.server_first_s * 1e3, f.direct_first_s * 1e3, (tokens / f.server_s) / (tokens / f.direct_s));
            std::string rounds_text;
            for (size_t k = 0; k < f.http_us.size(); ++k) {
                char buf[64];
                snprintf(buf, sizeof(buf), "%s%.1f/%.1f", k ? " " : "", f.http_us[k], f.helper_us[k]);
                rounds_text += buf;
            }
            printf("%s streams=%d  processor a streamed event: connection threads %.1f us  wake helper %.1f us  rest "
                   "%.1f us (medians; rounds, connection/helper: %s)\n",
                   name, counts[i], bench_median(f.http_us), bench_median(f.helper_us), bench_median(f.other_us), rounds_text.c_str());
        }
    }
    return 0;
}
