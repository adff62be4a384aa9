// Speculative decoding speed: greedy generation of code-editing prompts on a synthetic target model,
// without drafts (the reference, measured in the same run) and with ngram-simple, ngram-mod and
// draft-simple (a smaller draft model over the same vocabulary), at 1, 4 and 8 parallel slots. Prints
// tokens/s with its ratio to the run without drafts, and the mean accepted length (tokens per target
// step). The weights are random: the figures show what drafting costs and gains on this machine, not
// what a trained model would accept.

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
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using tokens = std::vector<vomba_token>;

const char * const k_prompts[] = {
    "Rename the variable count to total in this function:\n"
    "int sum(const int * v, int n) {\n    int count = 0;\n    for (int i = 0; i < n; ++i) {\n"
    "        count += v[i];\n    }\n    return count;\n}\n",
    "Add a null check to this function:\n"
    "size_t length(const char * s) {\n    size_t n = 0;\n    while (s[n] != 0) {\n        ++n;\n    }\n"
    "    return n;\n}\n",
    "Make this loop run backwards:\n"
    "for (size_t i = 0; i < items.size(); ++i) {\n    process(items[i]);\n    log(items[i]);\n}\n",
    "Replace the printf calls with fputs:\n"
    "void show(const char * a, const char * b) {\n    printf(\"%s\\n\", a);\n    printf(\"%s\\n\", b);\n}\n",
};

std::string write_model(uint32_t n_layer, uint32_t n_embd, uint32_t n_ff, uint64_t seed, const std::string & tag) {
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
    tiny_model m(spec);
    vorf_free(vctx);
    const std::string path =
        (std::filesystem::temp_directory_path() / ("vomba-bench-spec-" + std::to_string(getpid()) + "-" + tag + ".vorf"))
            .string();
    return m.write(path) ? path : std::string();
}

vomba_context * make_context(vomba_model * model, int n_slots, int n_threads) {
    vomba_context_params p = vomba_context_default_params();
    p.n_ctx           = (uint32_t) n_slots * 1024;
    p.n_batch         = 512;
    p.n_ubatch        = 512;
    p.n_seq_max       = (uint32_t) n_slots;
    p.n_threads       = n_threads;
    p.n_threads_batch = n_threads;
    return vomba_init_from_model(model, p);
}

struct run_result {
    double   seconds  = 0;
    uint64_t n_tokens = 0;
    uint64_t n_steps   = 0; // target verification steps summed over slots
    uint64_t n_drafted = 0;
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

// Generates n_predict tokens per slot, as the server does: draft, verify in one batch, accept, trim.
run_result run(vomba_model * tgt_model, vomba_model * dft_model, const std::vector<common_speculative_type> & types,
               int n_slots, int n_predict, int n_threads) {
    run_result r;
    vomba_context * tgt = make_context(tgt_model, n_slots, n_threads);
    vomba_context * dft = nullptr;
    common_params_speculative params;
    params.types               = types;
    params.draft.n_max         = 8;
    params.ngram_simple_size_n = 4;
    params.ngram_simple_size_m = 16;
    params.ngram_mod_n_match   = 8;
    params.ngram_mod_n_min     = 2;
    params.ngram_mod_n_max     = 16;
    for (auto t : types) {
        if (t == COMMON_SPECULATIVE_TYPE_DRAFT_SIMPLE) {
            dft = make_context(dft_model, n_slots, n_threads);
        }
    }
    params.draft.ctx_tgt = tgt;
    params.draft.ctx_dft = dft;
    common_speculative * spec = common_speculative_init(params, (uint32_t) n_slots);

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

    const auto t0 = std::chrono::steady_clock::now();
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
                vomba_memory_seq_rm(vomba_get_memory(dft), s, st.n_past, -1);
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
            r.n_steps++;
            vomba_memory_seq_rm(vomba_get_memory(tgt), s, st.n_past, -1);
            if (dft) {
                vomba_memory_seq_rm(vomba_get_memory(dft), s, st.n_past, -1);
            }
        }
    }
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    vomba_batch_free(batch);
    common_speculative_free(spec);
    vomba_free(dft);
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

    const std::string tgt_path = opt.quick ? write_model(2, 64, 128, 1, "tgt") : write_model(4, 256, 768, 1, "tgt");
    const std::string dft_path = opt.quick ? write_model(1, 32, 64, 2, "dft") : write_model(1, 64, 128, 2, "dft");
    if (tgt_path.empty() || dft_path.empty()) {
        fprintf(stderr, "cannot write the bench models\n");
        return 0;
    }
    vomba_model * tgt = vomba_model_load_from_file(tgt_path.c_str(), vomba_model_default_params());
    vomba_model * dft = vomba_model_load_from_file(dft_path.c_str(), vomba_model_default_params());
    std::filesystem::remove(tgt_path);
    std::filesystem::remove(dft_path);
    if (tgt == nullptr || dft == nullptr) {
        fprintf(stderr, "cannot load the bench models\n");
        return 0;
    }

    const int n_predict = opt.quick ? 16 : 96;
    const std::vector<int> slot_counts = opt.quick ? std::vector<int>{ 1, 2 } : std::vector<int>{ 1, 4, 8 };
    struct mode {
        const char * name;
        std::vector<common_speculative_type> types;
    };
    const mode modes[] = {
        { "off", { COMMON_SPECULATIVE_TYPE_NONE } },
        { "ngram-simple", { COMMON_SPECULATIVE_TYPE_NGRAM_SIMPLE } },
        { "ngram-mod", { COMMON_SPECULATIVE_TYPE_NGRAM_MOD } },
        { "draft-simple", { COMMON_SPECULATIVE_TYPE_DRAFT_SIMPLE } },
    };
    const int n_modes = (int) (sizeof(modes) / sizeof(modes[0]));
    for (int n_slots : slot_counts) {
        for (const mode & m : modes) {
            run(tgt, dft, m.types, n_slots, opt.quick ? 4 : 16, opt.n_threads); // warm-up
        }
        // rounds over every mode, so a change in machine load touches all of them alike
        std::vector<std::vector<double>> tps((size_t) n_modes);
        std::vector<run_result>          last((size_t) n_modes);
        for (int rep = 0; rep < (opt.quick ? 1 : 2 * n_modes); ++rep) {
            // the order turns every round: a run is slowed by what ran before it (threads of freed contexts)
            for (int j = 0; j < n_modes; ++j) {
                const int k = (j + rep) % n_modes;
                last[k] = run(tgt, dft, modes[k].types, n_slots, n_predict, opt.n_threads);
                tps[k].push_back(last[k].seconds > 0 ? (double) last[k].n_tokens / last[k].seconds : 0.0);
            }
        }
        const double ref = bench_median(tps[0]);
        for (int k = 0; k < n_modes; ++k) {
            const double t       = bench_median(tps[k]);
            const double acc_len = last[k].n_steps ? (double) last[k].n_tokens / (double) last[k].n_steps : 0.0;
            const double drafted = last[k].n_steps ? (double) last[k].n_drafted / (double) last[k].n_steps : 0.0;
            printf("spec %-12s slots=%d threads=%d   %8.1f tok/s  ref %8.1f tok/s  ratio %.2f  mean acc len %.2f  "
                   "drafted/step %.2f\n",
                   modes[k].name, n_slots, opt.n_threads, t, ref, ref > 0 ? t / ref : 0.0, acc_len, drafted);
        }
        fflush(stdout);
    }
    vomba_model_free(dft);
    vomba_model_free(tgt);
    return 0;
}
