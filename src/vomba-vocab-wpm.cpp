#define ZARN_FILE "src/vomba-vocab"
#include "vomba-vocab-tokenizers.h"

#include "unicode.h"
#include "vomba-impl.h"
#include "zarn.h"

#include <algorithm>
#include <stdexcept>

// ---------------------------------------------------------------------------------------------------------------
// shared helpers

void vomba_naive_trie::insert(const char * key, size_t len, int32_t value) {
    int32_t n = root;
    for (size_t i = 0; i < len; i++) {
        int32_t next = child(n, key[i]);
        if (next < 0) {
            next = (int32_t) nodes.size();
            nodes.emplace_back();
            nodes[(size_t) n].children.emplace(key[i], next);
        }
        n = next;
    }
    nodes[(size_t) n].has_value = true;
    nodes[(size_t) n].value     = value;
}

std::string vomba_cpt_to_utf8_lenient(uint32_t cpt) {
    if (cpt <= 0x10FFFF) return vomba_unicode_cpt_to_utf8(cpt);
    std::string r;
    r.push_back((char) (0xF0 | ((cpt >> 18) & 0x07)));
    r.push_back((char) (0x80 | ((cpt >> 12) & 0x3F)));
    r.push_back((char) (0x80 | ((cpt >> 6) & 0x3F)));
    r.push_back((char) (0x80 | (cpt & 0x3F)));
    return r;
}

vomba_token vomba_vocab_checked_unk(const vomba_vocab & vocab) {
    const vomba_token unk = vocab.token_unk();
    // an id outside the vocabulary would reach the model's embedding lookup
    if (unk < 0 || (uint32_t) unk >= vocab.n_tokens()) {
        throw std::runtime_error(vomba_format("the text holds characters no token covers and the model has no unknown token "
                                        "(id %d, %u tokens)", unk, vocab.n_tokens()));
    }
    return unk;
}

// ---------------------------------------------------------------------------------------------------------------
// WordPiece

namespace {

bool is_chinese_char(uint32_t c) {
    return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x20000 && c <= 0x2A6DF) ||
           (c >= 0x2A700 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) || (c >= 0xF900 && c <= 0xFAFF) ||
           (c >= 0x2F800 && c <= 0x2FA1F);
}

} // namespace

std::vector<std::string> llm_tokenizer_wpm_session::preprocess(const std::string & text,
                                                               const vomba_vocab::normalizer_options & opts) {
    std::vector<uint32_t> cpts = vomba_unicode_cpts_from_utf8(text);
    // the full decomposition: a Hangul syllable becomes all its jamo, a vowel sign keeps its spacing part
    if (opts.strip_accents) cpts = vomba_unicode_cpts_decompose(cpts);

    std::vector<std::string> words(1, "");
    for (const uint32_t cpt : cpts) {
        const auto flags = vomba_unicode_cpt_flags_from_cpt(cpt);
        // control characters are removed before spaces are looked at, so a vertical tab joins its neighbours;
        // only tab, line feed and carriage return count as spaces
        const bool is_space_control = cpt == '\t' || cpt == '\n' || cpt == '\r';
        if (cpt == 0 || cpt == 0xFFFD || ((flags.bits & vomba_unicode_cpt_flags::CPT_OTHER) && !is_space_control) ||
            (opts.strip_accents && flags.is_nonspacing_mark())) {
            continue;
        }
        if (flags.is_whitespace()) {
            if (!words.back().empty()) words.emplace_back();
            continue;
        }
        const std::string s = vomba_cpt_to_utf8_lenient(opts.lowercase ? vomba_unicode_tolower(cpt) : cpt);
        if (flags.is_punctuation() || (cpt <= 0x7E && flags.is_symbol()) || is_chinese_char(cpt)) {
            if (!words.back().empty()) words.emplace_back();
            words.back() = s;
            words.emplace_back();
        } else {
            words.back() += s;
        }
    }
    if (!words.empty() && words.back().empty()) words.pop_back();
    return words;
}

void llm_tokenizer_wpm_session::tokenize(const std::string & text, std::vector<vomba_token> & output) {
    static constexpr std::string_view k_marker = "\xE2\x96\x81";
    // longer words are the unknown token whole
    static constexpr size_t k_max_word_chars = 100;
    const auto words = preprocess(text, vocab.get_normalizer_opts());
    const size_t max_len = (size_t) std::max(vocab.max_token_len(), 0);
    for (const std::string & word : words) {
        if (word.empty()) continue;
        if (vomba_unicode_cpts_from_utf8(word).size() > k_max_word_chars) {
            output.push_back(vomba_vocab_checked_unk(vocab));
            continue;
        }
        const std::string w = std::string(k_marker) + word;
        const size_t n = w.size();
        const size_t start = output.size();
        for (size_t i = 0; i < n;) {
            bool match = false;
            // the first try is one byte longer than the longest token text
            for (size_t j = std::min(i + max_len + 1, n); j > i; j--) {
                const std::string_view piece = std::string_view(w).substr(i, j - i);
                // a literal U+2581 of the text is a character, never the word marker: the first piece holds more
                // than the marker, and a later piece that starts with it can only be the marker's own piece
                if (i == 0 ? piece.size() <= k_marker.size()
                           : (piece.size() > k_marker.size() && piece.substr(0, k_marker.size()) == k_marker)) {
                    continue;
                }
                const vomba_token id = vocab.text_to_token(piece);
                if (id != VOMBA_TOKEN_NULL) {
                    output.push_back(id);
                    match = true;
                    i = j;
                    break;
                }
            }
            if (!match) {
                output.resize(start);
                break;
            }
        }
        if (output.size() == start) output.push_back(vomba_vocab_checked_unk(vocab));
    }
}
