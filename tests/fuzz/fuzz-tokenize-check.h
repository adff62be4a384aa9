#pragma once

// The checks one tokenizer input goes through, shared by the libFuzzer target and the corpus replay test.
// The first byte picks one of the fixture vocabularies (one per tokenizer type), the rest is the text.
// Whatever the bytes, tokenizing gives ids inside the vocabulary (never an error: every text has a
// tokenization), and detokenizing those ids gives text.

#include "fixtures/vocab-fixtures.h"
#include "vomba-vocab.h"
#include "vomba.h"
#include "vorf.h"
#include "zarn.h"

#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tokenize_fuzz {

inline void quiet_log(enum zarn_log_level, const char *, void *) {}

// Loaded once: the vocabularies never change.
inline const std::vector<std::pair<std::string, std::unique_ptr<vomba_vocab>>> & vocabs() {
    static const auto all = [] {
        std::vector<std::pair<std::string, std::unique_ptr<vomba_vocab>>> out;
        for (const auto & kind : vocab_fixture_each_type()) {
            vorf_context * ctx = vocab_fixture_write(kind.second);
            auto v = std::make_unique<vomba_vocab>();
            v->load(ctx, "vomba");
            vorf_free(ctx);
            out.emplace_back(kind.first, std::move(v));
        }
        return out;
    }();
    return all;
}

// Empty when the input behaved; otherwise what went wrong.
inline std::string check(const uint8_t * data, size_t size) {
    if (size == 0) return "";
    const auto & all = vocabs();
    const auto & kind = all[data[0] % all.size()];
    const vomba_vocab * v = kind.second.get();
    const std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    for (bool parse_special : { false, true }) {
        std::vector<vomba_token> ids(16);
        int32_t n = vomba_tokenize(v, text.data(), (int32_t) text.size(), ids.data(), (int32_t) ids.size(), true,
                                   parse_special);
        if (n < 0 && n != INT32_MIN) {
            ids.resize((size_t) -n);
            n = vomba_tokenize(v, text.data(), (int32_t) text.size(), ids.data(), (int32_t) ids.size(), true,
                               parse_special);
        }
        if (n < 0) return kind.first + ": tokenizing failed";
        for (int32_t i = 0; i < n; i++) {
            if (ids[i] < 0 || (uint32_t) ids[i] >= v->n_tokens()) return kind.first + ": token id outside the vocabulary";
        }
        std::vector<char> out(16);
        int32_t len = vomba_detokenize(v, ids.data(), n, out.data(), (int32_t) out.size(), false, parse_special);
        if (len < 0 && len != INT32_MIN) {
            out.resize((size_t) -len);
            len = vomba_detokenize(v, ids.data(), n, out.data(), (int32_t) out.size(), false, parse_special);
        }
        if (len < 0) return kind.first + ": detokenizing failed";
    }
    return "";
}

} // namespace tokenize_fuzz
