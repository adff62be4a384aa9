// WordPiece, unigram, RWKV, PLaMo2, whitespace and DNA k-mer tokenizers: their examples on small fixture
// vocabularies, malformed character maps, pieces and round trips.

#include "fixtures/vocab-fixtures.h"
#include "fixtures/vocab-test.h"
#include "vomba-vocab-tokenizers.h"
#include "vomba-vocab.h"
#include "vomba.h"
#include "vorf.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using strs = std::vector<std::string>;

// The UTF-8 bytes of U+2581. Kept as a separate string because a hex escape takes in all hex
// digits after it: "\x81able" would read a and b as part of the escape, while SP + "able" cannot.
const std::string SP = "\xE2\x96\x81"; // the escaped space

using vocab_test::detok;
using vocab_test::ids;
using vocab_test::load;
using vocab_test::load_error;
using vocab_test::tok;


// Through the plain function, so a failure shows as INT32_MIN instead of an exception.
int32_t tok_status(const vomba_vocab & v, const std::string & text) {
    // Room for 64 ids is ample for the one-word texts passed in here. The result is the id count
    // on success, so a text that becomes a single token gives 1.
    vomba_token out[64];
    return vomba_tokenize(&v, text.data(), (int32_t) text.size(), out, 64, false, false);
}


// ---------------------------------------------------------------------------------------------------------------
// fixtures

// WordPiece: specials at 0-4, words with the escaped space in front, one continuation piece.
struct small_wpm {
    // Ids follow the order of the add calls and index the fixture's token list, so inserting a
    // token in the middle shifts the ones after it. Tests use the fields below instead of numbers.
    vocab_fixture f;
    int32_t pad, unk, cls, sep, mask, hello, comma, world, bang, un, able, hel, cafe, han;
    small_wpm() {
        f.model = "bert";
        pad   = f.add("[PAD]", VOMBA_TOKEN_TYPE_CONTROL);
        unk   = f.add("[UNK]", VOMBA_TOKEN_TYPE_UNKNOWN);
        cls   = f.add("[CLS]", VOMBA_TOKEN_TYPE_CONTROL);
        sep   = f.add("[SEP]", VOMBA_TOKEN_TYPE_CONTROL);
        mask  = f.add("[MASK]", VOMBA_TOKEN_TYPE_CONTROL);
        hello = f.add(SP + "hello");
        comma = f.add(SP + ",");
        world = f.add(SP + "world");
        bang  = f.add(SP + "!");
        un    = f.add(SP + "un");
        // A piece that continues a word is stored bare, while one that starts a word carries the
        // escaped space. "unable" is looked up with that space in front: the piece with "un" takes
        // the beginning, then this one matches the rest.
        able  = f.add("able");
        hel   = f.add(SP + "hel");
        cafe  = f.add(SP + "cafe");
        han   = f.add(SP + "\xE4\xB8\x80"); // U+4E00
        // The order of the rows matters: the test without an unknown token erases the second row
        // by its position. A row added above it would make that test drop another key.
        f.u32_keys = { { "tokenizer.zarn.padding_token_id", (uint32_t) pad },
                       { "tokenizer.zarn.unknown_token_id", (uint32_t) unk },
                       { "tokenizer.zarn.bos_token_id", (uint32_t) cls },
                       { "tokenizer.zarn.seperator_token_id", (uint32_t) sep },
                       { "tokenizer.zarn.mask_token_id", (uint32_t) mask } };
    }
};

// Unigram: specials at 0-2 as the type's defaults expect, scored pieces.
struct small_ugm {
    // No id keys are set here, so the first three add calls must keep their order to land on the
    // default ids 0, 1 and 2. Anything inserted before them would move the special tokens away
    // from those defaults.
    vocab_fixture f;
    int32_t pad, eos, unk, a, b, c, ab, sp_a, sp_b, sp, user_ab;
    small_ugm() {
        f.model = "t5";
        pad  = f.add("<pad>", VOMBA_TOKEN_TYPE_CONTROL);
        eos  = f.add("</s>", VOMBA_TOKEN_TYPE_CONTROL);
        unk  = f.add("<unk>", VOMBA_TOKEN_TYPE_UNKNOWN);
        // Scores add up along a path and the highest total wins. They are chosen so that "ab" at
        // -1.5 beats "a" plus "b" at -2, and the piece with the escaped space and "b" at -1 beats
        // the lone escaped space plus "b" at -3.
        a    = f.add("a", 1, -1.0f);
        b    = f.add("b", 1, -1.0f);
        c    = f.add("c", 1, -1.5f);
        ab   = f.add("ab", 1, -1.5f);
        sp_a = f.add(SP + "a", 1, -1.0f);
        sp_b = f.add(SP + "b", 1, -1.0f);
        sp   = f.add(SP, 1, -2.0f);
        user_ab = -1;
    }
};

// RWKV: escaped token texts, with an unknown id set through the metadata.
struct small_rwkv {
    vocab_fixture f;
    int32_t unk, a, ab, abc, nl, b, sp, bs, x01, xyz;
    small_rwkv() {
        f.model = "rwkv";
        unk = f.add("<unk>");
        a   = f.add("a");
        ab  = f.add("ab");
        abc = f.add("abc");
        // The stored text is two characters, a backslash and an n, and stands for one line feed.
        // In the same way the four backslashes below are two in the token text and one after
        // unescaping.
        nl  = f.add("\\n");
        b   = f.add("b");
        sp  = f.add(" ");
        bs  = f.add("\\\\");
        x01 = f.add("\\x01");
        // Gives the trie a path x, y that ends in no token, so a text such as "xya" can walk two
        // steps and still match nothing.
        xyz = f.add("xyz");
        f.u32_keys = { { "tokenizer.zarn.unknown_token_id", (uint32_t) unk } };
    }
};

