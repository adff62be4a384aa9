// Hostile text and buffers at the tokenizer's plain functions, for every vocabulary type: each row runs in a
// bounded child and expects a clean error (INT32_MIN) or a sound result (ids inside the vocabulary).

#include "fixtures/hostile.h"
#include "fixtures/vocab-fixtures.h"
#include "unicode.h"
#include "vomba-vocab.h"
#include "vomba.h"
#include "vorf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// Turns a fixture into a loaded vocabulary by way of a temporary context. The context is freed
// before the return, so the vocabulary has to stand on its own; the caller owns it.
std::unique_ptr<vomba_vocab> load(const vocab_fixture & f) {
    vorf_context * ctx = vocab_fixture_write(f);
    auto v = std::make_unique<vomba_vocab>();
    v->load(ctx, "vomba");
    vorf_free(ctx);
    return v;
}

// Tokenizes through the plain function: true when the ids are sound and detokenizing them works too.
bool tokenizes_soundly(const vomba_vocab * v, const std::string & text, bool parse_special) {
    // Sixteen slots are fewer than the long texts need, so those go through the retry: a text of
    // 300 tokens makes the first call return -300, and the vector grows to 300.
    std::vector<vomba_token> ids(16);
    int32_t n = vomba_tokenize(v, text.data(), (int32_t) text.size(), ids.data(), (int32_t) ids.size(), true,
                               parse_special);
    // INT32_MIN is the error value and not a count. It is kept out of this branch also because
    // negating it overflows an int32_t.
    if (n < 0 && n != INT32_MIN) {
        ids.resize((size_t) -n); // too small: minus the count needed
        n = vomba_tokenize(v, text.data(), (int32_t) text.size(), ids.data(), (int32_t) ids.size(), true,
                           parse_special);
    }
    // This catches both the error value and a second call that still finds the buffer too small
    // after it was given the size asked for.
    if (n < 0) {
        return false;
    }
    for (int32_t i = 0; i < n; i++) {
        // The sign is tested before the cast, so the unsigned comparison only sees ids of 0 and
        // above. The largest valid id is n_tokens() - 1.
        if (ids[i] < 0 || (uint32_t) ids[i] >= v->n_tokens()) {
            return false;
        }
    }
    std::vector<char> out(16);
    // The detokenizer follows the same size protocol, so it gets the same small first buffer and
    // one retry. The text that comes back is not compared with the input; only the length has to
    // be valid.
    int32_t len = vomba_detokenize(v, ids.data(), n, out.data(), (int32_t) out.size(), false, false);
    if (len < 0 && len != INT32_MIN) {
        out.resize((size_t) -len);
        len = vomba_detokenize(v, ids.data(), n, out.data(), (int32_t) out.size(), false, false);
    }
    return len >= 0;
}

// Copies s by its length, so bytes of value 0 inside it are repeated as well. A count of 0 gives
// an empty string.
std::string repeat(const std::string & s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; i++) {
        out += s;
    }
    return out;
}

