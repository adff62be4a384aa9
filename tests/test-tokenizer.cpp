// Vocabulary loading, BPE and SPM tokenization, special tokens, pieces and detokenization.

#include "fixtures/vocab-fixtures.h"
#include "fixtures/vocab-test.h"
#include "unicode.h"
#include "vomba-vocab.h"
#include "vomba.h"
#include "vorf.h"
#include "zarn.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using vocab_test::detok;
using vocab_test::ids;
using vocab_test::load;
using vocab_test::load_error;
using vocab_test::tok;

// Token and merge texts are stored in the byte-level alphabet, so bl(" w") is C4 A0 77 and stands
// for a space and a w.
std::string bl(const std::string & s) { // the byte-level form of a text
    std::string out;
    for (unsigned char c : s) out += vomba_unicode_byte_to_utf8(c);
    return out;
}

// Byte-level BPE with a few merges: he, ll, hell, hello, " w"... and two special tokens.
struct small_bpe {
    vocab_fixture f;
    int32_t he, ll, hell, hello, sp_w, sp_wo, aa, im_end, user, eos;
    // The order of the calls is part of the fixture: the byte-level alphabet goes in first so that
    // a byte's token id equals its value, and the merged tokens follow from 256 on. Expected ids
    // such as 0xC3 depend on that.
    small_bpe(const std::string & pre = "gpt-2") {
        f.pre = pre;
        vocab_fixture_add_byte_level(f);
        he    = f.add("he");
        ll    = f.add("ll");
        hell  = f.add("hell");
        hello = f.add("hello");
        sp_w  = f.add(bl(" w"));
        sp_wo = f.add(bl(" wo"));
        aa    = f.add("aa");
        // A merge's place in this list is its rank, and the lowest rank merges first. "hello" goes
        // h e (0), l l (1), he ll (2), hell o (3). The plain space separates the two halves, so a
        // space inside a half has to be in its bl() form.
        f.merges = { "h e", "l l", "he ll", "hell o", bl(" ") + " w", bl(" w") + " o", "a a" };
        // The type decides when a token is found in text: a control token only when the caller
        // asks for parsing, a user-defined one in either case.
        im_end = f.add("<|im_end|>", VOMBA_TOKEN_TYPE_CONTROL);
        user   = f.add("<user>", VOMBA_TOKEN_TYPE_USER_DEFINED);
        eos    = f.add("<|endoftext|>", VOMBA_TOKEN_TYPE_CONTROL);
    }
};


// The cast through unsigned char keeps bytes from 0x80 up positive where char is signed.
int32_t b(char c) { return (int32_t) (unsigned char) c; } // id of a byte-level token in the fixtures


} // namespace

// ---------------------------------------------------------------------------------------------------------------
// loading

TEST(vocab_load, bpe_fixture_fields) {
    small_bpe s;
    auto v = load(s.f);
    EXPECT_EQ(v->get_type(), VOMBA_VOCAB_TYPE_BPE);
    EXPECT_EQ(v->type_name(), "BPE");
    EXPECT_EQ(v->get_pre_type(), VOMBA_VOCAB_PRE_TYPE_GPT_2);
    EXPECT_EQ(v->n_tokens(), s.f.tokens.size());
    EXPECT_EQ(v->find_bpe_rank("he", "ll"), 2);
    EXPECT_EQ(v->find_bpe_rank("x", "y"), -1);
    EXPECT_TRUE(v->get_clean_spaces());
    EXPECT_EQ(v->token_nl(), 10) << "the line feed's byte-level token";
    EXPECT_EQ(v->max_token_len(), (int) std::string("<|endoftext|>").size());
    EXPECT_TRUE(v->is_eog(s.eos));
    EXPECT_TRUE(v->is_eog(s.im_end));
    EXPECT_TRUE(v->token_eot() == s.im_end || v->token_eot() == s.eos) << "found by its text";
    EXPECT_EQ(vomba_vocab_cls(v.get()), vomba_vocab_bos(v.get()));
}

TEST(vocab_load, merges_list_keeps_first_rank_of_a_pair) {
    small_bpe s;
    // The repeat of "a b" uses up its place in the list: rank 1 belongs to no pair and is returned
    // as "", and "c d" stays at rank 2 instead of moving up.
    s.f.merges = { "a b", "a b", "c d" };
    s.f.tokens.resize(256);
    s.f.types.clear();
    s.f.add("ab");
    s.f.add("cd");
    auto v = load(s.f);
    EXPECT_EQ(v->get_bpe_merges(), (std::vector<std::string>{ "a b", "", "c d" }));
    s.f.merges = { " ab", "xy" }; // a space first never splits; no space at all: the empty pair
    auto w = load(s.f);
    // Both malformed lines land on the empty pair, and as with a repeated merge the first rank, 0,
    // is kept.
    EXPECT_EQ(w->find_bpe_rank("", ""), 0);
}

