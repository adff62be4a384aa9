// Speculative decoding speed: greedy generation on synthetic models over one byte-level vocabulary, with
// plain decoding (the reference) measured in the same run. A near-bigram target (its layers add little to
// the token embedding, so the next token mostly follows the current one and text soon repeats) is drafted
//   - by itself through a second context (acceptance 1.0): what drafting costs, goal at most 2.1x the time
//     of a plain token, printed as a speed ratio of at least 0.48;
//   - by a model about 10x smaller with the same embeddings (acceptance near 0.8): goal 1.5x faster;
//   - by the n-gram kinds over the repeating text: goal 2x faster.
// At 1 thread and at all threads, one slot, and at all threads with 4 slots. Prints tokens/s, the ratio to
// plain decoding, the acceptance (accepted / drafted tokens), the mean accepted length (tokens per
// target step) and the processor time per token with its ratio to plain decoding's (spinning workers
// count in it; on a loaded machine it swings less than wall time). The weights are random: the figures show what drafting costs and gains on this machine,
// not what a trained model would accept.

#include "bench-common.h"

#include "common.h"
#include "log.h"
#include "sampling.h"
#include "speculative.h"

#include "fixtures/tiny-model.h"
#include "fixtures/vocab-fixtures.h"
#include "vorf.h"

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

using tokens = std::vector<vomba_token>;

// Text that repeats, as edits of code do: the n-gram kinds find it again.
const char * const k_prompts[] = {
    "count += v[i];\n    count += v[i];\n    count += v[i];\n    count += v[i];\n",
    "printf(\"%s\\n\", a);\nprintf(\"%s\\n\", b);\nprintf(\"%s\\n\", a);\nprintf(\"%s\\n\", b);\n",
    "for (size_t i = 0; i < n; ++i) {\n}\nfor (size_t i = 0; i < n; ++i) {\n}\n",
    "return n;\n}\nreturn n;\n}\nreturn n;\n}\nreturn n;\n}\n",
};

// How much a layer adds to the residual stream. For the draft-model cases: small enough that a draft with
// the same embeddings mostly picks the target's token, large enough that it sometimes does not. For the
// n-gram cases: so small that the text runs round its block of tokens unchanged.
constexpr float k_layer_scale_drafted = 0.02f;
constexpr float k_layer_scale_repeating = 0.002f;

// The length of the runs the target's text repeats.
constexpr size_t k_cycle = 40;

// Every n-gram kind looks up the same number of tokens and drafts at most the same number, as one user
// would set them all: a kind left at its defaults (a 12-token key, 48-token drafts) cannot draft before
// its key and a whole draft lie behind the current token, which on this text costs it two cycles of
// plain steps before its first draft.
constexpr uint16_t k_ngram_key   = 4;
constexpr uint16_t k_ngram_draft = 16;

uint64_t name_seed(const std::string & name) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : name) {
        h = (h ^ c) * 1099511628211ull;
    }
    return h;
}

