// Tokenization throughput on a mixed text, for an SPM and a byte-level BPE fixture vocabulary, against
// decoding the same text to code points (the first step of every tokenization) in the same run; and, for
// every tokenizer type, invalid UTF-8 against valid text of the same length.

#include "bench-common.h"

#include "fixtures/vocab-fixtures.h"
#include "unicode.h"
#include "vomba-vocab.h"
#include "vorf.h"

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

static void quiet_log(zarn_log_level level, const char * text, void *) {
    if (level == ZARN_LOG_LEVEL_ERROR) fputs(text, stderr);
}

static std::unique_ptr<vomba_vocab> load_fixture(const vocab_fixture & f) {
    vorf_context * ctx = vocab_fixture_write(f);
    auto v = std::make_unique<vomba_vocab>();
    v->load(ctx, "vomba");
    vorf_free(ctx);
    return v;
}

int main(int argc, char ** argv) {
    const bench_options opt = bench_parse_args(argc, argv);
    bench_print_header("tokenize", opt);
    zarn_log_set(quiet_log, nullptr);

    const size_t text_bytes = opt.quick ? (256u << 10) : (10u << 20);
    const int    repeats    = opt.quick ? 1 : 3;
    const std::string text  = vocab_fixture_mixed_text(text_bytes, 42);
    const double mb = (double) text.size() / 1e6;
    printf("text %.2f MB (words, numbers, punctuation, accents, CJK, new lines), 1 thread\n", mb);

    const double t_ref = bench_time_median([&] { bench_keep(vomba_unicode_cpts_from_utf8(text).size()); }, 1, repeats);
    const double ref_mbps = mb / t_ref;

    struct bench_case {
        const char * label;
        vocab_fixture f;
    };
    std::vector<bench_case> cases;
    {
        bench_case c{ "spm", vocab_fixture_large_spm(opt.quick ? 4000 : 32000, 1) };
        cases.push_back(std::move(c));
    }
    {
        bench_case c{ "bpe vomba3 (hand-written splitter)", vocab_fixture_large_bpe(opt.quick ? 8000 : 128000, 2) };
        cases.push_back(std::move(c));
    }
    {
        bench_case c{ "bpe default (matcher and splitter)", vocab_fixture_large_bpe(opt.quick ? 8000 : 128000, 2) };
        c.f.pre = "default";
        cases.push_back(std::move(c));
    }

    for (auto & c : cases) {
        auto v = load_fixture(c.f);
        size_t n_tokens = 0;
        const double t = bench_time_median([&] {
            const auto ids = v->tokenize(text, false, false);
            n_tokens = ids.size();
            bench_keep(ids.data());
        }, opt.quick ? 0 : 1, repeats);
        const double mbps = mb / t;
        char label[160];
        snprintf(label, sizeof(label), "tokenize %s n_vocab=%u tokens=%zu", c.label, v->n_tokens(), n_tokens);
        // goal: a tokenizer within a twentieth of plain UTF-8 decoding
        bench_print_line(label, mbps, ref_mbps, "MB/s", mbps / ref_mbps, 0.05);
    }

    // the BPE pre-tokenizer families whose splitting or normalisation differs, on the same vocabulary
    std::vector<bench_case> bpe_cases;
    for (const char * pre : { "vomba3", "gpt-4o", "qwen2" }) {
        bench_case c{ pre, vocab_fixture_large_bpe(opt.quick ? 8000 : 128000, 2) };
        c.f.pre = pre;
        bpe_cases.push_back(std::move(c));
    }
    bpe_cases.push_back({ "spm", vocab_fixture_large_spm(opt.quick ? 4000 : 32000, 1) });

    // one word without spaces: a splitter or merge loop that is not linear shows here first
    {
        const size_t word_bytes = opt.quick ? (64u << 10) : (1u << 20);
        std::string word;
        for (uint32_t seed = 7; word.size() < word_bytes; ++seed) {
            for (char ch : vocab_fixture_mixed_text(word_bytes, seed)) {
                if (word.size() < word_bytes && ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'))) word += ch;
            }
        }
        const double wmb = (double) word.size() / 1e6;
        const double t_wref = bench_time_median([&] { bench_keep(vomba_unicode_cpts_from_utf8(word).size()); }, 1, repeats);
        for (auto & c : bpe_cases) {
            auto v = load_fixture(c.f);
            const double t = bench_time_median([&] { bench_keep(v->tokenize(word, false, false).size()); },
                                               opt.quick ? 0 : 1, repeats);
            char label[160];
            snprintf(label, sizeof(label), "single word %.2f MB %s", wmb, c.label);
            bench_print_line(label, wmb / t, wmb / t_wref, "MB/s", t_wref / t, 0.05);
        }
    }

    // one vocabulary shared by every thread, each tokenizing its own copy of the text
    {
        const int nt = std::max(1, opt.n_threads);
        const std::string part = vocab_fixture_mixed_text(opt.quick ? (64u << 10) : (1u << 20), 11);
        const double tmb = (double) part.size() * nt / 1e6;
        auto on_threads = [&](auto && fn) {
            std::vector<std::thread> th;
            for (int i = 0; i < nt; ++i) th.emplace_back(fn);
            for (auto & t : th) t.join();
        };
        const double t_tref = bench_time_median([&] {
            on_threads([&] { bench_keep(vomba_unicode_cpts_from_utf8(part).size()); });
        }, 1, repeats);
        for (auto & c : bpe_cases) {
            auto v = load_fixture(c.f);
            const double t = bench_time_median([&] {
                on_threads([&] { bench_keep(v->tokenize(part, false, false).size()); });
            }, opt.quick ? 0 : 1, repeats);
            char label[160];
            snprintf(label, sizeof(label), "threads=%d %s", nt, c.label);
            bench_print_line(label, tmb / t, tmb / t_tref, "MB/s", t_tref / t, 0.05);
        }
    }

    // invalid UTF-8 against valid text of the same length, for every tokenizer type: a malformed byte must
    // cost what a valid one does
    const std::string valid = vocab_fixture_mixed_text(opt.quick ? (64u << 10) : (4u << 20), 7);
    const std::string invalid(valid.size(), '\x80');
    const double      mb_v  = (double) valid.size() / 1e6;
    printf("invalid UTF-8: %.2f MB of 0x80 bytes against %.2f MB of mixed text\n", mb_v, mb_v);
    for (const auto & kind : vocab_fixture_each_type()) {
        auto v = load_fixture(kind.second);
        auto time_of = [&](const std::string & s) {
            return bench_time_median([&] { bench_keep((uint64_t) v->tokenize(s, false, false).size()); },
                                     opt.quick ? 0 : 1, repeats);
        };
        const double t_valid   = time_of(valid);
        const double t_invalid = time_of(invalid);
        char label[160];
        snprintf(label, sizeof(label), "tokenize %s invalid vs valid UTF-8", kind.first.c_str());
        // goal: invalid input within twice the time of valid input
        bench_print_line(label, mb_v / t_invalid, mb_v / t_valid, "MB/s", t_valid / t_invalid, 0.5);
    }
    return 0;
}
