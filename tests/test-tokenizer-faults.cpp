// Texts on which each kind of vocabulary's own tokenizer gives other ids than the engine once did: one
// named test per fault, each a table of texts over a small fixture vocabulary, with the ids worked out
// from the vocabulary's rule.

#include "fixtures/vocab-test.h"
#include "unicode.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

using vocab_test::detok;
using vocab_test::ids;
using vocab_test::load;
using vocab_test::tok;

namespace {

// Written as raw UTF-8 bytes, here and below, so the expected texts do not depend on the encoding
// of the source. It is one character but three bytes, which matters wherever size() is used.
const std::string SP = "\xE2\x96\x81"; // the escaped space, and WordPiece's word marker

using pieces = std::vector<std::string>;

// A byte-level BPE vocabulary with the given pieces built by merges; expected results are written as raw
// texts: one byte for a byte token, else one of the pieces.
struct bpe_vocab {
    vocab_fixture f;
    std::map<std::string, int32_t> id;
    // The byte tokens go in first because expect() uses a byte's value as its id. The pieces
    // follow in the order of texts, and that order also ranks their merges: a piece listed earlier
    // wins over a later one.
    bpe_vocab(const std::string & pre, const pieces & texts) {
        f.pre = pre;
        vocab_fixture_add_byte_level(f);
        for (const auto & t : texts) id[t] = vocab_fixture_add_bpe_piece(f, t);
    }
    ids expect(const pieces & raw) const {
        ids r;
        // The cast through unsigned char keeps bytes from 0x80 up positive where char is signed:
        // "\xCC" gives 204. A longer text that was not passed to the constructor makes at() throw,
        // so a mistyped expectation cannot pass unnoticed.
        for (const auto & p : raw) r.push_back(p.size() == 1 ? (int32_t) (unsigned char) p[0] : id.at(p));
        return r;
    }
};

// WordPiece with the specials first, then the given pieces (word starts carry the marker).
struct wpm_vocab {
    vocab_fixture f;
    // Must stay the position of "[UNK]" in the constructor's list of specials, and equal to the
    // unknown_token_id key.
    int32_t unk = 1;
    std::map<std::string, int32_t> id;
    explicit wpm_vocab(const pieces & texts) {
        f.model = "bert";
        // The order fixes the ids 0 to 4 that the keys below name, so a special added or moved
        // here needs the same change there.
        for (const char * s : { "[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]" }) {
            f.add(s, std::string(s) == "[UNK]" ? VOMBA_TOKEN_TYPE_UNKNOWN : VOMBA_TOKEN_TYPE_CONTROL);
        }
        for (const auto & t : texts) id[t] = f.add(t);
        f.u32_keys = { { "tokenizer.zarn.padding_token_id", 0 }, { "tokenizer.zarn.unknown_token_id", 1 },
                       { "tokenizer.zarn.bos_token_id", 2 }, { "tokenizer.zarn.seperator_token_id", 3 },
                       { "tokenizer.zarn.mask_token_id", 4 } };
    }
    ids expect(const pieces & raw) const {
        ids r;
        // The specials are never entered in id, so "[UNK]" is translated by hand. Other texts must
        // be among the constructor's pieces, or at() throws.
        for (const auto & p : raw) r.push_back(p == "[UNK]" ? unk : id.at(p));
        return r;
    }
};

// Expected results are kept as texts, not ids, so that one table can serve several vocabularies,
// as nfc_cases does for two pre-tokenizer names and their separate fixtures.
struct text_case {
    std::string text;
    pieces      expected;
    const char * why;
};

// The translation from texts to ids is passed in because each fixture has its own expect(). A
// mismatch does not stop the loop: the remaining cases still run, and the trace names the one that
// failed.
void check_table(const vomba_vocab & v, const std::vector<text_case> & cases,
                 const std::function<ids(const pieces &)> & expect) {
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(tok(v, c.text), expect(c.expected));
    }
}