TEST(hostile_tokenize, text_for_every_vocabulary_type) {
    // This string starts with a NUL byte, so it has to travel as a std::string with its size; a C
    // string would end at once.
    std::string all_bytes;
    for (int c = 0; c < 256; c++) {
        all_bytes.push_back((char) c);
    }
    struct text_case {
        std::string  text;
        const char * why;
    };
    // In the second row the literal is split before the b, because a hex escape takes in every hex
    // digit that follows: \x80b would be read as one escape too large for a char. The largest text
    // is 4 << 20 = 4194304 bytes, well inside the int32_t length that the plain functions take.
    const text_case texts[] = {
        { "\xF4\x90\x80\x80", "a sequence above U+10FFFF is malformed, not a refusal" },
        { "a\xF5\x80\x80\x80" "b", "an F5 lead" },
        { "\xF7\xBF\xBF\xBF", "an F7 lead" },
        { std::string(65536, '\x80'), "64 KiB of continuation bytes" },
        { std::string(size_t(4) << 20, '\xF0'), "4 MiB of four-byte leads that never complete" },
        { repeat("e\xCC\x81\xF0", 100000), "marks that compose between malformed bytes" },
        { repeat("\xE2\x82", 20000), "cut three-byte sequences" },
        { all_bytes, "every byte value, NUL included" },
        { repeat(all_bytes, 64), "every byte value, many times" },
        { std::string(100000, 'a'), "one long word" },
        { std::string(100000, ' '), "only spaces" },
        { repeat("<unk></s>[CLS]<|plamo:bos|>", 200), "special-token texts, parsed" },
    };
    auto kinds = vocab_fixture_each_type();
    // the qwen2 family normalises text to form C before splitting it
    kinds.emplace_back("bpe-nfc", vocab_fixture_large_bpe(400, 7));
    // The name has to be changed before load is called in the loop, since the vocabulary is built
    // from the fixture as it stands then.
    kinds.back().second.pre = "qwen2";
    for (const auto & kind : kinds) {
        // One vocabulary per kind is loaded outside the bounded runs and shared by all the texts,
        // so the bounds apply to tokenizing and not to loading.
        const std::unique_ptr<vomba_vocab> v = load(kind.second);
        for (const text_case & c : texts) {
            SCOPED_TRACE(kind.first + ": " + c.why);
            // A refusal makes tokenizes_soundly return false, so each of these texts, malformed or
            // not, has to produce ids. One bounded run per text keeps a failure tied to a single
            // row.
            EXPECT_EQ(run_bounded([&] { return tokenizes_soundly(v.get(), c.text, true); }), "ok");
        }
    }
}

