#pragma once

// The checks one character-map input goes through, shared by the libFuzzer target and the corpus replay test.
// The bytes become the precompiled character map of a small unigram vocabulary. Whatever they are, loading
// ends in a vocabulary or an error with a message (no crash, no read outside the map), and a map that loaded
// normalises every text without an error: the load has already checked everything a text can reach.

#include "fixtures/vocab-fixtures.h"
#include "vomba-vocab.h"
#include "vorf.h"
#include "zarn.h"

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

namespace charsmap_fuzz {

inline void quiet_log(enum zarn_log_level, const char *, void *) {}

// Empty when the input behaved; otherwise what went wrong.
inline std::string check(const uint8_t * data, size_t size) {
    if (size == 0) return ""; // no map at all: the key stays absent, nothing to look at
    vocab_fixture f;
    f.model = "t5";
    f.add("<pad>", 3);
    f.add("</s>", 3);
    f.add("<unk>", 2);
    f.add("\xE2\x96\x81", 1, -2.0f);
    f.add("a", 1, -1.0f);
    f.add("ab", 1, -1.5f);
    f.add("<u>", 4);
    f.charsmap.assign(data, data + size);
    vorf_context * ctx = vocab_fixture_write(f);
    vomba_vocab vocab;
    try {
        vocab.load(ctx, "vomba");
    } catch (const std::exception &) {
        vorf_free(ctx);
        return ""; // refused with a message
    }
    vorf_free(ctx);

    std::vector<std::string> texts = { "", "a b  c", "<u>ab", std::string(data, data + size) };
    std::string all_bytes;
    for (int c = 1; c < 256; c++) all_bytes.push_back((char) c);
    texts.push_back(all_bytes);
    for (int c = 1; c < 256; c++) texts.push_back(std::string(3, (char) c));
    for (const std::string & t : texts) {
        try {
            const auto ids = vocab.tokenize(t, true, false);
            for (vomba_token id : ids) {
                if (id < 0 || (uint32_t) id >= vocab.n_tokens()) return "token id outside the vocabulary";
            }
        } catch (const std::exception & e) {
            return std::string("a loaded map failed on a text: ") + e.what();
        }
    }
    return "";
}

} // namespace charsmap_fuzz