const std::string e_acute  = "\xC3\xA9";             // U+00E9
// Composition takes two steps: a with U+0323 gives U+1EA1, and that with U+0302 gives U+1EAD. The
// dot below has the lower combining class, so it sorts before the circumflex.
const std::string a_dot_hat = "\xE1\xBA\xAD";        // U+1EAD, a with dot below and circumflex
// Follows from the jamo below by the Hangul formula: lead 18, vowel 0, tail 4 give 0xAC00 + (18 *
// 21 + 0) * 28 + 4 = 0xD55C.
const std::string han      = "\xED\x95\x9C";         // U+D55C
const std::string han_jamo = "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB"; // U+1112 U+1161 U+11AB

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// BPE

TEST(tokenizer_faults, bpe_qwen2_family_tokenizes_nfc_text) {
    // In the case with the invalid byte the literal is split after "\xFF" because the following e
    // is a hex digit and would be read as part of the escape. Its three expected bytes EF BF BD
    // are U+FFFD in UTF-8.
    const std::vector<text_case> nfc_cases = {
        { "e\xCC\x81", { e_acute }, "e and a combining acute are the one token of the composed letter" },
        { e_acute, { e_acute }, "a composed letter stays" },
        { "xe\xCC\x81y", { "x", e_acute, "y" }, "inside a word, between letters that stay" },
        { "a\xCC\xA3\xCC\x82", { a_dot_hat }, "two marks compose in turn" },
        { "a\xCC\x82\xCC\xA3", { a_dot_hat }, "marks are put in canonical order first" },
        { han_jamo, { han }, "conjoining jamo compose to their syllable" },
        { "\xFF" "e\xCC\x81", { "\xEF", "\xBF", "\xBD", e_acute }, "a byte that is not UTF-8 is U+FFFD as before" },
        { "\xCC\x81", { "\xCC", "\x81" }, "a mark without a letter stays" },
    };
    for (const char * pre : { "qwen2", "qwen35" }) {
        SCOPED_TRACE(pre);
        bpe_vocab b(pre, { e_acute, a_dot_hat, han });
        auto v = load(b.f);
        check_table(*v, nfc_cases, [&](const pieces & p) { return b.expect(p); });
    }
    // a family trained without the normalisation keeps the text as it is
    bpe_vocab b("stablelm2", { e_acute, a_dot_hat, han });
    // Same pieces as above, so only the pre-tokenizer name can change the result. The composed
    // piece is merged from the bytes C3 A9, which the decomposed text e CC 81 does not contain, so
    // three byte tokens remain.
    auto v = load(b.f);
    check_table(*v, { { "e\xCC\x81", { "e", "\xCC", "\x81" }, "no normalisation" },
                      { e_acute, { e_acute }, "composed letter" } },
                [&](const pieces & p) { return b.expect(p); });
}

// Merges work only inside one pre-tokenized word. If the split cut a mark off its consonant, the
// joined piece could not be formed and smaller tokens would come out. Both kinds of mark are
// covered: U+093F is spacing (Mc), U+094D is not (Mn).
TEST(tokenizer_faults, bpe_gpt4o_keeps_combining_marks_inside_words) {
    const std::string ka = "\xE0\xA4\x95", vowel_i = "\xE0\xA4\xBF", virama = "\xE0\xA5\x8D"; // U+0915 U+093F U+094D
    // the piece after a space first, so its merges outrank those of the bare piece
    bpe_vocab b("gpt-4o", { " " + ka + vowel_i, ka + vowel_i, ka + virama, "hello", "Hello", "World" });
    auto v = load(b.f);
    check_table(*v, {
        { ka + vowel_i, { ka + vowel_i }, "a spacing vowel sign stays with its consonant" },
        { " " + ka + vowel_i, { " " + ka + vowel_i }, "also after a space" },
        { ka + virama, { ka + virama }, "a non-spacing virama stays with its consonant" },
        { "hello", { "hello" }, "plain words as before" },
        { "HelloWorld", { "Hello", "World" }, "a capital still starts a word" },
    }, [&](const pieces & p) { return b.expect(p); });
}

