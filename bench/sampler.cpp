// The per-slot sampler: microseconds per sample-and-accept with the default chain over one logits row,
// at several vocabulary sizes, with and without a JSON grammar, against the time one pass over the
// candidate array takes at this machine's measured read bandwidth (the least any sampler must spend).
// Also the share of tokens whose chain choice the grammar refused, so that they took the second pass.
// Then, per vocabulary size, a one-token decode and its pick with greedy and with top-k chains inside
// the graph against the same chains on the host, in alternating runs.

#include "bench-common.h"

#include "common.h"
#include "sampling.h"

#include "fixtures/tiny-model.h"
#include "fixtures/vocab-fixtures.h"

#include <algorithm>
#include <cmath>
#include <chrono>
#include <functional>
#include <cstdio>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

static void quiet_log(zarn_log_level level, const char * text, void *) {
    if (level == ZARN_LOG_LEVEL_ERROR) fputs(text, stderr);
}


// Microseconds per generated token (one-token decode plus the pick) with the chain sampled on the host
// after the logits row is copied, and with the same chain inside the graph (only the token comes back).
static double us_per_token(vomba_model * model, const std::vector<vomba_sampler *> & members, bool in_graph,
                           int n_steps) {
    vomba_sampler * chain = vomba_sampler_chain_init(vomba_sampler_chain_default_params());
    for (vomba_sampler * m : members) {
        vomba_sampler_chain_add(chain, m);
    }
    vomba_sampler_seq_config sc = { 0, chain };
    vomba_context_params     cp = vomba_context_default_params();
    cp.n_ctx     = 256;
    cp.n_batch   = 64;
    cp.n_threads = 1;
    if (in_graph) {
        cp.samplers   = &sc;
        cp.n_samplers = 1;
    }
    vomba_context * ctx = vomba_init_from_model(model, cp);
    std::vector<double> times;
    vomba_token t = 'a';
    for (int i = 0; ctx != nullptr && i < n_steps && i < 250; ++i) {
        vomba_batch b = vomba_batch_init(1, 0, 1);
        b.n_tokens     = 1;
        b.token[0]     = t;
        b.pos[0]       = i;
        b.n_seq_id[0]  = 1;
        b.seq_id[0][0] = 0;
        b.logits[0]    = 1;
        const auto t0 = std::chrono::steady_clock::now();
        const bool ok = vomba_decode(ctx, b) == 0;
        t = ok ? vomba_sampler_sample(chain, ctx, -1) : VOMBA_TOKEN_NULL;
        const auto t1 = std::chrono::steady_clock::now();
        vomba_batch_free(b);
        if (!ok || t == VOMBA_TOKEN_NULL) {
            break;
        }
        if (i > 0) {
            times.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        }
    }
    vomba_free(ctx);
    vomba_sampler_free(chain);
    return times.empty() ? 0.0 : bench_median(times);
}

