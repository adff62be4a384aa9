// Code points, their flags, the byte-level alphabet and pre-tokenizer splitting.

#include "unicode.h"
#include "unicode-data.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using F = vomba_unicode_cpt_flags;

// Text is spelled as code points, so u8({ 0x100 }) gives the bytes C4 80. A code point above
// U+10FFFF makes the encoder throw, and this helper lets that pass.
std::string u8(std::initializer_list<uint32_t> cpts) {
    std::string s;
    for (uint32_t c : cpts) s += vomba_unicode_cpt_to_utf8(c);
    return s;
}

std::vector<std::string> split(const std::string & text, const std::string & expr) {
    return vomba_unicode_regex_split(text, { expr }, false);
}

// The exact string selects a hand-written splitter; change one byte and the general matcher takes
// over. The look-ahead at the end makes a run of spaces give back its last one: "a  b" becomes
// "a", " ", " b".
const std::string k_gpt2 = "'s|'t|'re|'ve|'m|'ll|'d| ?\\p{L}+| ?\\p{N}+| ?[^\\s\\p{L}\\p{N}]+|\\s+(?!\\S)";
// Branch order matters, since the first branch that matches wins. Digits come in groups of up to
// three from the left, without a leading space, so " 12345" gives " ", "123", "45".
const std::string k_vomba3 =
    "(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}{1,3}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";
// Same as k_vomba3 except that \p{N} has no repeat count, which makes each digit its own piece.
const std::string k_single_digits =
    "(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";
// Marks count as word characters here and are kept out of the punctuation branch, so a letter
// followed by U+0301 stays in one piece. Digits are taken singly.
const std::string k_letter_marks =
    "(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\\r\\n\\p{L}\\p{N}]?[\\p{L}\\p{M}]+|\\p{N}| ?[^\\s\\p{L}\\p{M}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";
const std::string k_newlines = "[^\\n]+|[\\n]+";

} // namespace

TEST(unicode_tables, sizes_and_boundary_rows) {
    EXPECT_EQ(vomba_unicode_ranges_flags.size(), 2273u);
    EXPECT_EQ(vomba_unicode_map_lowercase.size(), 1433u);
    EXPECT_EQ(vomba_unicode_map_uppercase.size(), 1450u);
    EXPECT_EQ(vomba_unicode_ranges_nfd.size(), 1828u);

    // A row holds from its start up to the start of the next one: 0x0030 to 0x0039 are numbers
    // because the next row begins at 0x003A.
    const std::pair<uint32_t, uint16_t> first_rows[] = {
        { 0x0000, F::CPT_OTHER }, { 0x0020, F::CPT_SEPARATOR }, { 0x0021, F::CPT_PUNCTUATION },
        { 0x0024, F::CPT_SYMBOL }, { 0x0025, F::CPT_PUNCTUATION }, { 0x002B, F::CPT_SYMBOL },
        { 0x002C, F::CPT_PUNCTUATION }, { 0x0030, F::CPT_NUMBER }, { 0x003A, F::CPT_PUNCTUATION },
        { 0x003C, F::CPT_SYMBOL }, { 0x003F, F::CPT_PUNCTUATION }, { 0x0041, F::CPT_LETTER },
    };
    for (size_t i = 0; i < std::size(first_rows); i++) {
        EXPECT_EQ(vomba_unicode_ranges_flags[i].start, first_rows[i].first) << i;
        EXPECT_EQ(vomba_unicode_ranges_flags[i].flags, first_rows[i].second) << i;
    }
    // The last row starts one past U+10FFFF with no flags and only closes the run before it, so
    // the last real run covers U+10FFFE and U+10FFFF.
    const size_t n = vomba_unicode_ranges_flags.size();
    EXPECT_EQ(vomba_unicode_ranges_flags[n - 1].start, 0x110000u);
    EXPECT_EQ(vomba_unicode_ranges_flags[n - 1].flags, 0);
    EXPECT_EQ(vomba_unicode_ranges_flags[n - 2].start, 0x10FFFEu);
    EXPECT_EQ(vomba_unicode_ranges_flags[n - 2].flags, F::CPT_UNASSIGNED);
    EXPECT_EQ(vomba_unicode_ranges_flags[n - 5].start, 0xF0000u);
    EXPECT_EQ(vomba_unicode_ranges_flags[n - 5].flags, F::CPT_OTHER);
    // Starts must rise strictly, and two neighbours with equal flags would have to be a single
    // row.
    for (size_t i = 1; i < n; i++) {
        ASSERT_LT(vomba_unicode_ranges_flags[i - 1].start, vomba_unicode_ranges_flags[i].start);
        ASSERT_NE(vomba_unicode_ranges_flags[i - 1].flags, vomba_unicode_ranges_flags[i].flags) << "rows are maximal runs";
    }

    EXPECT_EQ(vomba_unicode_map_lowercase.back(), std::make_pair(0x1E921u, 0x1E943u));
    EXPECT_EQ(vomba_unicode_map_uppercase.back(), std::make_pair(0x1E943u, 0x1E921u));
    EXPECT_EQ(vomba_unicode_ranges_nfd.front().first, 0u);
    EXPECT_EQ(vomba_unicode_ranges_nfd.back().first, 0x2FA1Du);
    EXPECT_EQ(vomba_unicode_ranges_nfd.back().nfd, 0x2A600u);
}