// Embeddings, output and final norm come from the name alone, so models of any depth share them.
std::string write_model(uint32_t n_layer, uint32_t n_embd, uint32_t n_ff, uint64_t seed, float layer_scale,
                        const std::string & tag) {
    vocab_fixture vf;
    vf.model = "gpt2";
    vocab_fixture_add_byte_level(vf);
    vorf_context * vctx = vocab_fixture_write(vf);
    tiny_model_spec spec;
    spec.n_layer   = n_layer;
    spec.n_embd    = n_embd;
    spec.n_head    = 4;
    spec.n_head_kv = 2;
    spec.n_ff      = n_ff;
    spec.n_vocab   = (uint32_t) vf.tokens.size();
    spec.n_ctx     = 8192;
    spec.seed      = seed;
    spec.extra_kv  = [vctx](vorf_context * c) { vorf_set_kv(c, vctx); };
    spec.fill      = [n_embd, layer_scale](const std::string & name, std::vector<float> & v) {
        const auto random = [](const std::string & key, std::vector<float> & out) {
            std::mt19937_64 rng(name_seed(key));
            std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
            for (float & x : out) {
                x = dist(rng);
            }
        };
        if (name == "output.weight") {
            // row j is the embedding of the token before j in its block of k_cycle: a random embedding
            // is far closer to itself than to the others, so the text runs round each block
            std::vector<float> embd(v.size());
            random("token_embd.weight", embd);
            const size_t n_vocab = v.size() / n_embd;
            for (size_t j = 0; j < n_vocab; ++j) {
                const size_t b0  = j / k_cycle * k_cycle;
                const size_t len = std::min(k_cycle, n_vocab - b0);
                const size_t i   = b0 + (j - b0 + len - 1) % len;
                std::copy(embd.begin() + (ptrdiff_t) (i * n_embd), embd.begin() + (ptrdiff_t) ((i + 1) * n_embd),
                          v.begin() + (ptrdiff_t) (j * n_embd));
            }
            return;
        }
        if (name.rfind("blk.", 0) != 0) {
            random(name, v);
            if (name == "output_norm.weight") {
                std::fill(v.begin(), v.end(), 1.0f);
            }
            return;
        }
        const bool to_residual = name.find("attn_output") != std::string::npos || name.find("ffn_down") != std::string::npos;
        if (to_residual) {
            for (float & x : v) {
                x *= layer_scale;
            }
        }
    };
    tiny_model m(spec);
    vorf_free(vctx);
    const std::string path =
        (std::filesystem::temp_directory_path() / ("vomba-bench-spec-" + std::to_string(getpid()) + "-" + tag + ".vorf"))
            .string();
    return m.write(path) ? path : std::string();
}

double process_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return (double) ts.tv_sec + (double) ts.tv_nsec * 1e-9;
}

common_params make_params(int n_slots, int n_threads) {
    common_params p;
    p.ctx_size                   = n_slots * 1024;
    p.batch_size                 = 512;
    p.ubatch_size                = 512;
    p.n_parallel                 = n_slots;
    p.cpu_params.n_threads       = n_threads;
    p.cpu_params_batch.n_threads = n_threads;
    return p;
}

struct run_result {
    double   seconds    = 0;
    double   cpu_seconds = 0; // processor time of the whole process: on a loaded machine it moves less than wall time
    uint64_t n_tokens   = 0;
    uint64_t n_steps    = 0; // target verification steps summed over slots
    uint64_t n_drafted  = 0;
    uint64_t n_accepted = 0;
};

struct slot_state {
    tokens             history; // what the target holds
    vomba_token        id_last = 0;
    int32_t            n_past  = 0;
    int                n_out   = 0;
    tokens             draft;
    std::vector<int>   rows;
    common_sampler_ptr smpl;
};

