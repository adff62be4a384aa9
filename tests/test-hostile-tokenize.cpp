// Hostile text and buffers at the tokenizer's plain functions, for every vocabulary type: each row runs in a
// bounded child and expects a clean error (INT32_MIN) or a sound result (ids inside the vocabulary).

#include "fixtures/hostile.h"
#include "fixtures/vocab-fixtures.h"
#include "vomba-vocab.h"
#include "vomba.h"
#include "vorf.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

std::unique_ptr<vomba_vocab> load(const vocab_fixture & f) {
    vorf_context * ctx = vocab_fixture_write(f);
    auto v = std::make_unique<vomba_vocab>();
    v->load(ctx, "vomba");
    vorf_free(ctx);
    return v;
}

// Tokenizes through the plain function: true when the ids are sound and detokenizing them works too.
bool tokenizes_soundly(const vomba_vocab * v, const std::string & text, bool parse_special) {
    std::vector<vomba_token> ids(16);
    int32_t n = vomba_tokenize(v, text.data(), (int32_t) text.size(), ids.data(), (int32_t) ids.size(), true,
                               parse_special);
    if (n < 0 && n != INT32_MIN) {
        ids.resize((size_t) -n); // too small: minus the count needed
        n = vomba_tokenize(v, text.data(), (int32_t) text.size(), ids.data(), (int32_t) ids.size(), true,
                           parse_special);
    }
    if (n < 0) {
        return false;
    }
    for (int32_t i = 0; i < n; i++) {
        if (ids[i] < 0 || (uint32_t) ids[i] >= v->n_tokens()) {
            return false;
        }
    }
    std::vector<char> out(16);
    int32_t len = vomba_detokenize(v, ids.data(), n, out.data(), (int32_t) out.size(), false, false);
    if (len < 0 && len != INT32_MIN) {
        out.resize((size_t) -len);
        len = vomba_detokenize(v, ids.data(), n, out.data(), (int32_t) out.size(), false, false);
    }
    return len >= 0;
}

std::string repeat(const std::string & s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; i++) {
        out += s;
    }
    return out;
}

TEST(hostile_tokenize, text_for_every_vocabulary_type) {
    std::string all_bytes;
    for (int c = 0; c < 256; c++) {
        all_bytes.push_back((char) c);
    }
    struct text_case {
        std::string  text;
        const char * why;
    };
    const text_case texts[] = {
        { "\xF4\x90\x80\x80", "a sequence above U+10FFFF is malformed, not a refusal" },
        { "a\xF5\x80\x80\x80" "b", "an F5 lead" },
        { "\xF7\xBF\xBF\xBF", "an F7 lead" },
        { std::string(65536, '\x80'), "64 KiB of continuation bytes" },
        { repeat("\xE2\x82", 20000), "cut three-byte sequences" },
        { all_bytes, "every byte value, NUL included" },
        { repeat(all_bytes, 64), "every byte value, many times" },
        { std::string(100000, 'a'), "one long word" },
        { std::string(100000, ' '), "only spaces" },
        { repeat("<unk></s>[CLS]<|plamo:bos|>", 200), "special-token texts, parsed" },
    };
    for (const auto & kind : vocab_fixture_each_type()) {
        const std::unique_ptr<vomba_vocab> v = load(kind.second);
        for (const text_case & c : texts) {
            SCOPED_TRACE(kind.first + ": " + c.why);
            EXPECT_EQ(run_bounded([&] { return tokenizes_soundly(v.get(), c.text, true); }), "ok");
        }
    }
}

TEST(hostile_tokenize, buffers_and_lengths) {
    const auto kinds = vocab_fixture_each_type();
    const std::unique_ptr<vomba_vocab> v = load(kinds.front().second);
    const vomba_vocab * vp = v.get();
    struct call_case {
        std::function<int32_t()> call;
        int32_t                  want;
        const char *             why;
    };
    vomba_token ids[4] = { 1, 2, 3, 4 };
    char        text[16];
    const call_case cases[] = {
        { [&] { return vomba_tokenize(vp, "abc", 3, nullptr, 8, false, false); }, INT32_MIN,
          "tokenize: a null buffer with a capacity" },
        { [&] { return vomba_tokenize(vp, nullptr, 5, ids, 4, false, false); }, INT32_MIN,
          "tokenize: a null text with a length" },
        { [&] { return vomba_tokenize(vp, "abc", -1, ids, 4, false, false); }, INT32_MIN,
          "tokenize: a negative length" },
        { [&] { return vomba_tokenize(vp, nullptr, 0, nullptr, 0, false, false); }, 0,
          "tokenize: nothing at all" },
        { [&] { return vomba_detokenize(vp, ids, -3, text, 16, false, false); }, INT32_MIN,
          "detokenize: a negative token count" },
        { [&] { return vomba_detokenize(vp, ids, INT32_MIN, text, 16, false, false); }, INT32_MIN,
          "detokenize: INT32_MIN tokens" },
        { [&] { return vomba_detokenize(vp, ids, 2, text, -1, false, false); }, INT32_MIN,
          "detokenize: a negative capacity" },
        { [&] { return vomba_detokenize(vp, nullptr, 2, text, 16, false, false); }, INT32_MIN,
          "detokenize: null tokens with a count" },
        { [&] { return vomba_detokenize(vp, ids, 2, nullptr, 16, false, false); }, INT32_MIN,
          "detokenize: a null text buffer with a capacity" },
        { [&] {
              const vomba_token bad[] = { 1, (vomba_token) vp->n_tokens(), -5 };
              return vomba_detokenize(vp, bad, 3, text, 16, false, false);
          },
          INT32_MIN, "detokenize: ids outside the vocabulary" },
        { [&] { return vomba_token_to_piece(vp, INT32_MAX, text, 16, 0, false); }, INT32_MIN,
          "token_to_piece: an id outside the vocabulary" },
    };
    for (const call_case & c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(run_bounded([&] { return c.call() == c.want; }), "ok");
    }
}

} // namespace
