// Grammar masking: milliseconds per masking step of a JSON grammar over a large byte-level fixture
// vocabulary, at several places in a document, against one plain pass over the same candidates that
// reads each token's piece and writes its logit (the part of masking no grammar can skip).

#include "bench-common.h"

#include "fixtures/vocab-fixtures.h"
#include "unicode.h"
#include "vomba-grammar.h"
#include "vomba-vocab.h"
#include "vorf.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

static void quiet_log(zarn_log_level level, const char * text, void *) {
    if (level == ZARN_LOG_LEVEL_ERROR) fputs(text, stderr);
}


int main(int argc, char ** argv) {
    const bench_options opt = bench_parse_args(argc, argv);
    bench_print_header("grammar", opt);
    zarn_log_set(quiet_log, nullptr);

    vocab_fixture f = vocab_fixture_large_bpe(opt.quick ? 8000 : 150000, 7);
    // the punctuation a JSON document is written with, as whole tokens
    const char * const extra[] = { "{\"", "\":", "\",", "\":\"", " \"", "\"}", "[{", "}]", "true", "false", "null",
                                   "12", "0.5", "\\n", "\\u00" };
    for (const char * e : extra) {
        std::string enc;
        for (unsigned char c : std::string(e)) enc += vomba_unicode_byte_to_utf8(c);
        f.add(enc);
    }
    vorf_context * ctx = vocab_fixture_write(f);
    auto vocab = std::make_unique<vomba_vocab>();
    vocab->load(ctx, "vomba");
    vorf_free(ctx);
    const uint32_t n_vocab = vocab->n_tokens();
    printf("vocabulary %u tokens (byte-level BPE fixture), 1 thread\n", n_vocab);

    const int repeats = opt.quick ? 3 : 15;
    std::vector<vomba_token_data> data(n_vocab);
    auto reset_array = [&] {
        for (uint32_t i = 0; i < n_vocab; i++) data[i] = { (vomba_token) i, 0.0f, 0.0f };
        return vomba_token_data_array{ data.data(), data.size(), -1, false };
    };

    // reference: one plain pass that reads every candidate's piece and writes its logit, the least any
    // masking step must do
    const double t_ref = bench_time_median([&] {
        vomba_token_data_array arr = reset_array();
        uint64_t n = 0;
        for (size_t i = 0; i < arr.size; i++) {
            const std::string & piece = vocab->token_to_piece(arr.data[i].id);
            for (unsigned char c : piece) n += c;
            if (vocab->is_eog(arr.data[i].id) || piece.empty()) arr.data[i].logit = -INFINITY;
        }
        bench_keep(n);
    }, 1, repeats);

    struct step_case {
        const char * label;
        std::vector<std::string> text; // accepted before the measured step
    };
    const step_case cases[] = {
        { "document start", {} },
        { "inside a key string", { "{\"" } },
        { "value after a key", { "{\"", "name", "\":" } },
        { "inside a number", { "{\"", "a", "\":", "12" } },
        { "inside a nested array", { "{\"", "a", "\":", "[{", "\"", "b", "\":", "[" } },
    };
    for (const step_case & c : cases) {
        vomba_grammar * g = vomba_grammar_init_impl(vocab.get(), bench_json_grammar, "root", false, nullptr, 0, nullptr, 0);
        if (!g) {
            fprintf(stderr, "grammar: the JSON grammar did not build\n");
            return 0;
        }
        for (const std::string & t : c.text) vomba_grammar_accept_str(*g, t);
        size_t n_allowed = 0;
        const double t = bench_time_median([&] {
            vomba_token_data_array arr = reset_array();
            vomba_grammar_apply_impl(*g, &arr);
            n_allowed = 0;
            for (size_t i = 0; i < arr.size; i++) n_allowed += std::isfinite(arr.data[i].logit) ? 1 : 0;
            bench_keep((uint64_t) n_allowed);
        }, 1, repeats);
        vomba_grammar_free_impl(g);
        char label[160];
        snprintf(label, sizeof(label), "grammar json mask %-22s n_vocab=%u allowed=%zu", c.label, n_vocab, n_allowed);
        // goal: a masking step within ten plain passes over the candidates
        bench_print_line(label, t * 1e3, t_ref * 1e3, "ms", t_ref / t, 0.1);
    }
    return 0;
}