// Generates n_predict tokens per slot, as the server does: draft, verify in one batch, accept, trim. The
// draft model and its context are made as the server makes them (with the pool the two contexts share).
run_result run(vomba_model * tgt_model, const std::string & dft_path, const std::vector<common_speculative_type> & types,
               int n_slots, int n_predict, int n_threads) {
    run_result    r;
    common_params base = make_params(n_slots, n_threads);
    vomba_context * tgt = vomba_init_from_model(tgt_model, common_context_params_to_vomba(base));
    base.speculative.types             = types;
    base.speculative.draft.n_max       = 8;
    base.speculative.draft.n_min       = 0;
    base.speculative.ngram_simple_size_n = k_ngram_key;
    base.speculative.ngram_simple_size_m = k_ngram_draft;
    base.speculative.ngram_map_k_size_n  = k_ngram_key;
    base.speculative.ngram_map_k_size_m  = k_ngram_draft;
    base.speculative.ngram_map_k4v_size_n = k_ngram_key;
    base.speculative.ngram_map_k4v_size_m = k_ngram_draft;
    base.speculative.ngram_mod_n_match   = k_ngram_key;
    base.speculative.ngram_mod_n_min     = 2;
    base.speculative.ngram_mod_n_max     = k_ngram_draft;
    common_speculative_init_result_ptr init;
    vomba_context * dft = nullptr;
    if (!dft_path.empty()) {
        base.speculative.draft.model.path = dft_path;
        common_params derived             = common_base_params_to_speculative(base);
        init = common_speculative_init_from_params(derived, tgt_model, tgt);
        dft  = init->context();
        if (dft == nullptr) {
            fprintf(stderr, "cannot make the draft context\n");
            init.reset();
            vomba_free(tgt);
            return r;
        }
    }
    base.speculative.draft.ctx_tgt = tgt;
    base.speculative.draft.ctx_dft = dft;
    common_speculative * spec = common_speculative_init(base.speculative, (uint32_t) n_slots);

    std::vector<slot_state> slots((size_t) n_slots);
    vomba_batch batch = vomba_batch_init(2048, 0, 1);
    for (int s = 0; s < n_slots; ++s) {
        slot_state & st = slots[s];
        common_params_sampling sp;
        sp.temperature = 0.0f;
        sp.samplers    = { COMMON_SAMPLER_TYPE_TEMPERATURE };
        st.smpl.reset(common_sampler_init(tgt_model, sp, 0));
        for (const char * c = k_prompts[s % 4]; *c; ++c) {
            st.history.push_back((vomba_token) (unsigned char) *c);
        }
        common_batch_clear(batch);
        for (size_t i = 0; i < st.history.size(); ++i) {
            common_batch_add(batch, st.history[i], (vomba_pos) i, { s }, i + 1 == st.history.size());
        }
        if (vomba_decode(tgt, batch) != 0 || !common_speculative_process(spec, batch)) {
            fprintf(stderr, "prompt decode failed\n");
            break;
        }
        st.id_last = common_sampler_sample(st.smpl.get(), tgt, batch.n_tokens - 1);
        common_sampler_accept(st.smpl.get(), st.id_last, true);
        st.n_past = (int32_t) st.history.size();
        st.n_out  = 1;
        common_speculative_begin(spec, s, st.history);
    }

    const auto   t0     = std::chrono::steady_clock::now();
    const double cpu_t0 = process_cpu_seconds();
    for (;;) {
        bool any = false;
        for (int s = 0; s < n_slots; ++s) {
            slot_state & st = slots[s];
            st.draft.clear();
            if (st.n_out >= n_predict) {
                continue;
            }
            any = true;
            if (spec) {
                auto & dp   = common_speculative_get_draft_params(spec, s);
                dp.drafting = true;
                dp.n_max    = n_predict - st.n_out;
                dp.n_past   = st.n_past;
                dp.id_last  = st.id_last;
                dp.prompt   = &st.history;
                dp.result   = &st.draft;
            }
        }
        if (!any) {
            break;
        }
        common_speculative_draft(spec);
        common_batch_clear(batch);
        for (int s = 0; s < n_slots; ++s) {
            slot_state & st = slots[s];
            st.rows.clear();
            if (st.n_out >= n_predict) {
                continue;
            }
            if (dft) {
                const size_t n_kept = common_speculative_n_kept(spec, s, st.draft.size());
                vomba_memory_seq_rm(vomba_get_memory(dft), s, st.n_past + (vomba_pos) n_kept, -1);
            }
            st.rows.push_back(batch.n_tokens);
            common_batch_add(batch, st.id_last, st.n_past, { s }, true);
            for (size_t i = 0; i < st.draft.size(); ++i) {
                st.rows.push_back(batch.n_tokens);
                common_batch_add(batch, st.draft[i], st.n_past + 1 + (vomba_pos) i, { s }, true);
            }
        }
        if (vomba_decode(tgt, batch) != 0 || !common_speculative_process(spec, batch)) {
            fprintf(stderr, "decode failed\n");
            break;
        }
        for (int s = 0; s < n_slots; ++s) {
            slot_state & st = slots[s];
            if (st.rows.empty()) {
                continue;
            }
            const tokens ids = common_sampler_sample_and_accept_n(st.smpl.get(), tgt, st.rows, st.draft);
            if (!st.draft.empty()) {
                common_speculative_accept(spec, s, (uint16_t) (ids.size() - 1));
            }
            st.history.push_back(st.id_last);
            st.history.insert(st.history.end(), ids.begin(), ids.end() - 1);
            st.n_past += (int32_t) ids.size();
            st.id_last = ids.back();
            st.n_out += (int) ids.size();
            r.n_tokens += ids.size();
            r.n_drafted += st.draft.size();
            r.n_accepted += ids.size() - 1;
            r.n_steps++;
            vomba_memory_seq_rm(vomba_get_memory(tgt), s, st.n_past, -1);
            if (dft) {
                vomba_memory_seq_rm(vomba_get_memory(dft), s, st.n_past, -1);
            }
        }
    }
    r.seconds     = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.cpu_seconds = process_cpu_seconds() - cpu_t0;
    vomba_batch_free(batch);
    common_speculative_free(spec);
    init.reset();
    vomba_free(tgt);
    return r;
}

} // namespace