int main(int argc, char ** argv) {
    const bench_options opt = bench_parse_args(argc, argv);
    bench_print_header("sampler", opt);
    zarn_log_set(quiet_log, nullptr);

    // the sampler runs on one thread; its reference is one thread's read bandwidth
    const double bw_gbps = bench_read_bandwidth_gbps(1, opt.quick ? (64u << 20) : (1024u << 20), opt.quick ? 2 : 5);
    printf("reference: single-thread read bandwidth %.1f GB/s\n", bw_gbps);

    const std::vector<uint32_t> sizes = opt.quick ? std::vector<uint32_t>{ 4000 }
                                                  : std::vector<uint32_t>{ 32000, 152000, 256000 };
    const int n_steps = opt.quick ? 20 : 200;

    for (const uint32_t n_vocab : sizes) {
        vocab_fixture     vf  = vocab_fixture_large_bpe(n_vocab, 7);
        const vomba_token eos = vf.add("</s>", 3);
        vf.u32_keys = { { "tokenizer.zarn.eos_token_id", (uint32_t) eos } };
        vorf_context * vctx = vocab_fixture_write(vf);

        tiny_model_spec spec;
        spec.n_layer   = 1;
        spec.n_embd    = 16;
        spec.n_head    = 2;
        spec.n_head_kv = 1;
        spec.n_ff      = 32;
        spec.n_vocab   = (uint32_t) vf.tokens.size();
        spec.n_ctx     = 256;
        spec.extra_kv  = [vctx](vorf_context * c) { vorf_set_kv(c, vctx); };
        tiny_model file(spec);
        vorf_free(vctx);
        const std::string path = "/tmp/bench-sampler-" + std::to_string(getpid()) + ".vorf";
        if (!file.write(path)) {
            fprintf(stderr, "sampler: cannot write %s\n", path.c_str());
            return 0;
        }
        vomba_model_params mp = vomba_model_default_params();
        mp.load_mode          = VOMBA_LOAD_MODE_NONE;
        vomba_model * model   = vomba_model_load_from_file(path.c_str(), mp);
        unlink(path.c_str());
        if (!model) {
            fprintf(stderr, "sampler: the model did not load\n");
            return 0;
        }
        vomba_context_params cp = vomba_context_default_params();
        cp.n_ctx     = 64;
        cp.n_batch   = 64;
        cp.n_threads = 1;
        vomba_context * ctx = vomba_init_from_model(model, cp);
        std::vector<vomba_token> prompt = { 'a', 'b' };
        if (!ctx || vomba_decode(ctx, vomba_batch_get_one(prompt.data(), (int32_t) prompt.size())) != 0) {
            fprintf(stderr, "sampler: the context did not decode\n");
            return 0;
        }

        const uint32_t n_tokens    = (uint32_t) vf.tokens.size();
        const double   array_bytes = (double) n_tokens * sizeof(vomba_token_data);
        const double ref_us      = array_bytes / (bw_gbps * 1e9) * 1e6;

        for (const bool with_grammar : { false, true }) {
            common_params_sampling params;
            params.seed = 42;
            if (with_grammar) {
                params.grammar = bench_json_grammar;
            }
            common_sampler_ptr smpl(common_sampler_init(model, params, 64));
            int64_t n_second = 0;
            int64_t n_total  = 0;
            std::vector<double> times;
            for (int i = 0; i < n_steps; ++i) {
                const auto t0 = std::chrono::steady_clock::now();
                vomba_token t = VOMBA_TOKEN_NULL;
                try {
                    t = common_sampler_sample(smpl.get(), ctx, -1);
                    common_sampler_accept(smpl.get(), t, true);
                } catch (const std::exception &) {
                    t = VOMBA_TOKEN_NULL; // the document ended: start another
                }
                const auto t1 = std::chrono::steady_clock::now();
                if (i > 0) {
                    times.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
                }
                n_total++;
                n_second += common_sampler_took_second_pass(smpl.get()) ? 1 : 0;
                bench_keep((uint64_t) t);
                if (t == VOMBA_TOKEN_NULL || t == eos) {
                    smpl.reset(common_sampler_init(model, params, 64));
                }
            }
            const double us = bench_median(times);
            char label[160];
            snprintf(label, sizeof(label), "sample+accept default chain%s n_vocab=%u second-pass=%.0f%%",
                     with_grammar ? " +json grammar" : "", n_tokens, 100.0 * (double) n_second / (double) n_total);
            // goal: within twenty passes over the candidate array
            bench_print_line(label, us, ref_us, "us", ref_us / us, 0.05);
        }
        {
            // temperature 0: the pick in one pass against the whole chain (which a request asking for
            // candidate probabilities runs), alternated step by step over the same row
            common_params_sampling p_short;
            p_short.seed        = 42;
            p_short.temperature = 0.0f;
            common_params_sampling p_whole = p_short;
            p_whole.n_probs                = 1;
            common_sampler_ptr  s_short(common_sampler_init(model, p_short, 64));
            common_sampler_ptr  s_whole(common_sampler_init(model, p_whole, 64));
            std::vector<double> t_short, t_whole;
            for (int i = 0; i < n_steps; ++i) {
                for (const bool whole : { false, true }) {
                    common_sampler * g  = whole ? s_whole.get() : s_short.get();
                    const auto       t0 = std::chrono::steady_clock::now();
                    const vomba_token t = common_sampler_sample(g, ctx, -1);
                    common_sampler_accept(g, t, true);
                    const auto t1 = std::chrono::steady_clock::now();
                    bench_keep((uint64_t) t);
                    if (i > 0) {
                        (whole ? t_whole : t_short).push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
                    }
                }
            }
            const double us_short = bench_median(t_short);
            const double us_whole = bench_median(t_whole);
            char label[160];
            snprintf(label, sizeof(label), "sample+accept temperature 0 n_vocab=%u against the whole chain (%.1f us)",
                     n_tokens, us_whole);
            bench_print_line(label, us_short, ref_us, "us", ref_us / us_short, 0.05,
                             (std::string("saves ") + std::to_string((int) std::lround(us_whole - us_short)) + " us").c_str());
        }
        vomba_free(ctx);

        // graph sampling against host sampling, same decode, same chain, in one run
        const struct {
            const char * name;
            std::function<std::vector<vomba_sampler *>()> members;
        } chains[] = {
            { "greedy", [] { return std::vector<vomba_sampler *>{ vomba_sampler_init_greedy() }; } },
            { "top-k 40 + dist", [] { return std::vector<vomba_sampler *>{ vomba_sampler_init_top_k(40), vomba_sampler_init_dist(42) }; } },
        };
        // host and graph runs alternate, a few rounds: on a shared machine the ratio is the median of
        // the rounds' own ratios, the times the best of the rounds
        const int rounds = opt.quick ? 2 : 5;
        for (const auto & c : chains) {
            double host_us = 0.0, graph_us = 0.0;
            std::vector<double> ratios;
            for (int r = 0; r < rounds; ++r) {
                const double h = us_per_token(model, c.members(), false, n_steps);
                const double g = us_per_token(model, c.members(), true, n_steps);
                host_us  = r == 0 ? h : std::min(host_us, h);
                graph_us = r == 0 ? g : std::min(graph_us, g);
                ratios.push_back(g > 0.0 ? h / g : 0.0);
            }
            char label[160];
            snprintf(label, sizeof(label), "decode+pick %s in the graph n_vocab=%u (host %.1f us; median of %d rounds' ratios)",
                     c.name, n_tokens, host_us, rounds);
            // goal: at least as fast per token as sampling on the host
            bench_print_line(label, graph_us, host_us, "us", bench_median(ratios), 1.0);
        }
        vomba_model_free(model);
    }
    return 0;
}