TEST(vocab_load, malformed_vocabularies_fail_with_a_message) {
    // The edit works on a new small_bpe, so one case cannot affect the next. The message is only
    // searched for within the error; the bounds cases stop at "(1 < " because the token count
    // follows.
    struct bad_case { const char * why; std::function<void(vocab_fixture &)> edit; const char * message; };
    const bad_case cases[] = {
        { "unknown tokenizer", [](vocab_fixture & f) { f.model = "llamacpp"; }, "unknown tokenizer: 'llamacpp'" },
        { "unknown pre-tokenizer", [](vocab_fixture & f) { f.pre = "nope"; }, "unknown pre-tokenizer type: 'nope'" },
        { "no merges", [](vocab_fixture & f) { f.write_merges = false; }, "cannot find tokenizer merges in model file" },
        { "scores shorter than tokens", [](vocab_fixture & f) { f.scores = { 1.0f }; },
          "Index out of array bounds for scores (1 < " },
        { "token types shorter than tokens", [](vocab_fixture & f) { f.types = { 1, 1 }; },
          "Index out of array bounds for toktypes (2 < " },
        { "duplicate token text", [](vocab_fixture & f) { f.add("hello"); }, "duplicate token text 'hello'" },
        { "RWKV vocabulary without a line feed", [](vocab_fixture & f) { f.model = "rwkv"; },
          "the RWKV vocabulary has no token for the line feed" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        small_bpe s;
        c.edit(s.f);
        EXPECT_NE(load_error(s.f).find(c.message), std::string::npos) << load_error(s.f);
    }
}

TEST(vocab_load, array_element_types_are_checked) {
    // f64 scores would be read with the size of f32 past the end of the data
    struct type_case { const char * key; enum vorf_type type; const char * why; };
    const type_case cases[] = {
        { "tokenizer.zarn.scores",          VORF_TYPE_FLOAT64, "f64 scores"         },
        { "tokenizer.zarn.token_type",      VORF_TYPE_UINT8,   "u8 token types"     },
        { "tokenizer.zarn.suppress_tokens", VORF_TYPE_INT64,   "i64 suppress list"  },
        { "tokenizer.zarn.tokens",          VORF_TYPE_INT32,   "numbers for tokens" },
        { "tokenizer.zarn.merges",          VORF_TYPE_INT32,   "numbers for merges" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        small_bpe s;
        vorf_context * ctx = vocab_fixture_write(s.f);
        // Eight bytes per element is enough for the widest type in the table, so the array can be
        // read from this buffer without passing its end. The zero values do not matter, since the
        // load must fail on the type.
        std::vector<uint8_t> raw(8 * s.f.tokens.size(), 0);
        vorf_set_arr_data(ctx, c.key, c.type, raw.data(), s.f.tokens.size());
        ctx = vocab_fixture_roundtrip(ctx);
        const std::string e = load_error(ctx);
        EXPECT_NE(e.find(c.key), std::string::npos) << e;
        vorf_free(ctx);
    }
}

TEST(vocab_load, charsmap_size_checks) {
    struct map_case { std::vector<uint8_t> bytes; const char * message; const char * why; };
    // The first four bytes are the blob size, low byte first. In the second case it says 8 while 2
    // bytes follow. In the third, a sum that wrapped to 0 would pass a comparison with the 8 bytes
    // present, so the check has to hold without wrapping.
    const map_case cases[] = {
        { { 1, 0 }, "precompiled_charsmap too small for xcda_blob_size header!", "shorter than its header" },
        { { 8, 0, 0, 0, 1, 2 }, "Index out of array bounds in precompiled charsmap!", "blob past the end" },
        { { 0xFC, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4 }, "Index out of array bounds in precompiled charsmap!",
          "blob size + 4 wraps to 0 in 32 bits" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        vocab_fixture f;
        f.model = "t5";
        f.add("<pad>");
        f.add("</s>");
        vorf_context * ctx = vocab_fixture_write(f);
        vorf_set_arr_data(ctx, "tokenizer.zarn.precompiled_charsmap", VORF_TYPE_UINT8, c.bytes.data(), c.bytes.size());
        EXPECT_EQ(load_error(ctx), c.message);
        vorf_free(ctx);
    }
}

TEST(vocab_load, no_vocab_and_lenient_cases) {
    {
        vocab_fixture f;
        f.model = "none";
        vorf_context * ctx = vocab_fixture_write(f);
        // Without a tokenizer there is no token list to count, so the size comes from this key,
        // whose prefix matches the second argument of load().
        vorf_set_val_u32(ctx, "vomba.vocab_size", 5);
        vomba_vocab v;
        v.load(ctx, "vomba");
        // The vocabulary is still queried after this, so it may not depend on the context once
        // load() has returned.
        vorf_free(ctx);
        EXPECT_EQ(v.get_type(), VOMBA_VOCAB_TYPE_NONE);
        EXPECT_EQ(v.n_tokens(), 5u);
        EXPECT_EQ(v.token_bos(), -1);
        EXPECT_EQ(v.type_name(), "no vocab");
        vomba_token t[4];
        EXPECT_EQ(vomba_tokenize(&v, "a", 1, t, 4, false, false), INT32_MIN);
    }
    {
        small_bpe s("kimi-k2");
        // With "gpt-2" a load without merges is an error; this pre-tokenizer accepts it and ends
        // up with an empty list.
        s.f.write_merges = false;
        auto v = load(s.f);
        EXPECT_TRUE(v->get_bpe_merges().empty());
    }
    {
        small_bpe s;
        // A special id outside the vocabulary is ignored and does not fail the load, so the
        // default 11 stays in force.
        s.f.u32_keys.push_back({ "tokenizer.zarn.eos_token_id", (uint32_t) s.f.tokens.size() }); // one past the end
        s.f.tokens[7] = "";
        s.f.types.resize(s.f.tokens.size(), 1);
        s.f.types[8] = 7;
        auto v = load(s.f);
        EXPECT_EQ(v->token_eos(), 11) << "default kept";
        EXPECT_STREQ(v->token_get_text(7), "[EMPTY_7]");
        EXPECT_EQ(v->token_get_attr(8), VOMBA_TOKEN_ATTR_UNDEFINED);
    }
    {
        small_bpe s;
        auto v = load(s.f);
        EXPECT_EQ(v->get_pre_type(), VOMBA_VOCAB_PRE_TYPE_GPT_2);
        // An empty name falls back to the default, whereas an unknown one such as "nope" is an
        // error.
        s.f.pre.clear();
        auto w = load(s.f);
        EXPECT_EQ(w->get_pre_type(), VOMBA_VOCAB_PRE_TYPE_DEFAULT) << "missing name: default with the banner";
    }
}

TEST(vocab_load, special_tokens_by_text_and_end_of_generation_set) {
    {
        vocab_fixture f;
        vocab_fixture_add_byte_level(f);
        const int32_t eot = f.add("<|eot_id|>", VOMBA_TOKEN_TYPE_NORMAL);
        const int32_t other = f.add("<|im_end|>", VOMBA_TOKEN_TYPE_CONTROL);
        f.pre = "gpt-2";
        auto v = load(f);
        EXPECT_TRUE(v->token_eot() == eot || v->token_eot() == other);
        EXPECT_TRUE(v->is_control(eot)) << "control added to a control-looking token";
        f.u32_keys.push_back({ "tokenizer.zarn.eot_token_id", 65 });
        auto w = load(f);
        EXPECT_EQ(w->token_eot(), 65) << "metadata wins";
    }
    {
        vocab_fixture f;
        f.pre = "gpt-2";
        vocab_fixture_add_byte_level(f);
        const int32_t ret  = f.add("<|return|>", VOMBA_TOKEN_TYPE_CONTROL);
        const int32_t call = f.add("<|call|>", VOMBA_TOKEN_TYPE_CONTROL);
        const int32_t end  = f.add("<|end|>", VOMBA_TOKEN_TYPE_CONTROL);
        const int32_t s    = f.add("</s>", VOMBA_TOKEN_TYPE_CONTROL);
        const int32_t tr   = f.add("<|tool_response>", VOMBA_TOKEN_TYPE_CONTROL);
        const int32_t ch   = f.add("<|channel|>", VOMBA_TOKEN_TYPE_CONTROL);
        const int32_t un   = f.add("<unused3>", VOMBA_TOKEN_TYPE_CONTROL);
        const int32_t un2  = f.add("unused", VOMBA_TOKEN_TYPE_NORMAL);
        f.u32_keys.push_back({ "tokenizer.zarn.eos_token_id", (uint32_t) ret });
        auto v = load(f);
        // <|return|>, <|call|> and <|end|> appear together here. The first two end generation,
        // while <|end|> is kept out of that set and made user-defined, so it is found in text
        // without parsing and does not stop the output. </s> loses its control attribute as well.
        EXPECT_TRUE(v->is_eog(ret));
        EXPECT_TRUE(v->is_eog(call));
        EXPECT_FALSE(v->is_eog(end));
        EXPECT_EQ(v->token_get_attr(end), VOMBA_TOKEN_ATTR_USER_DEFINED);
        EXPECT_FALSE(v->is_eog(s));
        EXPECT_EQ(v->token_get_attr(s), VOMBA_TOKEN_ATTR_NORMAL);
        EXPECT_TRUE(v->is_eog(tr));
        EXPECT_EQ(v->token_get_attr(ch), VOMBA_TOKEN_ATTR_USER_DEFINED);
        EXPECT_TRUE(v->is_unused(un));
        EXPECT_FALSE(v->is_unused(un2));
        char buf[32];
        // The token came in as control, which would render as 0 bytes here; as user-defined it
        // gives its 11 characters even with special rendering off.
        EXPECT_EQ(v->token_to_piece(ch, buf, sizeof(buf), 0, false), 11) << "channel tokens always render";
    }
    {
        vocab_fixture f;
        f.pre = "gpt-2";
        vocab_fixture_add_byte_level(f);
        const int32_t unk = f.add("<unk>", VOMBA_TOKEN_TYPE_UNKNOWN);
        const int32_t bos = f.add("<s>", VOMBA_TOKEN_TYPE_CONTROL);
        const int32_t eos = f.add("</s>", VOMBA_TOKEN_TYPE_CONTROL);
        const int32_t eot = f.add("<|endoftext|>", VOMBA_TOKEN_TYPE_CONTROL);
        const int32_t sys = f.add("<|system|>", VOMBA_TOKEN_TYPE_USER_DEFINED);
        // The model name in the metadata switches on RSTRIP for special tokens, with <unk>, <s>
        // and <|endoftext|> exempt. A token with this bit swallows the spaces that follow it in
        // the text.
        f.str_keys.push_back({ "general.name", "Phi-3 mini" });
        auto v = load(f);
        const auto has_rstrip = [&](int32_t id) { return (v->token_get_attr(id) & VOMBA_TOKEN_ATTR_RSTRIP) != 0; };
        EXPECT_TRUE(has_rstrip(sys));
        EXPECT_TRUE(has_rstrip(eos));
        EXPECT_FALSE(has_rstrip(unk));
        EXPECT_FALSE(has_rstrip(bos));
        EXPECT_FALSE(has_rstrip(eot));
    }
}

// ---------------------------------------------------------------------------------------------------------------
// BPE

TEST(bpe_tokenize, merges_ranks_and_byte_fallback) {
    small_bpe s;
    auto v = load(s.f);
    struct bpe_case { std::string text; ids want; const char * why; };
    // Merging works inside a word, and the splitter has already cut off " world" with its space.
    // There " w" (rank 4) and " wo" (rank 5) apply and r, l, d stay single. "aaa" has two
    // candidates of rank 6; the left one wins and leaves a lone a.
    const bpe_case cases[] = {
        { "hello",       { s.hello },                              "merges build the whole word" },
        { "hello world", { s.hello, s.sp_wo, b('r'), b('l'), b('d') }, "the word after a space keeps it" },
        { "aaa",         { s.aa, b('a') },                         "equal ranks: the left pair merges first" },
        { "",            {},                                       "empty text" },
        { "h\xC3\xA9",   { b('h'), 0xC3, 0xA9 },                   "a character that is no token: its bytes" },
        { "<|im_end|>",  { b('<'), b('|'), b('i'), b('m'), b('_'), b('e'), b('n'), b('d'), b('|'), b('>') },
          "a control token is text unless parsed" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(tok(*v, c.text), c.want);
    }
}

TEST(bpe_tokenize, ignore_merges_takes_whole_words) {
    small_bpe s("vomba3"); // this pre-tokenizer sets ignore-merges
    const int32_t odd = s.f.add("hel");  // no merge rule builds "hel", so merging alone would never reach it
    auto v = load(s.f);
    EXPECT_TRUE(v->get_ignore_merges());
    EXPECT_EQ(tok(*v, "hel"), ids{ odd });
    small_bpe t("gpt-2");
    // The same text without ignore-merges: "he" forms by rank 0 and no rule joins it to l, so the
    // whole-word token is never reached.
    t.f.add("hel");
    auto w = load(t.f);
    EXPECT_EQ(tok(*w, "hel"), (ids{ t.he, b('l') }));
}

TEST(bpe_tokenize, byte_tokens_when_byte_encoding_is_off) {
    vocab_fixture f;
    f.model = "gemma4";
    const int32_t a  = f.add("a");
    const int32_t nl = f.add("<0x0A>", VOMBA_TOKEN_TYPE_BYTE);
    const int32_t nn = f.add("\n\n");
    const int32_t e9 = f.add("<0xC3>", VOMBA_TOKEN_TYPE_BYTE);
    f.add("<bos>", VOMBA_TOKEN_TYPE_CONTROL);
    // The fixture starts empty, so ids follow the calls from 0 and "<bos>", the fifth, is 4.
    f.u32_keys.push_back({ "tokenizer.zarn.bos_token_id", 4 });
    auto v = load(f);
    EXPECT_EQ(v->get_pre_type(), VOMBA_VOCAB_PRE_TYPE_GEMMA4);
    EXPECT_TRUE(v->get_add_bos()) << "forced for this pre-tokenizer";
    // One line feed has no token spelled as itself and falls back to "<0x0A>". Two of them are
    // looked up as a whole word first, so their token is found without a merge rule.
    EXPECT_EQ(tok(*v, "a\n"), (ids{ a, nl }));
    EXPECT_EQ(tok(*v, "\n\n"), ids{ nn }) << "a word of line feeds that is a token";
    EXPECT_EQ(tok(*v, "\xC3\xA9"), ids{ e9 }) << "0xA9 has no byte token and vanishes";
    EXPECT_EQ(tok(*v, "a", true), (ids{ 4, a }));
}

TEST(bpe_tokenize, special_token_partitioning) {
    small_bpe s;
    const int32_t end  = s.f.add("<|end|>", VOMBA_TOKEN_TYPE_CONTROL);
    const int32_t lstr = s.f.add("<L>", VOMBA_TOKEN_TYPE_USER_DEFINED);
    const int32_t rstr = s.f.add("<R>", VOMBA_TOKEN_TYPE_USER_DEFINED);
    auto v = load(s.f);
    // set the strip bits the way a model's attribute fixes would
    const_cast<vomba_vocab::token_data &>(v->get_token_data(lstr)).attr =
        (vomba_token_attr) (VOMBA_TOKEN_ATTR_USER_DEFINED | VOMBA_TOKEN_ATTR_LSTRIP);
    const_cast<vomba_vocab::token_data &>(v->get_token_data(rstr)).attr =
        (vomba_token_attr) (VOMBA_TOKEN_ATTR_USER_DEFINED | VOMBA_TOKEN_ATTR_RSTRIP);

    struct part_case { std::string text; bool parse; ids want; const char * why; };
    // The text is cut at special tokens first, and only the stretches between them go through the
    // merges: "he<user>he" is he, user, he. Stripping happens at the cut, so "x   <L>" loses three
    // spaces and leaves "x". A stretch of nothing but spaces shrinks to empty and yields no token.
    const part_case cases[] = {
        { "hello<|im_end|>hello", true,  { s.hello, s.im_end, s.hello }, "control token parsed" },
        { "<|im_end|>", false, tok(*v, "<|im_end|>"), "control token left as text" },
        { "he<user>he", false, { s.he, s.user, s.he }, "user-defined tokens are always found" },
        { "<|endoftext|>", true, { s.eos }, "the longer token wins over <|end|>" },
        { "<|end|><|end|>", true, { end, end }, "back to back" },
        { "x   <L>", true, { b('x'), lstr }, "lstrip drops the spaces before" },
        { "   <L>", true, { lstr }, "only spaces before: no empty text fragment" },
        { "<R>   x", true, { rstr, b('x') }, "rstrip drops the spaces after" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(tok(*v, c.text, false, c.parse), c.want);
    }
}

TEST(bpe_tokenize, bos_eos_rules) {
    small_bpe s;
    // The vocabulary's flag and the caller's request for special tokens must both be set before a
    // BOS or EOS appears.
    s.f.bool_keys.push_back({ "tokenizer.zarn.add_bos_token", true });
    s.f.bool_keys.push_back({ "tokenizer.zarn.add_eos_token", true });
    s.f.u32_keys.push_back({ "tokenizer.zarn.bos_token_id", (uint32_t) s.im_end });
    s.f.u32_keys.push_back({ "tokenizer.zarn.eos_token_id", (uint32_t) s.eos });
    auto v = load(s.f);
    EXPECT_EQ(tok(*v, "hello", true), (ids{ s.im_end, s.hello, s.eos }));
    EXPECT_EQ(tok(*v, "hello", false), ids{ s.hello });
    EXPECT_EQ(tok(*v, "", true), (ids{ s.im_end, s.eos }));
    EXPECT_EQ(tok(*v, "<|im_end|>hello", true, true), (ids{ s.im_end, s.im_end, s.hello, s.eos }))
        << "a BOS in the text stays (with a warning)";

    small_bpe n;
    n.f.bool_keys.push_back({ "tokenizer.zarn.add_bos_token", false });
    auto w = load(n.f);
    EXPECT_EQ(tok(*w, "hello", true), ids{ n.hello }) << "no flag, no BOS";
}

TEST(bpe_tokenize, add_bos_without_bos_token_fails_the_request) {
    small_bpe s("glm4"); // this pre-tokenizer has no BOS
    // The clash between this flag and the absent BOS is not a load error; it surfaces per request,
    // and only when special tokens are asked for.
    s.f.bool_keys.push_back({ "tokenizer.zarn.add_bos_token", true });
    auto v = load(s.f);
    EXPECT_EQ(v->token_bos(), -1);
    vomba_token out[8];
    EXPECT_EQ(vomba_tokenize(v.get(), "hello", 5, out, 8, true, false), INT32_MIN);
    EXPECT_EQ(vomba_tokenize(v.get(), "hello", 5, out, 8, false, false), 1) << "the vocabulary still works";

    vocab_fixture f; // SPM: the same for EOS
    f.model = "vomba";
    f.add("<unk>", VOMBA_TOKEN_TYPE_UNKNOWN);
    f.add("\xE2\x96\x81hi");
    // BOS is switched off so that EOS alone can cause the failure. Two tokens give ids 0 and 1,
    // and the default EOS id 2 lies just past them.
    f.bool_keys.push_back({ "tokenizer.zarn.add_bos_token", false });
    f.bool_keys.push_back({ "tokenizer.zarn.add_eos_token", true });
    auto spm = load(f);
    EXPECT_EQ(vomba_tokenize(spm.get(), "hi", 2, out, 8, true, false), INT32_MIN) << "EOS 2 is no token here";
}

TEST(vomba_tokenize, capacity_zero_returns_minus_the_count) {
    small_bpe s;
    auto v = load(s.f);
    const std::string text = "hello world";
    vomba_token probe = 12345;
    // With too little room the call returns minus the number of tokens needed; the caller
    // allocates that many and calls again. Here the count is 5: hello, " wo", r, l, d.
    const int32_t n = vomba_tokenize(v.get(), text.data(), (int32_t) text.size(), &probe, 0, false, false);
    EXPECT_EQ(n, -5);
    EXPECT_EQ(probe, 12345) << "nothing written";
    std::vector<vomba_token> out(-n);
    EXPECT_EQ(vomba_tokenize(v.get(), text.data(), (int32_t) text.size(), out.data(), -n, false, false), -n);
    EXPECT_EQ(out, tok(*v, text));
    // INT32_MIN reports a failure, not a size. Negating it would overflow, so callers must test
    // for it before using -n.
    EXPECT_EQ(vomba_tokenize(v.get(), "x", -1, out.data(), 8, false, false), INT32_MIN) << "negative length";
}

TEST(bpe_roundtrip, detokenize_of_tokenize_is_identity_on_valid_utf8) {
    vocab_fixture f = vocab_fixture_large_bpe(4000, 7);
    f.pre = "qwen2"; // cleans no spaces, so the text comes back byte for byte (in form C)
    auto v = load(f);
    std::mt19937 rng(99);
    // Bounds are inclusive, hence the + 1 below. The last pair spans every plane above the first,
    // assigned or not, so many characters have no token and go through their bytes.
    const uint32_t ranges[][2] = { { 0x20, 0x7E }, { 0x09, 0x0D }, { 0xA0, 0x2FF }, { 0x400, 0x4FF },
                                   { 0x3040, 0x30FF }, { 0x4E00, 0x4FFF }, { 0x1F600, 0x1F64F }, { 0x10000, 0x10FFFF } };
    std::vector<vomba_token> toks(256);
    std::string out(1024, '\0');
    for (int iter = 0; iter < 100000; iter++) {
        std::string text;
        const int n = (int) (rng() % 12);
        for (int i = 0; i < n; i++) {
            const auto & r = ranges[rng() % std::size(ranges)];
            uint32_t c = r[0] + rng() % (r[1] - r[0] + 1);
            if (c >= 0xD800 && c <= 0xDFFF) c = 'x';
            text += vomba_unicode_cpt_to_utf8(c);
        }
        const int32_t nt = vomba_tokenize(v.get(), text.data(), (int32_t) text.size(), toks.data(), (int32_t) toks.size(),
                                          false, false);
        ASSERT_GE(nt, 0) << text;
        const int32_t nc = vomba_detokenize(v.get(), toks.data(), nt, out.data(), (int32_t) out.size(), false, false);
        ASSERT_GE(nc, 0);
        // this family reads its text in normalisation form C, so that form comes back
        ASSERT_EQ(out.substr(0, nc), vomba_unicode_utf8_normalize_nfc(text)) << "iteration " << iter;
    }
}

// ---------------------------------------------------------------------------------------------------------------
// SPM

namespace {
// U+2581, the mark that stands for a space inside SPM token texts; it is turned back into a space
// when a piece is rendered.
const std::string k_sp = "\xE2\x96\x81";

// Of two possible merges the one with the higher score goes first. Ids follow the order of the
// calls, and tests below name some by number: 11 is the lone space mark, 15 and 16 the bytes C3
// and A9, 17 the control token. An insertion in the middle would shift them.
struct small_spm {
    vocab_fixture f;
    int32_t unk, bos, eos, sp_h, sp_he, sp_hello, ll, o, h, e, l, nl_byte;
    small_spm() {
        f.model = "vomba";
        unk      = f.add("<unk>", VOMBA_TOKEN_TYPE_UNKNOWN);
        bos      = f.add("<s>", VOMBA_TOKEN_TYPE_CONTROL);
        eos      = f.add("</s>", VOMBA_TOKEN_TYPE_CONTROL);
        sp_h     = f.add(k_sp + "h", 1, -3.0f);
        sp_he    = f.add(k_sp + "he", 1, -2.0f);
        sp_hello = f.add(k_sp + "hello", 1, -1.0f);
        ll       = f.add("ll", 1, -1.5f);
        o        = f.add("o", 1, -5.0f);
        h        = f.add("h", 1, -5.0f);
        e        = f.add("e", 1, -5.0f);
        l        = f.add("l", 1, -5.0f);
        f.add(k_sp, 1, -4.0f);
        // The merges for "hello" run ll, mark + h, then + e, + ll, + o. Only texts that are tokens
        // can be merged, so without this one the chain would stop at mark + he.
        f.add(k_sp + "hell", 1, -2.5f);
        nl_byte = f.add("<0x0A>", VOMBA_TOKEN_TYPE_BYTE);
        f.add("<0x20>", VOMBA_TOKEN_TYPE_BYTE);
        f.add("<0xC3>", VOMBA_TOKEN_TYPE_BYTE);
        f.add("<0xA9>", VOMBA_TOKEN_TYPE_BYTE);
        f.add("<|im_end|>", VOMBA_TOKEN_TYPE_CONTROL);
    }
};
} // namespace

TEST(spm_tokenize, scores_prefix_and_byte_fallback) {
    small_spm s;
    auto v = load(s.f);
    EXPECT_EQ(v->get_type(), VOMBA_VOCAB_TYPE_SPM);
    EXPECT_EQ(v->token_nl(), s.nl_byte);
    EXPECT_TRUE(v->get_add_space_prefix());
    struct spm_case { std::string text; bool add_special; bool parse; ids want; const char * why; };
    // The text gets the space mark in front before merging. "ho" then stops at mark + h and o,
    // since mark + ho is no token. Empty text gets no mark, so BOS stands alone.
    const spm_case cases[] = {
        { "hello", false, false, { s.sp_hello }, "space prefix, then merges by score" },
        { "hello", true, false, { s.bos, s.sp_hello }, "BOS by default" },
        { "\xC3\xA9", false, false, { 11, 15, 16 }, "not a token: byte tokens" },
        { "", true, false, { s.bos }, "empty text with specials" },
        { "ho\n", false, false, { s.sp_h, s.o, s.nl_byte }, "line feed as its byte token" },
        { "h<|im_end|>h", false, true, { s.sp_h, 17, s.sp_h }, "text after a special token gets the prefix again" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(tok(*v, c.text, c.add_special, c.parse), c.want);
    }
}

TEST(spm_tokenize, scores_decide_not_lengths) {
    vocab_fixture f;
    f.model = "vomba";
    f.add("<unk>", VOMBA_TOKEN_TYPE_UNKNOWN);
    const int32_t sp = f.add(k_sp, 1, -1.0f);
    const int32_t a  = f.add("a", 1, -1.0f);
    const int32_t b_ = f.add("b", 1, -1.0f);
    const int32_t c  = f.add("c", 1, -1.0f);
    const int32_t d  = f.add("d", 1, -1.0f);
    const int32_t bc = f.add("bc", 1, -0.5f);   // high score, short
    const int32_t ab = f.add("ab", 1, -3.0f);   // low score, though it leads to abcd
    f.add("cd", 1, -4.0f);
    f.add("abcd", 1, -0.1f);                     // reachable only through ab and cd
    f.bool_keys.push_back({ "tokenizer.zarn.add_space_prefix", false });
    auto v = load(f);
    // Of the pairs ab (-3), bc (-0.5) and cd (-4), bc goes first. Neither abc nor bcd is a token,
    // so merging ends with a, bc, d, and abcd is never reached despite its best score.
    EXPECT_EQ(tok(*v, "abcd"), (ids{ a, bc, d }));
    EXPECT_EQ(tok(*v, "ab"), (ids{ ab }));
    EXPECT_EQ(tok(*v, "cb"), (ids{ c, b_ }));
    EXPECT_EQ(tok(*v, " "), (ids{ sp }));
}

TEST(spm_tokenize, missing_byte_token_fails_the_request) {
    small_spm s;
    auto v = load(s.f);
    vomba_token out[8];
    // The fixture has no "<0x01>" token. SPM makes this an error, whereas BPE with byte encoding
    // off drops such a byte, as its own test above shows.
    EXPECT_EQ(vomba_tokenize(v.get(), "\x01", 1, out, 8, false, false), INT32_MIN);
}

// ---------------------------------------------------------------------------------------------------------------
// pieces and detokenization

TEST(detokenize, pieces_strip_and_buffers) {
    small_spm s;
    s.f.bool_keys.push_back({ "tokenizer.zarn.add_eos_token", true });
    auto v = load(s.f);
    char buf[16];
    EXPECT_EQ(v->token_to_piece(s.bos, buf, sizeof(buf), 0, false), 0) << "control renders empty";
    EXPECT_EQ(v->token_to_piece(s.bos, buf, sizeof(buf), 0, true), 3);
    // The piece " hello" takes 6 bytes; a smaller buffer yields minus that size, in the same way
    // as vomba_tokenize.
    EXPECT_EQ(v->token_to_piece(s.sp_hello, buf, 5, 0, false), -6) << "one byte too small";
    EXPECT_EQ(v->token_to_piece(s.sp_hello, buf, 6, 0, false), 6);
    // The length is given because 6 bytes fill the stated buffer size and leave no room for a
    // terminator.
    EXPECT_EQ(std::string(buf, 6), " hello");
    EXPECT_EQ(v->token_to_piece(s.sp_hello, buf, 6, 1, false), 5);
    EXPECT_EQ(v->token_to_piece(s.nl_byte + 1, buf, 6, 1, false), 0) << "byte token of a space with lstrip";
    EXPECT_EQ(v->token_to_piece(s.nl_byte + 1, buf, 6, 0, false), 1);

    // With removal on, BOS at the front and EOS at the end disappear. A piece loses its leading
    // space only when it comes first in the list: after a BOS, even a removed one, the space
    // stays.
    EXPECT_EQ(detok(*v, { s.bos, s.sp_hello, s.eos }, true), " hello") << "BOS dropped keeps the leading space";
    EXPECT_EQ(detok(*v, { s.sp_hello, s.eos }, true), "hello") << "first piece loses its space";
    EXPECT_EQ(detok(*v, { s.bos, s.sp_hello }, false, true), "<s> hello");
    EXPECT_EQ(v->detokenize(std::vector<vomba_token>(30, s.o), false), std::string(30, 'o'));
}

TEST(detokenize, clean_spaces_examples) {
    vocab_fixture f;
    f.pre = "gpt-2";
    vocab_fixture_add_byte_level(f);
    const int32_t it = f.add("it");
    const int32_t don = f.add("don");
    auto v = load(f);
    ASSERT_TRUE(v->get_clean_spaces());
    const int32_t sp = b(' '), q = b('\''), comma = b(',');
    struct clean_case { ids t; std::string want; const char * why; };
    // Written out, the second case is "a ' b" and loses both spaces. "it 's" closes up to "it's",
    // but 't is not among the endings that attach, so "don 't" stays. An apostrophe at the very
    // end has no space after it and keeps the one before.
    const clean_case cases[] = {
        { { b('a'), sp, comma }, "a,", "no space before a comma" },
        { { b('a'), sp, q, sp, b('b') }, "a'b", "an apostrophe between spaces loses both" },
        { { it, sp, q, b('s') }, "it's", "'s attaches" },
        { { don, sp, q, b('t') }, "don 't", "'t keeps the space" },
        { { b('x'), sp, q }, "x '", "apostrophe at the end keeps it" },
        { { b('a'), sp, b('?'), sp, b('!') }, "a?!", "every space before a mark goes" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(detok(*v, c.t), c.want);
    }
}

TEST(vocab_queries, client_ids_are_range_checked) {
    small_bpe s;
    auto v = load(s.f);
    // The edges matter: -1 is the value for "no such token", as token_bos() can return it, and the
    // size itself is the first id past the end.
    const vomba_token bad[] = { -2, -1, (vomba_token) s.f.tokens.size(), 1 << 30 };
    for (vomba_token id : bad) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(vomba_vocab_is_control(v.get(), id));
        EXPECT_FALSE(v->is_control(id));
        EXPECT_FALSE(v->is_byte(id));
        EXPECT_FALSE(v->is_user_defined(id));
        EXPECT_EQ(vomba_vocab_get_attr(v.get(), id), VOMBA_TOKEN_ATTR_UNDEFINED);
        // A null pointer, not an empty string, so callers have to check before using the text.
        EXPECT_EQ(vomba_vocab_get_text(v.get(), id), nullptr);
        EXPECT_EQ(vomba_vocab_get_score(v.get(), id), 0.0f);
        char buf[8];
        EXPECT_EQ(vomba_token_to_piece(v.get(), id, buf, 8, 0, true), INT32_MIN);
        const vomba_token list[] = { s.hello, id };
        EXPECT_EQ(vomba_detokenize(v.get(), list, 2, buf, 8, false, false), INT32_MIN);
    }
    EXPECT_FALSE(vomba_vocab_is_eog(v.get(), -1));
    EXPECT_TRUE(vomba_vocab_is_control(v.get(), s.im_end));
    EXPECT_STREQ(vomba_vocab_get_text(v.get(), s.hello), "hello");
    int32_t n = -1;
    vomba_vocab_get_suppress_tokens(v.get(), &n);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(vomba_n_vocab(v.get()), (int32_t) s.f.tokens.size());
}

TEST(bpe_tokenize, long_single_word_every_pre_type) {
    // a 1 MiB word through every pre type's expression list: heap backtracking only, nothing on the call stack
    const std::string word(1 << 20, 'a');
    std::set<std::vector<std::string>> seen;
    // The bound is written out, so a pre type with a higher number is not covered until it is
    // raised.
    for (int pre = 0; pre <= 57; pre++) {
        bool byte_encode = true;
        const auto exprs = vomba_vocab_pre_type_exprs(pre, byte_encode);
        // Pre types can share an expression list; skipping a known list avoids splitting the same
        // 1 MiB word again.
        if (!seen.insert(exprs).second) continue;
        SCOPED_TRACE(testing::Message() << "pre type " << pre);
        const auto words = vomba_unicode_regex_split(word, exprs, byte_encode);
        // The number of pieces may differ by expression, but their lengths must add up to the
        // word. Byte encoding keeps the sum, because the letter a stands for itself in that
        // alphabet.
        size_t total = 0;
        for (const auto & w : words) total += w.size();
        EXPECT_EQ(total, word.size());
    }
}

TEST(spm_tokenize, stretches_between_spaces_give_the_same_tokens) {
    // the fixture's tokens never hold an escaped space after other text, so the session works per stretch;
    // one extra token that does (and never matches) makes it take the whole text at once
    vocab_fixture f = vocab_fixture_large_spm(3000, 5);
    auto per_stretch = load(f);
    // Added last and after the first load, so the shared tokens have the same ids in both
    // vocabularies and the two results can be compared directly.
    f.add("q" + k_sp + "zzqx", 1, -1.0f);
    auto whole = load(f);
    for (uint32_t seed = 0; seed < 20; seed++) {
        const std::string text = vocab_fixture_mixed_text(2000, seed);
        ASSERT_EQ(tok(*per_stretch, text), tok(*whole, text)) << "seed " << seed;
    }
}