int main(int argc, char ** argv) {
    const bench_options opt = bench_parse_args(argc, argv);
    bench_print_header("spec", opt);
    common_log_set_verbosity_thold(LOG_LEVEL_ERROR);
    vomba_log_set([](zarn_log_level level, const char * text, void *) {
        if (level == ZARN_LOG_LEVEL_ERROR) {
            fputs(text, stderr);
        }
    }, nullptr);

    // about 10x fewer weights in the small draft: its layers are most of both models
    const uint32_t n_embd = opt.quick ? 64 : 256;
    const uint32_t n_ff   = opt.quick ? 128 : 1024;
    const uint32_t n_layer_tgt = opt.quick ? 4 : 20;
    const uint32_t n_layer_dft = opt.quick ? 1 : 2;
    const std::string tgt_path = write_model(n_layer_tgt, n_embd, n_ff, 1, k_layer_scale_drafted, "tgt");
    const std::string dft_path = write_model(n_layer_dft, n_embd, n_ff, 2, k_layer_scale_drafted, "dft");
    const std::string rep_path = write_model(n_layer_tgt, n_embd, n_ff, 1, k_layer_scale_repeating, "rep");
    const auto load = [](const std::string & path) {
        return path.empty() ? nullptr : vomba_model_load_from_file(path.c_str(), vomba_model_default_params());
    };
    vomba_model * tgt = load(tgt_path);
    vomba_model * rep = load(rep_path);
    const auto remove_files = [&] {
        for (const std::string * p : { &tgt_path, &dft_path, &rep_path }) {
            if (!p->empty()) {
                std::filesystem::remove(*p);
            }
        }
    };
    if (tgt == nullptr || rep == nullptr || dft_path.empty()) {
        fprintf(stderr, "cannot write or load the bench models\n");
        vomba_model_free(tgt);
        vomba_model_free(rep);
        remove_files();
        return 0;
    }
    printf("targets: %u layers, width %u, ff %u, layer outputs scaled by %.3f (drafted) and %.3f (repeating text); "
           "small draft: %u layers, same width and embeddings; n-gram kinds: %u-token keys, drafts of up to %u\n",
           n_layer_tgt, n_embd, n_ff, k_layer_scale_drafted, k_layer_scale_repeating, n_layer_dft, k_ngram_key,
           k_ngram_draft);

    const int n_predict = opt.quick ? 16 : 256;
    struct mode {
        const char *                         name;
        const std::string *                  draft; // null: no draft model
        std::vector<common_speculative_type> types;
        double                               goal; // least speed ratio; 0: the reference
        const char *                         goal_text;
    };
    struct group {
        vomba_model *     target;
        const char *      text;
        std::vector<mode> modes; // the reference first
    };
    const group groups[] = {
        { tgt, "drafted", {
              { "off", nullptr, { COMMON_SPECULATIVE_TYPE_NONE }, 0.0, "" },
              { "draft-same", &tgt_path, { COMMON_SPECULATIVE_TYPE_DRAFT_SIMPLE }, 1.0 / 2.1, "(cost <= 2.1x a plain token)" },
              { "draft-small", &dft_path, { COMMON_SPECULATIVE_TYPE_DRAFT_SIMPLE }, 1.5, "(acceptance >= 0.7)" },
          } },
        { rep, "repeating", {
              { "off", nullptr, { COMMON_SPECULATIVE_TYPE_NONE }, 0.0, "" },
              { "ngram-simple", nullptr, { COMMON_SPECULATIVE_TYPE_NGRAM_SIMPLE }, 2.0, "" },
              { "ngram-map-k", nullptr, { COMMON_SPECULATIVE_TYPE_NGRAM_MAP_K }, 2.0, "" },
              { "ngram-map-k4v", nullptr, { COMMON_SPECULATIVE_TYPE_NGRAM_MAP_K4V }, 2.0, "" },
              { "ngram-mod", nullptr, { COMMON_SPECULATIVE_TYPE_NGRAM_MOD }, 2.0, "" },
              { "ngram-cache", nullptr, { COMMON_SPECULATIVE_TYPE_NGRAM_CACHE }, 2.0, "" },
          } },
    };
    struct config {
        int n_slots, n_threads;
    };
    const std::vector<config> configs = opt.quick ? std::vector<config>{ { 1, 1 }, { 2, opt.n_threads } }
                                                  : std::vector<config>{ { 1, 1 }, { 1, opt.n_threads }, { 4, opt.n_threads } };
    for (const config & cf : configs) {
        for (const group & g : groups) {
            const int n_modes = (int) g.modes.size();
            const auto run_mode = [&](int k, int n) {
                const mode & m = g.modes[(size_t) k];
                return run(g.target, m.draft ? *m.draft : std::string(), m.types, cf.n_slots, n, cf.n_threads);
            };
            for (int k = 0; k < n_modes; ++k) {
                run_mode(k, opt.quick ? 4 : 16); // warm-up
            }
            // rounds over every mode, so a change in machine load touches all of them alike
            std::vector<std::vector<double>> tps((size_t) n_modes);
            std::vector<std::vector<double>> cpu_ms((size_t) n_modes); // processor ms per token
            std::vector<run_result>          last((size_t) n_modes);
            for (int round = 0; round < (opt.quick ? 1 : 3); ++round) {
                // the order turns every round: a run is slowed by what ran before it
                for (int j = 0; j < n_modes; ++j) {
                    const int k = (j + round) % n_modes;
                    last[k]     = run_mode(k, n_predict);
                    tps[k].push_back(last[k].seconds > 0 ? (double) last[k].n_tokens / last[k].seconds : 0.0);
                    cpu_ms[k].push_back(last[k].n_tokens ? 1e3 * last[k].cpu_seconds / (double) last[k].n_tokens : 0.0);
                }
            }
            const double ref     = bench_median(tps[0]);
            const double ref_cpu = bench_median(cpu_ms[0]);
            for (int k = 0; k < n_modes; ++k) {
                const mode & m       = g.modes[(size_t) k];
                const double t       = bench_median(tps[k]);
                const double acc_len = last[k].n_steps ? (double) last[k].n_tokens / (double) last[k].n_steps : 0.0;
                const double acc     = last[k].n_drafted ? (double) last[k].n_accepted / (double) last[k].n_drafted : 0.0;
                printf("spec %-9s %-13s slots=%d threads=%-2d %8.1f tok/s  ref %8.1f tok/s  ratio %.2f", g.text, m.name,
                       cf.n_slots, cf.n_threads, t, ref, ref > 0 ? t / ref : 0.0);
                if (m.goal > 0) {
                    printf("  goal %.2f", m.goal);
                } else {
                    printf("  goal -   ");
                }
                const double c = bench_median(cpu_ms[k]);
                printf("  acceptance %.2f  mean acc len %.2f  cpu %.3f ms/tok (ratio %.2f) %s\n", acc, acc_len, c,
                       c > 0 ? ref_cpu / c : 0.0, m.goal_text);
            }
            fflush(stdout);
        }
    }
    vomba_model_free(tgt);
    vomba_model_free(rep);
    remove_files();
    return 0;
}