// PLaMo2: controls at 0-3, the 256 byte tokens, then scored pieces.
struct small_plamo2 {
    vocab_fixture f;
    int32_t byte0 = 0;
    int32_t hello, a, ab, bc, c, h, q, nl;
    small_plamo2() {
        f.model = "plamo2";
        f.add("<unk>", VOMBA_TOKEN_TYPE_UNKNOWN);
        f.add("<|plamo:bos|>", VOMBA_TOKEN_TYPE_CONTROL);
        f.add("<|plamo:eos|>", VOMBA_TOKEN_TYPE_CONTROL);
        f.add("<|plamo:pad|>", VOMBA_TOKEN_TYPE_CONTROL);
        char buf[8];
        for (int i = 0; i < 256; i++) {
            // Six characters and the NUL fit the eight-byte buffer. The two digits are upper-case
            // hex, so i = 10 gives "<0x0A>".
            snprintf(buf, sizeof(buf), "<0x%02X>", i);
            const int32_t id = f.add(buf, VOMBA_TOKEN_TYPE_BYTE);
            if (i == 0) byte0 = id;
        }
        hello = f.add("hello", 1, -1.0f);
        a     = f.add("a", 1, -1.0f);
        // These pieces set up a tie for "abc": "ab" + "c" and "a" + "bc" both total -2, so the
        // result depends on the tie rule alone.
        ab    = f.add("ab", 1, -1.0f);
        bc    = f.add("bc", 1, -1.0f);
        c     = f.add("c", 1, -1.0f);
        h     = f.add("h", 1, -5.0f);
        // Comparisons with NaN are false, so this piece can test that a score which is not a
        // number loses to the byte token of the same letter.
        q     = f.add("q", 1, NAN);
        nl    = f.add("\n", 1, -1.0f);
    }
    // Works because the byte tokens are added in one unbroken run. Four control tokens come first,
    // so byte0 is 4 and byte(0x41) is 4 + 65 = 69.
    int32_t byte(uint8_t b) const { return byte0 + b; }
};

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// WordPiece