// Each case builds its own vocabulary, in which "<eos>" holds the end-of-sequence key, so "</s>"
// can count as end of generation by its text alone. The test then checks that this recognition
// leaves a given type alone, both in rendering and in tokenizing.
TEST(tokenizer_faults, end_of_generation_text_keeps_the_vocabulary_type) {
    // an SPM vocabulary where "</s>" is not the end-of-sequence token but is recognised by its text
    struct eog_case { int32_t type; bool typed; bool control; pieces expected; const char * why; };
    const eog_case cases[] = {
        { VOMBA_TOKEN_TYPE_USER_DEFINED, true,  false, { "</s>" }, "user-defined: cut out of the text as one token" },
        { VOMBA_TOKEN_TYPE_NORMAL, true, false, { SP, "</s>" }, "a normal piece (an HTML tag) found by the scores" },
        { VOMBA_TOKEN_TYPE_CONTROL,      true,  true,  {}, "typed control" },
        { VOMBA_TOKEN_TYPE_NORMAL,       false, true,  {}, "a vocabulary without types gets the control type" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        vocab_fixture f;
        f.model = "vomba";
        std::map<std::string, int32_t> id;
        // These three take the ids 0, 1 and 2 that the keys below refer to, so they must be added
        // first and in this order.
        for (const char * t : { "<unk>", "<s>", "<eos>" }) id[t] = f.add(t);
        // The score grows with the byte length: "<" gets -4, "</" -3, "</s" -2 and the three-byte
        // marker -2. With "</s>" at -1, the text "</s>" can be merged step by step, "</" then
        // "</s" then "</s>", with no competing pair in the vocabulary.
        for (const std::string & t : pieces{ SP, "<", "/", "s", ">", "</", "</s" }) id[t] = f.add(t, 1, -5.0f + (float) t.size());
        id["</s>"] = f.add("</s>", 1, -1.0f);
        f.u32_keys = { { "tokenizer.zarn.unknown_token_id", 0 }, { "tokenizer.zarn.bos_token_id", 1 },
                       { "tokenizer.zarn.eos_token_id", 2 } };
        if (c.typed) {
            // Sized from the token list, so it has to come after the last add. All types are reset
            // to normal first, then the unknown token, the two control tokens and the case's own
            // type for "</s>" are set.
            f.types.assign(f.tokens.size(), VOMBA_TOKEN_TYPE_NORMAL);
            f.types[0] = VOMBA_TOKEN_TYPE_UNKNOWN;
            f.types[1] = f.types[2] = VOMBA_TOKEN_TYPE_CONTROL;
            f.types[(size_t) id["</s>"]] = c.type;
        }
        auto v = load(f);
        const int32_t s = id["</s>"];
        EXPECT_TRUE(v->is_eog(s)) << "still ends generation";
        EXPECT_EQ(v->is_control(s), c.control);
        EXPECT_EQ(detok(*v, { s }), c.control ? "" : "</s>") << "a piece of text renders";
        // An empty list means that tokenizing is not checked for the case, not that no ids are
        // expected. The two control cases use it.
        if (!c.expected.empty()) {
            ids want;
            for (const auto & p : c.expected) want.push_back(id.at(p));
            EXPECT_EQ(tok(*v, "</s>"), want);
        }
    }
}

// ---------------------------------------------------------------------------------------------------------------
// WordPiece (lower-casing and accent stripping on)

TEST(tokenizer_faults, wpm_hangul_syllable_decomposes_to_all_its_jamo) {
    // The second and third pieces are there to catch wrong results: the lead jamo alone would
    // match if the rest of the syllable were lost, and the whole syllable would match if it were
    // not decomposed.
    wpm_vocab w({ SP + han_jamo, SP + "\xE1\x84\x92", SP + han });
    auto v = load(w.f);
    check_table(*v, {
        { han, { SP + han_jamo }, "the syllable's three jamo are one piece" },
        { han + " " + han, { SP + han_jamo, SP + han_jamo }, "each word" },
    }, [&](const pieces & p) { return w.expect(p); });
    // Turning lower-casing off turns accent stripping off with it. The tokens are unchanged, so
    // w.expect() still gives the right ids for the second vocabulary.
    w.f.bool_keys = { { "tokenizer.zarn.normalizer.lowercase", false } };
    auto kept = load(w.f);
    EXPECT_EQ(tok(*kept, han), w.expect({ SP + han })) << "without accent stripping the syllable stays";
}

// Whether a mark goes depends on its category after decomposition. U+0CC0 splits into U+0CBF (Mn),
// which is dropped, and U+0CD5 (Mc), which is kept. The bare consonant is a piece too, so a
// spacing sign stripped by mistake would show as another id.
TEST(tokenizer_faults, wpm_accent_stripping_removes_nonspacing_marks_only) {
    const std::string ka = "\xE0\xA4\x95", ii = "\xE0\xA5\x80";   // U+0915 U+0940
    const std::string kn_ka = "\xE0\xB2\x95", kn_length = "\xE0\xB3\x95"; // U+0C95 U+0CD5
    wpm_vocab w({ SP + ka + ii, SP + kn_ka + kn_length, SP + ka, SP + "cafe" });
    auto v = load(w.f);
    check_table(*v, {
        { ka + ii, { SP + ka + ii }, "a spacing vowel sign (Mc) stays" },
        { kn_ka + "\xE0\xB3\x80", { SP + kn_ka + kn_length },
          "U+0CC0 decomposes: its non-spacing part goes, its spacing length mark stays" },
        { ka + "\xE0\xA5\x8D", { SP + ka }, "a virama (Mn) goes" },
        { "caf\xC3\xA9", { SP + "cafe" }, "accents go as before" },
    }, [&](const pieces & p) { return w.expect(p); });
}

// Only single-character pieces exist, so a word of n characters gives n tokens: one with the
// marker and n - 1 without. Alpha takes two bytes, so the word of 100 is 200 bytes long and would
// be unknown if bytes were counted. The " b" shows that only the long word is lost.
TEST(tokenizer_faults, wpm_word_longer_than_100_characters_is_unknown) {
    const std::string alpha = "\xCE\xB1";
    wpm_vocab w({ SP + "a", "a", SP + alpha, alpha, SP + "b" });
    auto v = load(w.f);
    std::string alphas;
    for (int i = 0; i < 100; i++) alphas += alpha;
    pieces hundred_a = { SP + "a" }, hundred_alpha = { SP + alpha };
    for (int i = 1; i < 100; i++) { hundred_a.push_back("a"); hundred_alpha.push_back(alpha); }
    check_table(*v, {
        { std::string(100, 'a'), hundred_a, "100 characters are still split" },
        { std::string(101, 'a') + " b", { "[UNK]", SP + "b" }, "101 characters are the unknown token" },
        { alphas, hundred_alpha, "characters are counted, not bytes" },
    }, [&](const pieces & p) { return w.expect(p); });
}

// "world" is present with and without the marker, so the id tells the two outcomes apart: a
// removed character leaves the single word "helloworld", a separator starts a new word. Tab, CR
// and LF are control characters by category but count as spaces here.
TEST(tokenizer_faults, wpm_control_characters_are_removed_not_spaces) {
    wpm_vocab w({ SP + "hello", SP + "world", "world" });
    auto v = load(w.f);
    check_table(*v, {
        { "hello\vworld", { SP + "hello", "world" }, "vertical tab" },
        { "hello\fworld", { SP + "hello", "world" }, "form feed" },
        { "hello\xC2\x85world", { SP + "hello", "world" }, "next line U+0085" },
        { "hello\x01world", { SP + "hello", "world" }, "other control characters as before" },
        { "hello\tworld", { SP + "hello", SP + "world" }, "tab still separates" },
        { "hello\r\nworld", { SP + "hello", SP + "world" }, "line ends still separate" },
    }, [&](const pieces & p) { return w.expect(p); });
}

TEST(tokenizer_faults, wpm_literal_word_marker_is_an_ordinary_character) {
    // SP + "x": the word x; SP alone: the continuation piece of the character U+2581; SP + SP: the word U+2581
    wpm_vocab w({ SP + "x", SP + "y", "y", SP, SP + SP });
    // With the marker put before each word, SP + "y" becomes marker, U+2581, y. The longest match
    // takes SP + SP and then "y"; reading the literal character as a word start would give the
    // piece SP + "y" instead.
    auto v = load(w.f);
    check_table(*v, {
        { "x" + SP + "y", { SP + "x", SP, "y" }, "inside a word the character is a continuation, not a new word" },
        { SP + "y", { SP + SP, "y" }, "at the start of a word" },
        { SP, { SP + SP }, "alone" },
        { "x y", { SP + "x", SP + "y" }, "plain words as before" },
    }, [&](const pieces & p) { return w.expect(p); });
}

// ---------------------------------------------------------------------------------------------------------------
// unigram with user-defined pieces (space prefix and whitespace merging on, as ALBERT-style models have)

namespace {

struct ugm_vocab {
    vocab_fixture f;
    std::map<std::string, int32_t> id;
    // more: further normal pieces, of score -2
    explicit ugm_vocab(const pieces & user_defined, const pieces & more = {}) {
        f.model = "t5";
        f.add("<pad>", VOMBA_TOKEN_TYPE_CONTROL);
        f.add("</s>", VOMBA_TOKEN_TYPE_CONTROL);
        id["<unk>"] = f.add("<unk>", VOMBA_TOKEN_TYPE_UNKNOWN);
        for (const auto & t : user_defined) id[t] = f.add(t, VOMBA_TOKEN_TYPE_USER_DEFINED);
        for (const std::string & t : pieces{ SP + "hello", SP + "he", "llo", "hello", SP, SP + "world", "world", "-" }) {
            // The best total score wins, so the whole word at -1 beats both SP + "he" with "llo"
            // and SP with "hello", at -4 each.
            id[t] = f.add(t, 1, t == SP + "hello" ? -1.0f : -2.0f);
        }
        for (const std::string & t : more) id[t] = f.add(t, 1, -2.0f);
        // The prefix accounts for the lone marker before a piece that opens the text, and the
        // whitespace merging for the single marker left from a run of spaces.
        f.bool_keys = { { "tokenizer.zarn.add_space_prefix", true },
                        { "tokenizer.zarn.remove_extra_whitespaces", true } };
    }
    ids expect(const pieces & raw) const {
        ids r;
        for (const auto & p : raw) r.push_back(id.at(p));
        return r;
    }
};

} // namespace

// The space marker stands only where the whole normalised text has one: a word goes on across a
// user-defined piece, as if the piece were not cut out of the text first.
TEST(tokenizer_faults, ugm_user_defined_pieces_keep_the_word_going) {
    // Several pieces exist both with and without the marker, so a marker inserted after a cut
    // would change the ids: "3.14159" would give SP + "14" where "14" is expected. In "2.5 kg" the
    // text after the point is "5", marker, "kg", so only the second word carries one.
    ugm_vocab u({ "(", ")", "\"", "." },
                { SP + "3", "14", SP + "14", "159", SP + "{", "key", SP + "key", ":", SP + ":", SP + "[", SP + "2",
                  "5", SP + "kg", "1" });
    auto v = load(u.f);
    check_table(*v, {
        { "(hello)", { SP, "(", "hello", ")" }, "the prefix before the first piece, none inside the word" },
        { "(hello) (world)", { SP, "(", "hello", ")", SP, "(", "world", ")" }, "a space before a piece: its own marker" },
        { "hello(", { SP + "hello", "(" }, "a piece at the end" },
        { "3.14159", { SP + "3", ".", "14", "159" }, "digits after a point go on without a marker" },
        { "2.5 kg", { SP + "2", ".", "5", SP + "kg" }, "a decimal, then a word after a space" },
        { "(1)", { SP, "(", "1", ")" }, "a digit between two pieces" },
        { "{\"key\": [", { SP + "{", "\"", "key", "\"", ":", SP + "[" },
          "JSON: no marker after a quote nor before the colon, one before the bracket" },
        { "hello  (  world", { SP + "hello", SP, "(", SP + "world" }, "runs of spaces around a piece collapse" },
    }, [&](const pieces & p) { return u.expect(p); });
}