TEST(hostile_tokenize, buffers_and_lengths) {
    const auto kinds = vocab_fixture_each_type();
    // Only the first kind is loaded, as these rows are about arguments and not about the way a
    // vocabulary type splits text.
    const std::unique_ptr<vomba_vocab> v = load(kinds.front().second);
    const vomba_vocab * vp = v.get();
    struct call_case {
        std::function<int32_t()> call;
        int32_t                  want;
        const char *             why;
    };
    vomba_token ids[4] = { 1, 2, 3, 4 };
    char        text[16];
    // The refusals want exactly INT32_MIN, because a small negative number already means something
    // else: -1 would tell the caller to come back with room for one element. A null text and a
    // null buffer are accepted in the row where the length and the capacity are both 0, and the
    // result there is 0 tokens.
    const call_case cases[] = {
        { [&] { return vomba_tokenize(vp, "abc", 3, nullptr, 8, false, false); }, INT32_MIN,
          "tokenize: a null buffer with a capacity" },
        { [&] { return vomba_tokenize(vp, nullptr, 5, ids, 4, false, false); }, INT32_MIN,
          "tokenize: a null text with a length" },
        { [&] { return vomba_tokenize(vp, "abc", -1, ids, 4, false, false); }, INT32_MIN,
          "tokenize: a negative length" },
        { [&] { return vomba_tokenize(vp, nullptr, 0, nullptr, 0, false, false); }, 0,
          "tokenize: nothing at all" },
        { [&] { return vomba_tokenize(nullptr, "abc", 3, ids, 4, false, false); }, INT32_MIN,
          "tokenize: no vocabulary" },
        { [&] { return vomba_detokenize(nullptr, ids, 2, text, 16, false, false); }, INT32_MIN,
          "detokenize: no vocabulary" },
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
              // A valid id comes first, so looking at the first element alone does not catch the
              // bad ones. n_tokens() is the first id past the end, and -5 tests the other side of
              // the range.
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

namespace {

// Plain merging, one pair at a time: of the neighbours that may join, the pair with the lowest priority (then
// the leftmost) first; the pieces that are no token go out as their bytes. The oracle for long words.
template <typename Priority, typename Byte>
std::vector<vomba_token> merge_by_hand(const vomba_vocab & v, const std::string & text, Priority && priority,
                                       Byte && byte_token) {
    // The merge starts from one piece per UTF-8 character, not per byte.
    std::vector<std::string> pieces;
    for (size_t off = 0; off < text.size();) {
        // The length is guessed from the lead byte alone, so it is cut to what is left: a final E2
        // announces three bytes but gives a piece of one. The loop ends only because the length is
        // at least 1.
        const size_t len = std::min(text.size() - off, vomba_unicode_len_utf8(text[off]));
        pieces.push_back(text.substr(off, len));
        off += len;
    }
    // Each pass looks at all neighbours again and joins one pair, so the cost grows with the
    // square of the length: 3000 letters can take up to 2999 + 2998 + ... + 1 = 4498500 priority
    // lookups. That is the price of having no cut points and no queue that could go wrong.
    for (;;) {
        int    best          = -1;
        double best_priority = 0.0;
        for (size_t i = 0; i + 1 < pieces.size(); i++) {
            double pr = 0.0;
            // The strict comparison keeps the earlier pair on a tie, which makes the leftmost win:
            // aaa with a merge for aa becomes aa, a and not a, aa.
            if (priority(pieces[i], pieces[i + 1], pr) && (best < 0 || pr < best_priority)) {
                best          = (int) i;
                best_priority = pr;
            }
        }
        if (best < 0) break;
        pieces[best] += pieces[best + 1];
        // The right-hand piece was appended to the left one just before, so it can go. Later
        // indices shift by one, and the next pass searches from the start again.
        pieces.erase(pieces.begin() + best + 1);
    }
    std::vector<vomba_token> ids;
    for (const std::string & p : pieces) {
        const vomba_token id = v.text_to_token(p);
        if (id != VOMBA_TOKEN_NULL) {
            ids.push_back(id);
        } else {
            // The unsigned type matters here: byte 0x80 has to reach byte_token as 128, not as a
            // negative char.
            for (unsigned char c : p) ids.push_back(byte_token(c));
        }
    }
    return ids;
}

// Byte pair merging by rank.
std::vector<vomba_token> bpe_by_hand(const vomba_vocab & v, const std::string & word) {
    // The word is used as it stands, without the byte-to-character mapping of byte-level
    // vocabularies. That is right for ASCII letters, which map to themselves, but a space would
    // have to be mapped first.
    return merge_by_hand(
        v, word,
        [&](const std::string & a, const std::string & b, double & pr) {
            // The rank serves as the priority directly, as a lower rank merges earlier. A negative
            // rank means that the pair has no merge.
            const int r = v.find_bpe_rank(a, b);
            pr          = r;
            return r >= 0;
        },
        [&](unsigned char c) { return v.text_to_token(vomba_unicode_byte_to_utf8(c)); });
}

// Sentencepiece merging by score (the highest first) of the joined token; the text is the escaped one the
// session sees.
std::vector<vomba_token> spm_by_hand(const vomba_vocab & v, const std::string & text) {
    return merge_by_hand(
        v, text,
        [&](const std::string & a, const std::string & b, double & pr) {
            const vomba_token id = v.text_to_token(a + b);
            // Without a token for the joined text there is no score to look up, so this return has
            // to come before get_token_data.
            if (id == VOMBA_TOKEN_NULL) return false;
            // The sign is flipped because merge_by_hand takes the lowest priority: scores of -1
            // and -2 become 1 and 2, so the higher score goes first.
            pr = -(double) v.get_token_data(id).score;
            return true;
        },
        [&](unsigned char c) { return v.byte_to_token(c); });
}

// Letters of the mixed text without anything between them: one long word.
std::string letters_only(size_t n_bytes, uint32_t seed) {
    std::string word;
    for (char ch : vocab_fixture_mixed_text(n_bytes, seed)) {
        // Bytes of multi-byte characters are 0x80 or above and fall outside both ranges, so no
        // broken characters remain. The word comes out shorter than n_bytes by whatever is
        // dropped.
        if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z')) word += ch;
    }
    return word;
}

} // namespace

TEST(hostile_tokenize, long_words_merge_as_short_ones) {
    // a long word is merged piece by piece between neighbours that no merge result holds; a cut anywhere else
    // would change the tokens
    vocab_fixture f;
    f.pre = "gpt-2";
    vocab_fixture_add_byte_level(f);
    const int32_t ab   = vocab_fixture_add_bpe_piece(f, "ab");
    const int32_t abab = f.add("abab");
    // This merge joins two pieces that are merges themselves, and it comes after the one for ab,
    // so ab forms first and abab from two of them.
    f.merges.push_back("ab ab");
    const int32_t aa = vocab_fixture_add_bpe_piece(f, "aa");
    auto v = load(f);
    struct word_case {
        std::string              text;
        std::vector<vomba_token> want;
        const char *             why;
    };
    // In these lists a single byte is written as its own value, 'a' or 0xEF, which holds because
    // the byte-level pieces were added to the empty fixture first. The 600 letters of 300 times ab
    // give 150 abab; 601 letters a give 300 aa and one a left over at the end.
    std::vector<vomba_token> ababs(150, abab), aas(300, aa), fffd;
    aas.push_back('a');
    for (int i = 0; i < 300; i++) fffd.insert(fffd.end(), { 0xEF, 0xBF, 0xBD });
    // The text is 599 times ab and one more b. 599 = 2 * 299 + 1, so 299 abab are followed by a
    // single ab and then the b.
    std::vector<vomba_token> ab_then_b(299, abab);
    ab_then_b.push_back(ab);
    ab_then_b.push_back('b');
    const word_case cases[] = {
        { repeat("ab", 300), ababs, "b|a is held by abab: no cut there" },
        { std::string(601, 'a'), aas, "a run of one letter, the leftmost pair first" },
        { repeat("ab", 599) + "b", ab_then_b, "the word's end" },
        { std::string(300, '\x80'), fffd, "malformed bytes: the bytes of U+FFFD each" },
    };
    for (const word_case & c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(v->tokenize(c.text, false, false), c.want);
    }
    // long words of letters against the large vocabulary, whose merges build pseudo-words of many letters
    const vocab_fixture big = vocab_fixture_large_bpe(4000, 3);
    auto w = load(big);
    for (uint32_t seed = 0; seed < 4; seed++) {
        const std::string word = letters_only(3000, seed);
        // The filter may drop many of the 3000 bytes. The assertion stops the test if too few
        // remain, as a short word would show nothing about long ones.
        ASSERT_GT(word.size(), 256u);
        EXPECT_EQ(w->tokenize(word, false, false), bpe_by_hand(*w, word)) << "seed " << seed;
    }
}

TEST(hostile_tokenize, long_stretches_merge_as_short_ones) {
    // the same for a sentencepiece vocabulary: a stretch without spaces is merged piece by piece
    const std::string sp = "\xE2\x96\x81";
    vocab_fixture f;
    vocab_fixture_add_spm_specials(f);
    // The tokenizer puts the space mark in front of the text. No token here joins the mark with a
    // letter, so it stays a token of its own at the start of the result.
    const int32_t space = f.add(sp, 1, -10.0f);
    f.add("a", 1, -10.0f);
    f.add("b", 1, -10.0f);
    f.add("ab", 1, -1.0f);
    // The score is lower than that of ab, so all the ab form before any two of them join.
    const int32_t abab = f.add("abab", 1, -2.0f);
    auto v = load(f);
    std::vector<vomba_token> ababs = { space };
    ababs.insert(ababs.end(), 150, abab);
    EXPECT_EQ(v->tokenize(repeat("ab", 300), false, false), ababs) << "b|a is held by abab: no cut there";
    // The first run leaves an ab and a b after 149 abab, the second has no matching token and
    // falls back to bytes, and the third is shifted by one letter, so its first b and last a stay
    // outside the pairs.
    const std::string runs[] = { repeat("ab", 299) + "b", std::string(300, '\x80'), repeat("ba", 300) };
    for (const std::string & text : runs) {
        // The oracle does no escaping of its own, so it gets the mark in front of the text, while
        // tokenize gets the plain text and adds the mark itself.
        EXPECT_EQ(v->tokenize(text, false, false), spm_by_hand(*v, sp + text)) << text.substr(0, 8);
    }
    const vocab_fixture big = vocab_fixture_large_spm(3000, 5);
    auto w = load(big);
    for (uint32_t seed = 0; seed < 4; seed++) {
        const std::string word = letters_only(3000, seed);
        EXPECT_EQ(w->tokenize(word, false, false), spm_by_hand(*w, sp + word)) << "seed " << seed;
    }
}