TEST(unicode_utf8, malformed_and_edge_sequences) {
    struct dec_case { std::string in; std::vector<uint32_t> out; const char * why; };
    // A byte that cannot be used turns into one U+FFFD and decoding goes on at the next byte, so
    // E2 82 gives two of them and C3 28 still yields the '('. Literals are split before "a"
    // because a hex escape swallows the hex digits after it.
    const dec_case cases[] = {
        { "\xC3\x28",          { 0xFFFD, '(' },        "lead byte without its continuation" },
        { "\xFF",              { 0xFFFD },             "0xFF never starts a sequence" },
        { "\xE2\x82",          { 0xFFFD, 0xFFFD },     "three-byte sequence cut at the end" },
        { std::string("\xC0\x80", 2), { 0 },           "over-long NUL is accepted" },
        { "\xF4\x90\x80\x80",  { 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD }, "beyond U+10FFFF: four malformed bytes" },
        { "\xF5\x80\x80\x80" "a", { 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 'a' }, "an F5 lead starts nothing" },
        { "\xF7\xBF\xBF\xBF",  { 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD }, "an F7 lead starts nothing" },
        { "\xF4\x8F\xBF\xBF",  { 0x10FFFF },           "U+10FFFF itself decodes" },
        { "\x80" "a",          { 0xFFFD, 'a' },        "stray continuation byte" },
        { "\xED\xA0\x80",      { 0xD800 },             "surrogate accepted as decoded" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(vomba_unicode_cpts_from_utf8(c.in), c.out);
    }
    EXPECT_EQ(vomba_unicode_cpt_to_utf8(0), std::string(1, '\0'));
    EXPECT_EQ(vomba_unicode_cpt_flags_from_cpt(0x110000), F(F::CPT_UNASSIGNED));
    EXPECT_THROW(vomba_unicode_cpt_to_utf8(0x110000), std::invalid_argument);

    // Decoding a single code point throws on a bad lead byte where the whole-string decoder puts
    // U+FFFD. It leaves the offset alone, so the caller decides how far to skip.
    size_t off = 0;
    EXPECT_THROW(vomba_unicode_cpt_from_utf8("\xF8", off), std::invalid_argument);
    EXPECT_EQ(off, 0u);
    EXPECT_EQ(vomba_unicode_cpt_flags_from_utf8(""), F(F::CPT_UNASSIGNED));
}

TEST(unicode_flags, whitespace_case_decomposition_han) {
    EXPECT_TRUE(vomba_unicode_cpt_flags_from_cpt(0x0085).is_whitespace());
    EXPECT_TRUE(vomba_unicode_cpt_flags_from_cpt(0x00A0).is_whitespace());
    EXPECT_FALSE(vomba_unicode_cpt_flags_from_cpt(0x200B).is_whitespace());
    EXPECT_TRUE(vomba_unicode_cpt_flags_from_cpt('a').is_lowercase());
    EXPECT_TRUE(vomba_unicode_cpt_flags_from_cpt('A').is_uppercase());
    EXPECT_TRUE(vomba_unicode_cpt_flags_from_cpt(0).is_nfd_base());
    EXPECT_EQ(vomba_unicode_cpt_flags_from_cpt(0x0301).category(), F::CPT_MARK);

    // The mapping is one code point to one: U+0130 becomes a plain i with no combining dot, and
    // U+00DF, already lower case, comes back unchanged.
    EXPECT_EQ(vomba_unicode_tolower(0x0130), 0x0069u);
    EXPECT_EQ(vomba_unicode_tolower(0x00DF), 0x00DFu);
    EXPECT_EQ(vomba_unicode_tolower('Q'), (uint32_t) 'q');

    // Only the first code point of a decomposition is kept: U+1E08 breaks up into C, a cedilla and
    // an acute, yet just 0x0043 remains. The output is as long as the input, and accents are lost.
    EXPECT_EQ(vomba_unicode_cpts_normalize_nfd({ 0x1E08, 0xAC01, 0x00E9, 'x' }),
              (std::vector<uint32_t>{ 0x0043, 0x1100, 0x0065, 'x' }));

    EXPECT_TRUE(vomba_unicode_cpt_is_han(0x4E00));
    EXPECT_TRUE(vomba_unicode_cpt_is_han(0x2FA1F));
    EXPECT_FALSE(vomba_unicode_cpt_is_han(0x30000));
    EXPECT_FALSE(vomba_unicode_cpt_is_han(0x3007));
}

// Printable bytes stand for themselves; the others take code points from U+0100 upward in byte
// order. Bytes 0x00 to 0x20 fill 33 places and 0x7F to 0xA0 another 34, so 0xAD comes at index 67
// and becomes U+0143.
TEST(unicode_bytes, byte_level_alphabet) {
    EXPECT_EQ(vomba_unicode_byte_to_utf8(0x20), "\xC4\xA0");
    EXPECT_EQ(vomba_unicode_utf8_to_byte("\xC4\xA0"), 0x20);
    EXPECT_THROW(vomba_unicode_utf8_to_byte(" "), std::out_of_range);
    EXPECT_EQ(vomba_unicode_byte_to_utf8('A'), "A");
    EXPECT_EQ(vomba_unicode_byte_to_utf8(0x00), u8({ 0x100 }));
    EXPECT_EQ(vomba_unicode_byte_to_utf8(0x0A), u8({ 0x10A }));
    EXPECT_EQ(vomba_unicode_byte_to_utf8(0xAD), u8({ 0x143 }));
    EXPECT_EQ(vomba_unicode_byte_to_utf8(0xE9), u8({ 0xE9 }));
    // Coming back to the same byte for all 256 shows that no two bytes share a form. The counter
    // is an int because a uint8_t would wrap before reaching 256.
    for (int b = 0; b < 256; b++) {
        ASSERT_EQ(vomba_unicode_utf8_to_byte(vomba_unicode_byte_to_utf8((uint8_t) b)), b);
    }
}

TEST(unicode_splitters, examples) {
    using W = std::vector<std::string>;
    const std::string han2 = u8({ 0x4E2D, 0x6587 });
    const std::string a_acute = u8({ 'a', 0x0301 });
    struct split_case { std::string expr; std::string text; W words; const char * why; };
    // "\\p{Han}+" and "\\p{AFMoE_digits}" are recognised as complete strings, not as regex
    // classes. Right-aligned grouping puts the remainder first: seven digits leave 7 % 3 = 1,
    // giving "1", "234", "567".
    const split_case cases[] = {
        { k_gpt2,   "Hello world's 12345", { "Hello", " world", "'s", " 12345" }, "gpt2 words and numbers" },
        { k_vomba3, "Hello world's 12345", { "Hello", " world", "'s", " ", "123", "45" }, "vomba3 digit groups" },
        { k_gpt2,   "it'S",                { "it", "'", "S" },              "gpt2 contractions are lower case only" },
        { k_vomba3, "it'S",                { "it", "'S" },                  "vomba3 contractions ignore case" },
        { k_vomba3, "a  b",                { "a", " ", " b" },              "the last space joins the word" },
        { k_vomba3, "x\r\n\r\ny",          { "x", "\r\n\r\n", "y" },        "line breaks together" },
        { k_gpt2,   "a   ",                { "a", "   " },                 "trailing spaces are one piece" },
        { k_vomba3, "a   ",                { "a", "   " },                 "trailing spaces are one piece" },
        { k_single_digits, "2024",         { "2", "0", "2", "4" },          "single digits" },
        { k_letter_marks, a_acute + "b c", { a_acute + "b", " c" },         "a mark stays in the word" },
        { "\\p{Han}+", han2 + "ABC's 1234", { han2, "ABC's", " ", "123", "4" }, "kimi-k2 Han runs" },
        { "\\p{AFMoE_digits}", "1234567",  { "1", "234", "567" },           "digit groups aligned right" },
        { "\\p{AFMoE_digits}", "123",      { "123" },                       "one group" },
        { "\\p{AFMoE_digits}", "abc 1234567 xyz", { "abc 1", "234", "567", " xyz" }, "text joins the next group" },
        { "\\d{1,3}(?=(?:\\d{3})*\\b)", "1234567", { "1", "234", "567" },   "digit expression uses the same splitter" },
        { k_newlines, "a\n\nb\n",          { "a", "\n\n", "b", "\n" },      "newline runs" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(testing::Message() << c.why << ": " << c.text);
        EXPECT_EQ(split(c.text, c.expr), c.words);
    }
}

// Expressions run in list order, each inside the pieces left by the one before. k_gpt2 alone would
// keep "abcd" whole.
TEST(unicode_splitters, chunks_are_never_joined) {
    // the first expression cuts "ab" from "cd"; the letter run of the second cannot join them
    EXPECT_EQ(vomba_unicode_regex_split("abcd", { "ab", k_gpt2 }, false), (std::vector<std::string>{ "ab", "cd" }));
    EXPECT_EQ(vomba_unicode_regex_split("abcd", { "ab", k_vomba3 }, false), (std::vector<std::string>{ "ab", "cd" }));
}

TEST(unicode_regex_split, matcher_path) {
    using W = std::vector<std::string>;
    struct rx_case { std::vector<std::string> exprs; std::string text; bool byte_encode; W words; const char * why; };
    // The look-ahead matches without consuming anything at offsets 1 and 4, so the pieces are gap,
    // empty match, gap, empty match, rest. In the last case the added space lets the final branch
    // take both spaces, where k_gpt2 itself would give " " and " cd". A malformed byte is replaced
    // before byte encoding.
    const rx_case cases[] = {
        { {}, "abc", false, { "abc" }, "no expressions: the whole text" },
        { {}, "", false, { "" }, "no expressions, empty text: one empty word" },
        { { "\\s+" }, u8({ 'a', 0xA0, 0x3000, 'b' }), false, { "a", u8({ 0xA0, 0x3000 }), "b" }, "non-ASCII space on the wide path" },
        { { "\\s+|\\p{L}+" }, u8({ 'a', 0x85, 'b' }), false, { "a", u8({ 0x85 }), "b" }, "non-ASCII space on the collapsed path" },
        { { "\\p{Lu}+" }, "aBc", false, { "aBc" }, "letter sub-classes collapse to letters" },
        { { "\\p{L}+" }, u8({ 'e', 0x0301, 'x' }), false, { "e", u8({ 0x0301 }), "x" }, "a mark ends the letter run" },
        { { "[0-9]+" }, "ab12cd3", false, { "ab", "12", "cd", "3" }, "gaps become pieces" },
        { { " ?\\p{L}+" }, " a", true, { u8({ 0x120 }) + "a" }, "byte encoding of the space" },
        { { "\\p{L}+" }, "a\xFF", false, { "a", "\xEF\xBF\xBD" }, "malformed bytes come out as U+FFFD" },
        { { "\\p{L}+" }, "\xFF", true, { u8({ 0xEF }) + u8({ 0xBF }) + u8({ 0xBD }) }, "and byte-encoded as its three bytes" },
        { { "\\s+$" }, "a  \n", false, { "a", "  \n" }, "end anchor at the chunk end" },
        { { "(?=(\\d{3})+(?!\\d))" }, "1234567", false, { "1", "", "234", "", "567" }, "empty matches of a look-ahead" },
        { { k_gpt2 + " " }, "ab  cd", false, { "ab", "  ", "cd" }, "one byte off the table goes to the matcher" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(vomba_unicode_regex_split(c.text, c.exprs, c.byte_encode), c.words);
    }
}

TEST(unicode_regex_split, bad_expressions_fail) {
    EXPECT_THROW(vomba_unicode_regex_split("abc", { "(ab" }, false), std::runtime_error);
    EXPECT_THROW(vomba_unicode_regex_split("abc", { "\\p{Han}x" }, false), std::runtime_error);
    EXPECT_THROW(vomba_unicode_regex_split("abc", { "\\p{L}|" + u8({ 0xE9 }) }, false), std::runtime_error);
    // This exception comes from u8() while the argument is being built, which is why its type
    // differs; the split itself is never entered.
    EXPECT_THROW(vomba_unicode_regex_split(u8({ 0x110000 }) , { "x" }, false), std::invalid_argument);
}

TEST(unicode_regex_split, matcher_agrees_with_hand_written_splitters) {
    // The space is listed three times, which makes runs of it common. Spaces, digits and line
    // breaks from outside ASCII probe whether both implementations class a character alike.
    const std::vector<uint32_t> alphabet = {
        'a', 'b', 's', 't', 'r', 'e', 'v', 'm', 'l', 'd', 'S', 'T', 'R', 'E', 'L', 'D', 'Z', '0', '1', '7', '\'',
        ' ', ' ', ' ', '\n', '\r', '\t', '.', ',', '!', '$', '+', '-', '_', '(', 0xE9, 0xDF, 0x416, 0x4E2D, 0x0301,
        0xA0, 0x3000, 0x85, 0x663, 0x1F600, 0x2028, 0x00B2, 0x0B, 0xFFFD,
    };
    // The seed is fixed and numbers are reduced with %, not with a distribution, so the same texts
    // come up with every standard library.
    std::mt19937 rng(1234);
    const std::string exprs[] = { k_gpt2, k_vomba3, k_single_digits, k_letter_marks, k_newlines };
    for (int iter = 0; iter < 3000; iter++) {
        std::string text;
        const int n = (int) (rng() % 24);
        for (int i = 0; i < n; i++) text += vomba_unicode_cpt_to_utf8(alphabet[rng() % alphabet.size()]);
        for (const auto & e : exprs) {
            const auto a = vomba_unicode_regex_split(text, { e }, false);
            const auto b = vomba_unicode_regex_split_matcher_only(text, { e }, false);
            if (a.size() == 1 && a[0].empty()) continue; // empty text: the splitters decline it
            ASSERT_EQ(a, b) << "expression " << e << " text '" << text << "'";
        }
    }
}

TEST(unicode_regex_split, long_single_word_does_not_overflow) {
    // one word of 1 MiB letters; the matcher backtracks on the heap, never on the call stack
    const std::string word(1 << 20, 'a');
    // The group in "(?:a|b)+" offers a choice at each letter, so a backtracking matcher has about
    // a million of them to remember.
    for (const auto & e : { k_gpt2, k_vomba3, std::string("\\s+(?!\\S)|\\s+|\\p{L}+"), std::string("(?:a|b)+") }) {
        const auto w = vomba_unicode_regex_split_matcher_only(word, { e }, false);
        ASSERT_EQ(w.size(), 1u) << e;
        EXPECT_EQ(w[0].size(), word.size());
    }
    // \s+$ fails from every starting space because of the x at the end. Scanning anew from each
    // start would cost about 2^39 steps for 2^20 spaces. The spaces then come out as an unmatched
    // gap, followed by "x".
    const std::string spaces = std::string(1 << 20, ' ') + "x";
    const auto w = vomba_unicode_regex_split_matcher_only(spaces, { "\\s+$|x" }, false);
    ASSERT_EQ(w.size(), 2u) << "failed attempts are remembered, so this stays linear";
}