TEST(wpm, preprocess_words) {
    struct word_case { const char * text; bool lower, strip; strs want; const char * why; };
    // Some literals are split in two, as in "\xAC" "b", because b is a hex digit and would
    // otherwise join the escape. U+2B81F and U+2B820 are neighbours, so the two rows pin the exact
    // upper end of a range whose characters are cut into words of their own.
    const word_case cases[] = {
        { "Hello, world!", true, true, { "hello", ",", "world", "!" }, "punctuation becomes words" },
        { "Hello", false, false, { "Hello" }, "case kept without lowercase" },
        { "Caf\xC3\xA9", true, true, { "cafe" }, "accent stripped" },
        { "Caf\xC3\xA9", true, false, { "caf\xC3\xA9" }, "accent kept" },
        { "a\t b\n\n c  ", true, true, { "a", "b", "c" }, "white space only separates" },
        { "a$b", true, true, { "a", "$", "b" }, "ASCII symbol is its own word" },
        { "a\xE2\x82\xAC" "b", true, true, { "a\xE2\x82\xAC" "b" }, "symbol above tilde stays in its word" },
        { "x\xE4\xB8\x80y", true, true, { "x", "\xE4\xB8\x80", "y" }, "U+4E00 is its own word" },
        { "x\xF0\xAB\xA0\xA0y", true, true, { "x\xF0\xAB\xA0\xA0y" }, "U+2B820 stays inside its word" },
        { "x\xF0\xAB\xA0\x9Fy", true, true, { "x", "\xF0\xAB\xA0\x9F", "y" }, "U+2B81F is its own word" },
        { "a\x01" "b\xFF" "c", true, true, { "abc" }, "control bytes and malformed bytes dropped" },
        { "", true, true, {}, "empty" },
        { "   ", true, true, {}, "only spaces" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        vomba_vocab::normalizer_options o;
        o.lowercase = c.lower;
        o.strip_accents = c.strip;
        // Called without a vocabulary or session: the words depend on the text and the two options
        // alone. No escaped space is in front of them yet; the lookup in the vocabulary adds it.
        EXPECT_EQ(llm_tokenizer_wpm_session::preprocess(c.text, o), c.want);
    }
}

TEST(wpm, tokenize_examples) {
    small_wpm s;
    auto v = load(s.f);
    EXPECT_EQ(v->get_type(), VOMBA_VOCAB_TYPE_WPM);
    // This fixture has no line feed token, and for this type the padding id is reported in its
    // place.
    EXPECT_EQ(v->token_nl(), s.pad);
    struct tok_case { const char * text; std::function<ids(const small_wpm &)> want; const char * why; };
    // Pieces found before a word fails are thrown away. For "help" the piece with "hel" matches,
    // "p" does not, and the result is one unknown id, not the piece followed by an unknown id.
    const tok_case cases[] = {
        { "Hello, world!", [](const small_wpm & s) { return ids{ s.hello, s.comma, s.world, s.bang }; },
          "four words, each with the escaped space" },
        { "unable", [](const small_wpm & s) { return ids{ s.un, s.able }; }, "continuation without a marker" },
        { "help", [](const small_wpm & s) { return ids{ s.unk }; }, "only a prefix known: the unknown id alone" },
        { "hello zzz hello", [](const small_wpm & s) { return ids{ s.hello, s.unk, s.hello }; },
          "one unknown id per failed word" },
        { "Caf\xC3\xA9", [](const small_wpm & s) { return ids{ s.cafe }; }, "accent stripped with the default options" },
        { "\xE4\xB8\x80\xE4\xB8\x80", [](const small_wpm & s) { return ids{ s.han, s.han }; }, "each CJK character a word" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(tok(*v, c.text), c.want(s));
    }
    EXPECT_EQ(tok(*v, "", true), (ids{ s.cls, s.sep })) << "empty text: BOS and SEP";
    EXPECT_EQ(tok(*v, "hello", true), (ids{ s.cls, s.hello, s.sep }));
    // With special tokens recognised in the text, "[SEP]" is cut out before the words are formed.
    // "world" then starts a fragment of its own and matches the piece with the escaped space.
    EXPECT_EQ(tok(*v, "hello[SEP]world", false, true), (ids{ s.hello, s.sep, s.world })) << "token fragments copied";
}

TEST(wpm, longest_piece_first_within_the_token_length) {
    small_wpm s;
    // At 13 bytes, three for the escaped space and ten letters, this is the longest text in the
    // fixture. The lookup must try pieces up to this length, or it would settle for "hello" and
    // then fail on "world", which has no bare continuation piece.
    const int32_t longest = s.f.add(SP + "helloworld");
    auto v = load(s.f);
    EXPECT_EQ(tok(*v, "helloworld"), (ids{ longest })) << "the whole word is tried first";
    EXPECT_EQ(tok(*v, "helloworl"), (ids{ s.unk })) << "hello matches, worl does not";
}

TEST(wpm, unknown_word_without_unknown_token_fails_the_request) {
    small_wpm s;
    // The second row holds the unknown id. The fixture has 14 tokens, ids 0 to 13, so the default
    // of 100 names none of them. The vocabulary still loads; the failure comes with the first word
    // that needs the id.
    s.f.u32_keys.erase(s.f.u32_keys.begin() + 1); // default unknown id 100, past this vocabulary
    auto v = load(s.f);
    EXPECT_EQ(tok_status(*v, "hello"), 1);
    EXPECT_EQ(tok_status(*v, "zzz"), INT32_MIN) << "an id outside the vocabulary must never be returned";
}

TEST(wpm, byte_token_in_the_model_file_fails_the_load) {
    small_wpm s;
    // The other tokens are left intact, so the byte type of this one entry is what stops the load.
    // The message is searched for a part of its text because the rest may name the token.
    s.f.add("<0x41>", VOMBA_TOKEN_TYPE_BYTE);
    EXPECT_NE(load_error(s.f).find("is a byte token, which a WPM vocabulary cannot have"), std::string::npos)
        << load_error(s.f);
}

TEST(wpm, detokenize_unescapes_and_cleans_spaces) {
    small_wpm s;
    auto v = load(s.f);
    // Joining the pieces gives " hello , world !". Cleaning removes the space before the comma and
    // the exclamation mark but keeps the leading one. The capital H stays lost, since lower-casing
    // happened before the lookup.
    EXPECT_EQ(detok(*v, tok(*v, "Hello, world!")), " hello, world!");
    EXPECT_EQ(detok(*v, { s.cls, s.hello, s.sep }), " hello") << "control tokens hidden";
    EXPECT_EQ(detok(*v, { s.cls, s.hello, s.sep }, false, true), "[CLS] hello[SEP]");
}

// ---------------------------------------------------------------------------------------------------------------
// unigram

TEST(ugm, charsmap_replacements_longest_match_first) {
    small_ugm s;
    // "x" is a prefix of "xz", so both keys match at the start of "xzx". Taking the longer one
    // gives "ab" and leaves an "x" that becomes "a", hence "aba".
    s.f.charsmap = vocab_fixture_charsmap({ { "x", "a" }, { "xz", "ab" }, { "\xEF\xBD\x82", "b" }, { "d", "" } });
    auto v = load(s.f);
    const std::vector<char> map = v->get_precompiled_charsmap();
    // The tokenizer is built from the vocabulary and the map, and the session from the vocabulary
    // and the tokenizer. Declared in this order, each object outlives the one built from it.
    llm_tokenizer_ugm t(*v, map);
    llm_tokenizer_ugm_session sess(*v, t);
    struct norm_case { const char * text; std::string want; const char * why; };
    const norm_case cases[] = {
        { "xzx", "aba", "the longer key wins, then the short one" },
        { "\xEF\xBD\x82" "c", "bc", "full-width letter folded" },
        { "adc", "ac", "a replacement may be empty" },
        { "a\xFF" "b", "a\xEF\xBF\xBD" "b", "a malformed byte becomes U+FFFD" },
        { "a b", "a" + SP + "b", "spaces escaped" },
        { "", "", "empty" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        std::string out;
        sess.normalize(c.text, &out);
        EXPECT_EQ(out, c.want);
    }
    // The same map also applies on the normal path. The text becomes "aba", where "ab" + "a"
    // totals -2.5 and beats three single letters at -3.
    EXPECT_EQ(tok(*v, "xzx"), (ids{ s.ab, s.a }));
}

TEST(ugm, whitespace_flags) {
    struct ws_case { bool prefix, merge; const char * text; std::string want; const char * why; };
    // With merging on, leading and trailing spaces vanish and a run between words counts as one: "
    // a   b " keeps one escaped space before each word. With merging off, the prefix is added on
    // top of spaces already there, so " a" ends up with two.
    const ws_case cases[] = {
        { false, false, "  a  b ", SP + SP + "a" + SP + SP + "b" + SP, "every space escaped" },
        { false, true, "  a   b ", SP + "a" + SP + "b", "runs collapse; the first word gets a space anyway" },
        { true, false, "a b", SP + "a" + SP + "b", "prefix before the first word" },
        { true, false, " a", SP + SP + "a", "a leading space does not stand in for the prefix" },
        { true, true, "", "", "empty stays empty" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        small_ugm s;
        // Both flags are metadata of the vocabulary, so each row builds and loads a fixture of its
        // own instead of changing a loaded one.
        s.f.bool_keys = { { "tokenizer.zarn.add_space_prefix", c.prefix },
                          { "tokenizer.zarn.remove_extra_whitespaces", c.merge } };
        auto v = load(s.f);
        llm_tokenizer_ugm t(*v, {});
        llm_tokenizer_ugm_session sess(*v, t);
        std::string out;
        sess.normalize(c.text, &out);
        EXPECT_EQ(out, c.want);
    }
}

TEST(ugm, best_total_score_and_unknown_runs) {
    small_ugm s;
    auto v = load(s.f);
    struct tok_case { const char * text; std::function<ids(const small_ugm &)> want; const char * why; };
    // For "abc" the path "ab" + "c" totals -3 and beats the three letters at -3.5. For "a b" the
    // second piece includes the escaped space: -1 + -1 = -2, against -4 when the space is a token
    // by itself.
    const tok_case cases[] = {
        { "ab", [](const small_ugm & s) { return ids{ s.ab }; }, "-1.5 beats -1 + -1" },
        { "abc", [](const small_ugm & s) { return ids{ s.ab, s.c }; }, "best path over three characters" },
        { "xy", [](const small_ugm & s) { return ids{ s.unk }; }, "two unknown characters in a row: one unknown id" },
        { "axb", [](const small_ugm & s) { return ids{ s.a, s.unk, s.b }; }, "an unknown character between known ones" },
        { "a b", [](const small_ugm & s) { return ids{ s.a, s.sp_b }; }, "escaped space joins the next piece" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(tok(*v, c.text), c.want(s));
    }
    EXPECT_EQ(tok(*v, "a", true), (ids{ s.a, s.eos })) << "EOS added, no BOS";
    EXPECT_EQ(tok(*v, "", true), (ids{ s.eos }));
}

TEST(ugm, user_defined_token_adds_nothing_and_skips_the_charsmap) {
    small_ugm s;
    // Without this token the map would turn the "x" of "xy" into "a". As a user-defined text it is
    // matched before the map is consulted and passes through as it is.
    const int32_t xy = s.f.add("xy", VOMBA_TOKEN_TYPE_USER_DEFINED);
    // The two letters are given scores close to zero on purpose. Together they reach -0.2, so the
    // whole token wins only if it counts as 0 and not as some lower score.
    const int32_t x = s.f.add("x", 1, -0.1f);
    const int32_t y = s.f.add("y", 1, -0.1f);
    s.f.charsmap = vocab_fixture_charsmap({ { "x", "a" }, { "q", "a" } });
    auto v = load(s.f);
    const std::vector<char> map = v->get_precompiled_charsmap();
    llm_tokenizer_ugm t(*v, map);
    llm_tokenizer_ugm_session sess(*v, t);
    std::string out;
    sess.normalize("xyq", &out);
    EXPECT_EQ(out, "xya") << "the user-defined text passes unchanged, the rest is folded";
    // The same string is passed again while it still holds "xya". The expected "a" therefore also
    // shows that normalize replaces the old content and does not append to it.
    sess.normalize("x", &out);
    EXPECT_EQ(out, "a") << "a text that only begins a user-defined token is folded by the map";
    // the partitioning cuts user-defined tokens out first; the session alone shows the score rule
    ids direct;
    sess.tokenize("xy", direct);
    EXPECT_EQ(direct, (ids{ xy })) << "0 beats -0.1 + -0.1";
    (void) x;
    (void) y;
}

TEST(ugm, unknown_without_unknown_token_fails_the_request_not_the_load) {
    small_ugm s;
    // The three lists run in parallel and are indexed by id, so they must be cut to the same
    // length. Only the padding and end tokens remain, which leaves the letter z without a piece.
    s.f.tokens.resize(2); // drops <unk>: the default unknown id 2 lies past the vocabulary
    s.f.types.resize(2);
    s.f.scores.resize(2);
    auto v = load(s.f);
    EXPECT_EQ(tok_status(*v, "zz"), INT32_MIN);
}

TEST(ugm, roundtrip_of_covered_text) {
    small_ugm s;
    s.f.bool_keys = { { "tokenizer.zarn.add_space_prefix", true } };
    auto v = load(s.f);
    // The texts use only letters that have pieces, since an unknown id could not give its
    // characters back. "a b" is normalized with a space before each word, becomes two pieces that
    // each carry their space, and loses just the first space on the way back.
    for (const char * text : { "a b", "ab ab c", "ba" }) {
        SCOPED_TRACE(text);
        EXPECT_EQ(detok(*v, tok(*v, text)), text) << "the prefix space is stripped again";
    }
}

// Malformed character maps fail the load with a message; none is ever read outside its bytes.
TEST(ugm, malformed_charsmaps_fail_the_load) {
    // valid: "a" -> "b"; root block at unit 256, the child for 'a' at unit 256 ^ 0x61, its block at 512
    const std::vector<uint8_t> good = vocab_fixture_charsmap({ { "a", "b" } });
    // Takes the map by value, so each row changes a fresh copy and "good" stays valid for the
    // next. The units are four bytes each and follow a four-byte size header: unit 512 begins at
    // byte 4 + 2048 = 2052.
    auto set_unit = [](std::vector<uint8_t> m, size_t unit, uint32_t value) {
        memcpy(m.data() + 4 + 4 * unit, &value, 4);
        return m;
    };
    // Packs an offset in its scaled form: bit 9 says that the number stored from bit 10 up is to
    // be multiplied by 256. The low eight bits are lost, so the base must be a multiple of 256;
    // 256 * 4096 is stored as 4096.
    auto base_bits = [](uint32_t base) { return ((base >> 8) << 10) | (1u << 9); };
    const size_t child = 256 ^ 0x61;
    // The last byte is the NUL that ends the replacement "b". Overwriting it lets the string run
    // to the end of the data without a terminator.
    std::vector<uint8_t> unterminated = good;
    unterminated.back() = 'c';

    struct map_case { std::vector<uint8_t> bytes; const char * message; const char * why; };
    // The first three rows break the header, the others a single spot of a valid map. A size of
    // 0xFFFFFFFF plus the four header bytes would wrap to 3 in 32 bits, so that row tests the size
    // comparison itself. In the unit values, bit 8 marks a node that has a replacement and the low
    // byte is its label, 0x61 for 'a'.
    const map_case cases[] = {
        { { 1, 0, 0 }, "precompiled_charsmap too small for xcda_blob_size header!", "shorter than its header" },
        { { 4, 0, 0, 0, 0, 0, 0, 0 }, "Index out of array bounds in precompiled charsmap!", "no replacement area" },
        { { 0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4 }, "Index out of array bounds in precompiled charsmap!",
          "blob size near 2^32" },
        { set_unit(good, 0, base_bits(256 * 4096)), "Index out of array bounds in XCDA array!", "root block outside" },
        { set_unit(good, child, base_bits(256 * 4096) | (1u << 8) | 0x61), "Index out of array bounds in XCDA array!",
          "a leaf pointing outside" },
        { set_unit(good, child, base_bits(256 * 4096) | 0x61), "Index out of array bounds in XCDA array!",
          "an inner node pointing outside" },
        { set_unit(good, 512, 1000), "Index out of array bounds in precompiled charsmap!", "replacement offset outside" },
        { unterminated, "Unterminated string in precompiled charsmap!", "replacement without its NUL" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        small_ugm s;
        s.f.charsmap = c.bytes;
        // The whole message is compared, not a part of it, so a row that is rejected by a
        // different check than the intended one also fails the test.
        EXPECT_EQ(load_error(s.f), c.message);
    }
}

TEST(ugm, cyclic_charsmap_trie_loads_and_terminates) {
    // the leaf for 'a' leads back to the root block (base 97, unshifted: 353 ^ 97 = 256), whose slot 0 names
    // the replacement "b": a run of a's is one ever longer match
    std::vector<uint8_t> m = vocab_fixture_charsmap({ { "a", "b" } });
    // Bit 9 is left clear, so the base 97 is used as it stands. The label 0x61 still has to match
    // the letter, and from block 256 the next 'a' leads to unit 256 ^ 0x61 = 353, the unit just
    // written.
    const uint32_t loop = (97u << 10) | (1u << 8) | 0x61;
    memcpy(m.data() + 4 + 4 * (256 ^ 0x61), &loop, 4);
    small_ugm s;
    s.f.charsmap = m;
    auto v = load(s.f);
    // All 1000 letters form one match and give one "b". Stopping at the first match would instead
    // replace each letter and give 1000 ids.
    EXPECT_EQ(tok(*v, std::string(1000, 'a')), (ids{ s.b })) << "a walk of a cycle ends with the text";
}

// ---------------------------------------------------------------------------------------------------------------
// RWKV

TEST(rwkv, unescape_token_texts) {
    struct esc_case { const char * text; std::string want; const char * why; };
    // The doubled backslashes are C++ escapes: the function sees "\x0a\n" as six characters. For
    // "\x4A" the digits count as 4 * 16 + 17 = 81, which is 0x51, whereas a lower-case a counts as
    // 10. Input that ends inside an escape yields the text gathered before it.
    const esc_case cases[] = {
        { "\\x0a\\n", "\n\n", "hex and named line feed" },
        { "\\x4A", std::string(1, (char) 0x51), "upper-case A counts as 17" },
        { "\\t\\r", "\t\r", "tab and return" },
        { "\\\\", "\\", "escaped backslash" },
        { "\\'q\\\"", "'q\"", "escaped quotes" },
        { "plain", "plain", "no escapes" },
        { "a\\", "a", "a trailing backslash adds nothing" },
        { "\\x4", "", "an unfinished hex escape adds nothing" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(vomba_unescape_rwkv_token(c.text), c.want);
    }
}

TEST(rwkv, longest_match_and_unknown_bytes) {
    small_rwkv s;
    auto v = load(s.f);
    EXPECT_EQ(v->get_type(), VOMBA_VOCAB_TYPE_RWKV);
    EXPECT_EQ(v->token_nl(), s.nl);
    struct tok_case { const char * text; std::function<ids(const small_rwkv &)> want; const char * why; };
    // When a walk finds no token, one byte becomes an unknown id and matching restarts at the next
    // byte. In "xya" the walk follows x and y towards "xyz", fails at a, gives up only the x, then
    // fails again at y before it matches "a".
    const tok_case cases[] = {
        { "abcab\n", [](const small_rwkv & s) { return ids{ s.abc, s.ab, s.nl }; }, "longest token wins" },
        { "zab", [](const small_rwkv & s) { return ids{ s.unk, s.ab }; }, "no trie child: unknown, next byte" },
        { "xya", [](const small_rwkv & s) { return ids{ s.unk, s.unk, s.a }; }, "a token prefix that forms none" },
        { "abx", [](const small_rwkv & s) { return ids{ s.ab, s.unk }; }, "walk ends at the text's end" },
        { "\\\x01", [](const small_rwkv & s) { return ids{ s.bs, s.x01 }; }, "escaped texts match their bytes" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(tok(*v, c.text), c.want(s));
    }
    EXPECT_TRUE(tok(*v, "", true).empty()) << "no BOS or EOS ever";
}

TEST(rwkv, roundtrip_and_pieces) {
    small_rwkv s;
    auto v = load(s.f);
    // The literal is split before "a" because "\x01a" would be a single hex escape. The backslash
    // and the 0x01 byte show that the unescaped bytes come back, not the token texts as stored.
    for (const std::string text : { "abc ab\n", "\\\x01" "a", " b  b" }) {
        SCOPED_TRACE(text);
        EXPECT_EQ(detok(*v, tok(*v, text)), text);
    }
    char buf[2];
    // The piece "abc" needs three bytes and the buffer has two. A caller can negate the result to
    // learn the size for a second call.
    EXPECT_EQ(vomba_token_to_piece(v.get(), s.abc, buf, 2, 0, false), -3) << "too small: minus the size";
}

TEST(rwkv, unknown_without_unknown_token_fails_the_request) {
    small_rwkv s;
    // Removes the fixture's only key, the unknown id. Texts that are fully covered still work, so
    // the failure depends on the request and not on the vocabulary.
    s.f.u32_keys.clear();
    auto v = load(s.f);
    EXPECT_EQ(tok_status(*v, "ab"), 1);
    EXPECT_EQ(tok_status(*v, "z"), INT32_MIN);
}

TEST(rwkv, very_long_token_text_builds_without_deep_recursion) {
    small_rwkv s;
    // That is 262144 equal bytes, a trie path with one node for each byte and no branches.
    // Building, walking or freeing it with one call level per node could exhaust the stack, so any
    // change to the trie must keep these steps iterative.
    const std::string long_text(1 << 18, 'k');
    const int32_t id = s.f.add(long_text);
    auto v = load(s.f);
    EXPECT_EQ(tok(*v, long_text), (ids{ id }));
}

// ---------------------------------------------------------------------------------------------------------------
// PLaMo2

TEST(plamo2, encode_examples) {
    small_plamo2 s;
    auto v = load(s.f);
    EXPECT_EQ(v->get_type(), VOMBA_VOCAB_TYPE_PLAMO2);
    EXPECT_EQ(v->token_nl(), s.nl);
    struct tok_case { std::string text; std::function<ids(const small_plamo2 &)> want; const char * why; };
    // For "abc" both splits total -2, and "ab" is preferred to "a" as the first piece. A malformed
    // byte is replaced before encoding, so 0xFF gives the three byte tokens of U+FFFD, not
    // byte(0xFF). U+FEFF is dropped at the very start only.
    const tok_case cases[] = {
        { "hello", [](const small_plamo2 & s) { return ids{ s.hello }; }, "a whole token" },
        { "abc", [](const small_plamo2 & s) { return ids{ s.ab, s.c }; }, "equal cost: the longer first piece wins" },
        { "\xC3\xA9", [](const small_plamo2 & s) { return ids{ s.byte(0xC3), s.byte(0xA9) }; },
          "a character in no token: its byte tokens" },
        { "h\xC3\xA9h", [](const small_plamo2 & s) { return ids{ s.h, s.byte(0xC3), s.byte(0xA9), s.h }; },
          "byte tokens between pieces" },
        { "q", [](const small_plamo2 & s) { return ids{ s.byte('q') }; }, "a NaN score never wins" },
        { "\xFF", [](const small_plamo2 & s) { return ids{ s.byte(0xEF), s.byte(0xBF), s.byte(0xBD) }; },
          "a malformed byte is U+FFFD" },
        { "\xEF\xBB\xBF", [](const small_plamo2 &) { return ids{}; }, "only U+FEFF: no ids" },
        { "\xEF\xBB\xBF" "a", [](const small_plamo2 & s) { return ids{ s.a }; }, "a leading U+FEFF is removed" },
        { "a\xEF\xBB\xBF", [](const small_plamo2 & s) { return ids{ s.a, s.byte(0xEF), s.byte(0xBB), s.byte(0xBF) }; },
          "a later U+FEFF is a character" },
        { "", [](const small_plamo2 &) { return ids{}; }, "empty" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(tok(*v, c.text), c.want(s));
    }
    EXPECT_TRUE(tok(*v, "", true).empty()) << "no BOS or EOS ever";

    llm_tokenizer_plamo2 t(*v);
    const ids mixed = t.encode("h\xC3\xA9");
    // The text needs three ids: "h" and two bytes for the accented letter. Reserving one id per
    // piece would be too few, and a vector that doubles as it grows would end with a capacity of
    // 4.
    EXPECT_EQ(mixed.capacity(), 3u) << "the reserved count includes the byte tokens";
}

TEST(plamo2, byte_tokens_are_required) {
    small_plamo2 s;
    // Ids index the token list, so byte(0x0A) finds the entry to overwrite. The helper load_error
    // reports "(loaded)" when nothing went wrong.
    s.f.tokens[s.byte(0x0A)] = "<0x0a>"; // lower-case digits still read as hex: 0x0A is set twice...
    EXPECT_EQ(load_error(s.f), "(loaded)");
    // The text keeps its six characters and its digits but lacks the closing bracket, so it is not
    // taken as a byte token. The load then names the byte that was left without one.
    s.f.tokens[s.byte(0x0A)] = "<0x0AX"; // ...but a text of another form sets nothing
    EXPECT_EQ(load_error(s.f), "Byte token for <0x0A> is not set");
}

TEST(plamo2, malformed_byte_token_digits_never_throw) {
    small_plamo2 s;
    // Added after the 256 proper byte tokens, so all required bytes are present and the load
    // succeeds. Z is no hex digit, so the token has no byte value and its six characters are
    // returned as they are.
    const int32_t odd = s.f.add("<0xZZ>", VOMBA_TOKEN_TYPE_BYTE);
    auto v = load(s.f);
    char buf[16];
    EXPECT_EQ(vomba_token_to_piece(v.get(), odd, buf, sizeof(buf), 0, true), 6) << "rendered as its text";
    EXPECT_EQ(std::string(buf, 6), "<0xZZ>");
    EXPECT_EQ(vomba_token_to_piece(v.get(), s.byte(0x41), buf, sizeof(buf), 0, true), 1);
    EXPECT_EQ(buf[0], 'A');
}

TEST(plamo2, roundtrip_with_byte_fallback) {
    small_plamo2 s;
    auto v = load(s.f);
    // The fixture has no piece for the space, "t" or the euro sign, so these pass through byte
    // tokens. A character of several bytes comes back whole only because its byte tokens are
    // joined in order.
    for (const std::string text : { "hello abc", "\xC3\xA9t\xC3\xA9\n", "q\x01\xE2\x82\xAC" "c" }) {
        SCOPED_TRACE(text);
        EXPECT_EQ(detok(*v, tok(*v, text)), text);
    }
}

// ---------------------------------------------------------------------------------------------------------------
// whitespace words and DNA k-mers in front of BPE

namespace {

// Plain-text BPE (no byte-level alphabet) with the words hi and yo.
struct small_ws {
    vocab_fixture f;
    int32_t h, i, y, o, hi, yo;
    small_ws() {
        f.model = "whitespace";
        f.pre = "whitespace";
        h  = f.add("h");
        i  = f.add("i");
        y  = f.add("y");
        o  = f.add("o");
        hi = f.add("hi");
        yo = f.add("yo");
        // Each merge joins two tokens whose combined text is itself a token, "hi" or "yo". No
        // merge links i and y, so "hiyo" stops at two tokens.
        f.merges = { "h i", "y o" };
    }
};

// Byte-level BPE with the DNA tags and two k-mers after the out-of-vocabulary token.
struct small_dna {
    vocab_fixture f;
    int32_t open, close, oov, acgtac, gtaaaa, acgaaa;
    // Passing false leaves out just the out-of-vocabulary token; both tags are still added. The
    // last test in this group uses it to show that the tags alone do not switch on k-mer handling.
    small_dna(bool with_oov = true) {
        f.model = "hybriddna";
        f.pre = "gpt-2";
        // Must come before the other tokens: bl() relies on the id of a printable ASCII byte being
        // equal to the byte's value.
        vocab_fixture_add_byte_level(f);
        open  = f.add("<dna>");
        close = f.add("</dna>");
        oov   = with_oov ? f.add("<oov>") : -1;
        // The six letters are followed by the UTF-8 bytes of U+E000, a private-use character that
        // marks the entry as a k-mer. Loading removes the marker, so the token's text is later the
        // plain "ACGTAC".
        acgtac = f.add("ACGTAC\xEE\x80\x80");
        gtaaaa = f.add("GTAAAA\xEE\x80\x80");
        acgaaa = f.add("ACGAAA\xEE\x80\x80");
    }
};

// The cast through unsigned char keeps the value from turning negative where char is signed.
int32_t bl(char c) { return (int32_t) (unsigned char) c; } // byte-level id of a printable ASCII byte

} // namespace

TEST(whitespace, words_cut_at_white_space) {
    small_ws s;
    auto v = load(s.f);
    // Merging happens within one word at a time. The white space itself produces no ids, so unlike
    // the byte-level types this text could not be restored from its tokens.
    EXPECT_EQ(tok(*v, "  hi\t\tyo\nhi  "), (ids{ s.hi, s.yo, s.hi })) << "tabs, new lines and runs only separate";
    EXPECT_EQ(tok(*v, "hiyo"), (ids{ s.hi, s.yo })) << "merges inside a word";
    EXPECT_EQ(tok(*v, "HI"), (ids{})) << "no lower-casing by default; unknown letters have no byte tokens";
    EXPECT_EQ(tok(*v, " \t\n"), (ids{}));
}

TEST(whitespace, lowercase_option) {
    small_ws s;
    s.f.bool_keys = { { "tokenizer.zarn.normalizer.lowercase", true } };
    auto v = load(s.f);
    EXPECT_EQ(tok(*v, "Hi YO"), (ids{ s.hi, s.yo }));
}

TEST(dna, kmers_between_tags) {
    small_dna s;
    auto v = load(s.f);
    struct dna_case { const char * text; std::function<ids(const small_dna &)> want; const char * why; };
    // Sequences are cut into groups of six. "acgtacgt" gives ACGTAC and a rest GT, which four A's
    // fill up to GTAAAA; "acg" becomes ACGAAA. "acgtnn" is upper-cased to ACGTNN, has no token and
    // counts as one out-of-vocabulary id for the whole group.
    const dna_case cases[] = {
        { "x<dna>acgtacgt</dna>y",
          [](const small_dna & s) { return ids{ bl('x'), s.open, s.acgtac, s.gtaaaa, s.close, bl('y') }; },
          "lower case folded, the rest padded with A" },
        { "<dna>acg", [](const small_dna & s) { return ids{ s.open, s.acgaaa }; }, "unclosed: DNA to the end, no close" },
        { "<dna>acgtnn</dna>", [](const small_dna & s) { return ids{ s.open, s.oov, s.close }; },
          "a k-mer without a token" },
        { "<dna></dna><dna>ACGTAC</dna>",
          [](const small_dna & s) { return ids{ s.open, s.close, s.open, s.acgtac, s.close }; },
          "an empty sequence, then another" },
        { "a</dna>", [](const small_dna &) { return ids{ bl('a'), bl('<'), bl('/'), bl('d'), bl('n'), bl('a'), bl('>') }; },
          "a close tag alone is text" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(tok(*v, c.text), c.want(s));
    }
    EXPECT_STREQ(v->token_get_text(s.acgtac), "ACGTAC") << "the marker is gone from the record";
    EXPECT_EQ(detok(*v, { s.open, s.acgtac, s.close }), "<dna>ACGTAC</dna>");
}

TEST(dna, missing_tag_tokens_mean_plain_text) {
    small_dna s(false);
    auto v = load(s.f);
    // Without k-mer handling the tag is not even kept as a unit: its five characters and the
    // following letter become six byte-level ids.
    EXPECT_EQ(tok(*v, "<dna>a"), (ids{ bl('<'), bl('d'), bl('n'), bl('a'), bl('>'), bl('a') }));
}

// ---------------------------------------------------------------------------------------------------------------
// sharing

TEST(tokenizers, one_vocabulary_tokenizes_on_many_threads_alike) {
    // One fixture for each of the unigram, PLaMo2, WordPiece and RWKV types. The text mixes words,
    // an accented letter and characters some of them lack, so the unknown and byte paths run in
    // parallel too.
    small_ugm u;
    u.f.charsmap = vocab_fixture_charsmap({ { "x", "a" } });
    small_plamo2 p;
    small_wpm w;
    small_rwkv r;
    std::vector<std::unique_ptr<vomba_vocab>> vocabs;
    vocabs.push_back(load(u.f));
    vocabs.push_back(load(p.f));
    vocabs.push_back(load(w.f));
    vocabs.push_back(load(r.f));
    const std::string text = "Hello, world! abc ab x\xC3\xA9 a b\n";
    std::vector<ids> want;
    // The expected ids are computed on this thread before the others start, so they come from
    // undisturbed calls. From here on both lists are only read.
    for (const auto & v : vocabs) want.push_back(tok(*v, text));

    std::vector<std::thread> threads;
    // One counter per thread: each writes to its own element, so no lock is needed. The vector has
    // its full size before the first thread starts, because growing it later would move the
    // elements.
    std::vector<int> mismatches(8, 0);
    for (int t = 0; t < 8; t++) {
        // The index is captured by value because the loop changes it while the threads run. The
        // rest is captured by reference and stays alive until the joins below. An exception that
        // left this function would end the whole process instead of failing the test.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 50; round++) {
                for (size_t k = 0; k < vocabs.size(); k++) {
                    if (tok(*vocabs[k], text) != want[k]) mismatches[t]++;
                }
            }
        });
    }
    // All threads must be joined before the counters are read; the join also makes their last
    // writes visible here. Destroying a thread that is still joinable would terminate the program.
    for (auto & th : threads) th.join();
    for (int t = 0; t < 8; t++) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}
