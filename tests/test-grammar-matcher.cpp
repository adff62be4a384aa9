// Grammar matcher: masking over a toy vocabulary, UTF-8 sequences split across tokens, accepting, cloning,
// left recursion and hostile grammars, and the trigger search of lazy grammars.

#include "fixtures/vocab-fixtures.h"
#include "fixtures/zarn-abort.h"
#include "unicode.h"
#include "vomba-grammar.h"
#include "vomba-vocab.h"
#include "vorf.h"
#include "zarn.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {


std::string bl(const std::string & s) { // the byte-level form of a text
    std::string out;
    for (unsigned char c : s) {
        out += vomba_unicode_byte_to_utf8(c);
    }
    return out;
}

// A byte-level vocabulary whose pieces are the texts below, plus an end-of-sequence control token.
struct toy_vocab {
    std::vector<std::string>     pieces;
    vomba_token                  eos = -1;
    std::unique_ptr<vomba_vocab> vocab;

    explicit toy_vocab(const std::vector<std::string> & texts) : pieces(texts) {
        vocab_fixture f;
        f.pre = "gpt-2";
        for (const std::string & t : texts) {
            f.add(bl(t));
        }
        eos = f.add("<eos>", VOMBA_TOKEN_TYPE_CONTROL);
        f.u32_keys.push_back({ "tokenizer.zarn.eos_token_id", static_cast<uint32_t>(eos) });
        vorf_context * ctx = vocab_fixture_write(f);
        vocab              = std::make_unique<vomba_vocab>();
        vocab->load(ctx, "vomba");
        vorf_free(ctx);
    }

    vomba_token id(const std::string & piece) const {
        for (size_t i = 0; i < pieces.size(); i++) {
            if (pieces[i] == piece) {
                return static_cast<vomba_token>(i);
            }
        }
        throw std::runtime_error("no toy token '" + piece + "'");
    }

    // The pieces the grammar leaves unmasked over the whole vocabulary ("<eos>" for the end token).
    std::set<std::string> allowed(const vomba_grammar & g) const {
        std::vector<vomba_token_data> data;
        for (uint32_t i = 0; i < vocab->n_tokens(); i++) {
            data.push_back({ static_cast<vomba_token>(i), 1.0f, 0.5f });
        }
        vomba_token_data_array arr = { data.data(), data.size(), 3, true };
        vomba_grammar_apply_impl(g, &arr);
        EXPECT_EQ(arr.size, data.size());
        EXPECT_EQ(arr.selected, 3);
        EXPECT_TRUE(arr.sorted);
        std::set<std::string> out;
        for (const vomba_token_data & d : data) {
            EXPECT_EQ(d.p, 0.5f);
            if (std::isfinite(d.logit)) {
                out.insert(d.id == eos ? "<eos>" : pieces[d.id]);
            }
        }
        return out;
    }
};

using grammar_ptr = std::unique_ptr<vomba_grammar, decltype(&vomba_grammar_free_impl)>;

grammar_ptr make_grammar(const vomba_vocab * vocab, const std::string & text, bool lazy = false,
                         const std::vector<std::string> & patterns = {}, const std::vector<vomba_token> & tokens = {}) {
    std::vector<const char *> p;
    for (const std::string & s : patterns) {
        p.push_back(s.c_str());
    }
    return grammar_ptr(vomba_grammar_init_impl(vocab, text.c_str(), "root", lazy, p.data(), p.size(), tokens.data(),
                                               tokens.size()),
                       vomba_grammar_free_impl);
}

const std::vector<std::string> k_json_pieces = {
    "{", "}", "\"", ":", ",", "a", "b", "ab", "x", "1", " ", "{\"", "\":", "\"}", "a\"",
    "\xE4",         // lead of the three-byte U+4E00
    "\xB8\x80",     // its two continuation bytes
    "\xE4\xB8\x80", // U+4E00 whole
    "\x80",         // a stray continuation byte
    "\xC0",         // lead of an overlong two-byte form
    "\xE4\xB8",     // lead and one continuation byte
    "1}",
};

const char * const k_json_grammar =
    "root   ::= object\n"
    "object ::= \"{\" ws ( pair ( \",\" ws pair )* )? \"}\" ws\n"
    "pair   ::= string \":\" ws value\n"
    "value  ::= object | string | number\n"
    "string ::= \"\\\"\" [a-z\\u4e00-\\u9fff]* \"\\\"\"\n"
    "number ::= [0-9]+\n"
    "ws     ::= [ ]?\n";

using pieces = std::set<std::string>;

TEST(grammar_matcher, json_masking_table) {
    const toy_vocab tv(k_json_pieces);
    struct mask_case {
        std::vector<std::string> accepted;
        pieces                   allowed;
        const char *             why;
    };
    const mask_case cases[] = {
        { {}, { "{", "{\"" }, "start: only an object, no end" },
        { { "{" }, { "}", "\"", " " }, "after the brace: key, blank or close" },
        { { "{\"" },
          { "a", "b", "ab", "x", "\"", "\":", "a\"", "\xE4", "\xE4\xB8\x80", "\xE4\xB8" },
          "inside a key: letters, the lead of a CJK character, closing quote" },
        { { "{\"", "\xE4" }, { "\xB8\x80" }, "after a lone lead byte only its continuation fits" },
        { { "{\"", "\xE4\xB8" }, { "\x80" }, "one continuation byte still missing" },
        { { "{\"", "\xE4", "\xB8\x80" },
          { "a", "b", "ab", "x", "\"", "\":", "a\"", "\xE4", "\xE4\xB8\x80", "\xE4\xB8" },
          "a character completed across tokens" },
        { { "{\"", "a", "\":" }, { " ", "{", "{\"", "\"", "1", "1}" }, "after the colon: a value" },
        { { "{\"", "a", "\":", "1" }, { "1", ",", "}", "1}" }, "inside a number" },
        { { "{\"", "a", "\":", "1}" }, { " ", "<eos>" }, "object closed: blank or end" },
        { { "{\"", "a", "\":", "1}", " " }, { "<eos>" }, "after the last blank only the end" },
    };
    for (const mask_case & c : cases) {
        std::string trace;
        for (const std::string & a : c.accepted) {
            trace += "[" + a + "]";
        }
        SCOPED_TRACE(testing::Message() << c.why << ": " << trace);
        grammar_ptr g = make_grammar(tv.vocab.get(), k_json_grammar);
        ASSERT_TRUE(g);
        for (const std::string & a : c.accepted) {
            vomba_grammar_accept_impl(*g, tv.id(a));
        }
        EXPECT_EQ(tv.allowed(*g), c.allowed);
    }
}

// Large arrays take shortcuts (class tables for ASCII code points); each candidate masked on its own must
// come out the same.
TEST(grammar_matcher, whole_array_agrees_with_single_candidates) {
    vocab_fixture f = vocab_fixture_large_bpe(3000, 5);
    for (const char * e : { "{\"", "\":", "\",", "\"}", "12", "\xE4\xB8", "\xB8\x80" }) {
        f.add(bl(e));
    }
    vorf_context * ctx = vocab_fixture_write(f);
    vomba_vocab    vocab;
    vocab.load(ctx, "vomba");
    vorf_free(ctx);

    const char * const grammar =
        "root   ::= object\n"
        "object ::= \"{\" ws ( string \":\" ws value ( \",\" ws string \":\" ws value )* )? \"}\" ws\n"
        "value  ::= object | string | [0-9]+ | \"true\"\n"
        "string ::= \"\\\"\" [^\"\\\\\\x00-\\x1F]* \"\\\"\"\n"
        "ws     ::= [ ]?\n";
    const std::vector<std::vector<std::string>> states = {
        {}, { "{\"" }, { "{\"", "ab" }, { "{\"", "ab", "\":" }, { "{\"", "ab", "\":", "12" }, { "{\"", "\xE4" },
    };
    for (const auto & state : states) {
        std::string trace;
        for (const std::string & t : state) {
            trace += "[" + t + "]";
        }
        SCOPED_TRACE(trace);
        grammar_ptr g = make_grammar(&vocab, grammar);
        ASSERT_TRUE(g);
        for (const std::string & t : state) {
            vomba_grammar_accept_str(*g, t);
        }
        std::vector<vomba_token_data> all;
        for (uint32_t i = 0; i < vocab.n_tokens(); i++) {
            all.push_back({ static_cast<vomba_token>(i), 0.0f, 0.0f });
        }
        vomba_token_data_array arr = { all.data(), all.size(), -1, false };
        vomba_grammar_apply_impl(*g, &arr);
        size_t n_allowed = 0;
        for (uint32_t i = 0; i < vocab.n_tokens(); i++) {
            vomba_token_data       one     = { static_cast<vomba_token>(i), 0.0f, 0.0f };
            vomba_token_data_array one_arr = { &one, 1, -1, false };
            vomba_grammar_apply_impl(*g, &one_arr);
            EXPECT_EQ(std::isfinite(one.logit), std::isfinite(all[i].logit)) << "token " << i;
            n_allowed += std::isfinite(one.logit) ? 1 : 0;
        }
        EXPECT_GT(n_allowed, 0u);
    }
}

TEST(grammar_matcher, partial_sequences_under_each_top) {
    const toy_vocab tv(k_json_pieces);
    struct top_case {
        const char * grammar;
        pieces       allowed;
        const char * why;
    };
    const top_case cases[] = {
        { "root ::= [\\u4000-\\u4fff]", { "\xE4", "\xE4\xB8\x80", "\xE4\xB8" }, "range holding the lead's code points" },
        { "root ::= [a-z]", { "a", "b", "x" }, "ASCII class masks every partial sequence" },
        { "root ::= .", { "{", "}", "\"", ":", ",", "a", "b", "x", "1", " ", "\xE4", "\xE4\xB8\x80", "\xE4\xB8" },
          "any char: partial sequences stay, invalid and overlong do not" },
        { "root ::= [^a]", { "{", "}", "\"", ":", ",", "b", "x", "1", " ", "\xE4", "\xE4\xB8\x80", "\xE4\xB8" },
          "negated class keeps a partial sequence it cannot contain" },
        { "root ::= [^\\u4e00]", { "{", "}", "\"", ":", ",", "a", "b", "x", "1", " " },
          "negated class masks partial sequences that could become its member" },
        { "root ::= [\\u4e00] | ", { "\xE4", "\xE4\xB8\x80", "\xE4\xB8", "<eos>" }, "an empty alternative allows the end" },
        { "root ::= <[5]>", { "a" }, "a token element takes only its token" },
        { "root ::= !<[5]>",
          { "{", "}", "\"", ":", ",", "b", "ab", "x", "1", " ", "{\"", "\":", "\"}", "a\"", "\xE4\xB8\x80", "1}" },
          "a negated token element takes every other token with whole characters" },
    };
    for (const top_case & c : cases) {
        SCOPED_TRACE(testing::Message() << c.why << ": " << c.grammar);
        grammar_ptr g = make_grammar(tv.vocab.get(), c.grammar);
        ASSERT_TRUE(g);
        EXPECT_EQ(tv.allowed(*g), c.allowed);
    }
}

TEST(grammar_matcher, decode_utf8_table) {
    struct decode_case {
        std::string           text;
        vomba_partial_utf8    start;
        std::vector<uint32_t> code_points;
        vomba_partial_utf8    end;
        const char *          why;
    };
    const decode_case cases[] = {
        { "a\xE2\x82\xAC", { 0, 0 }, { 'a', 0x20AC, 0 }, { 0x20AC, 0 }, "whole characters" },
        { "\xE2\x82", { 0, 0 }, { 0 }, { 0x82, 1 }, "text ends inside a sequence" },
        { "\xAC!", { 0x82, 1 }, { 0x20AC, '!', 0 }, { '!', 0 }, "a sequence finished by the next text" },
        { "a", { 0x82, 1 }, { 0 }, { 0, -1 }, "a sequence broken by a non-continuation" },
        { "ab\x80", { 0, 0 }, { 0 }, { 0, -1 }, "stray continuation discards everything" },
        { "\xE4", { 0, 0 }, { 0 }, { 4, 2 }, "a lone three-byte lead" },
        { std::string("a\0b", 3), { 0, 0 }, { 'a', 0 }, { 'a', 0 }, "decoding stops at a 0 byte" },
    };
    for (const decode_case & c : cases) {
        SCOPED_TRACE(c.why);
        const auto r = vomba_decode_utf8(c.text, c.start);
        EXPECT_EQ(r.first, c.code_points);
        EXPECT_EQ(r.second.value, c.end.value);
        EXPECT_EQ(r.second.n_remain, c.end.n_remain);
    }
}

TEST(grammar_matcher, accepting) {
    const toy_vocab tv(k_json_pieces);

    // a token no stack allows empties the stacks and says so
    grammar_ptr g = make_grammar(tv.vocab.get(), k_json_grammar);
    ASSERT_TRUE(g);
    try {
        vomba_grammar_accept_impl(*g, tv.id("1"));
        ADD_FAILURE() << "accepted a token the grammar does not allow";
    } catch (const std::runtime_error & e) {
        EXPECT_EQ(std::string(e.what()), "Unexpected empty grammar stack after accepting piece: 1 (9)");
    }
    EXPECT_TRUE(vomba_grammar_get_stacks(g.get()).empty());

    // text form and code points
    grammar_ptr s = make_grammar(tv.vocab.get(), "root ::= \"ab\" [\\u4e00]");
    ASSERT_TRUE(s);
    vomba_grammar_accept_str(*s, "ab\xE4\xB8");
    EXPECT_EQ(s->partial_utf8.n_remain, 1);
    vomba_grammar_accept_str(*s, "\x80");
    ASSERT_EQ(vomba_grammar_get_stacks(s.get()).size(), 1u);
    EXPECT_TRUE(vomba_grammar_get_stacks(s.get())[0].empty());
    try {
        vomba_grammar_accept_str(*s, "z");
        ADD_FAILURE() << "accepted text past the end";
    } catch (const std::runtime_error & e) {
        EXPECT_EQ(std::string(e.what()), "Unexpected empty grammar stack after accepting piece: z");
    }

    // the end token changes nothing once the grammar may end
    grammar_ptr e = make_grammar(tv.vocab.get(), "root ::= \"a\" | ");
    ASSERT_TRUE(e);
    const size_t n_before = vomba_grammar_get_stacks(e.get()).size();
    vomba_grammar_accept_impl(*e, tv.eos);
    EXPECT_EQ(vomba_grammar_get_stacks(e.get()).size(), n_before);
}

TEST(grammar_matcher, clone_is_independent) {
    const toy_vocab tv(k_json_pieces);
    grammar_ptr     g = make_grammar(tv.vocab.get(), k_json_grammar);
    ASSERT_TRUE(g);
    vomba_grammar_accept_impl(*g, tv.id("{\""));
    vomba_grammar_accept_impl(*g, tv.id("\xE4"));

    grammar_ptr c(vomba_grammar_clone_impl(*g), vomba_grammar_free_impl);
    ASSERT_TRUE(c);
    for (const vomba_grammar_stack & stack : vomba_grammar_get_stacks(c.get())) {
        for (const vomba_grammar_element * pos : stack) {
            bool inside = false;
            for (const vomba_grammar_rule & rule : c->rules) {
                inside = inside || (rule.data() <= pos && pos < rule.data() + rule.size());
            }
            EXPECT_TRUE(inside) << "a clone's stack points outside its own rules";
        }
    }
    const pieces after_lead = { "\xB8\x80" };
    EXPECT_EQ(tv.allowed(*c), after_lead);

    vomba_grammar_accept_impl(*c, tv.id("\xB8\x80"));
    vomba_grammar_accept_impl(*c, tv.id("\":"));
    g.reset(); // the clone must not depend on its source
    const pieces value = { " ", "{", "{\"", "\"", "1", "1}" };
    EXPECT_EQ(tv.allowed(*c), value);
}

TEST(grammar_matcher, refusals_table) {
    struct refusal_case {
        std::string  text;
        std::string  line; // the error line that explains the refusal
        const char * why;
    };
    const std::string lr = "vomba_grammar_init_impl: unsupported grammar, left recursion detected for nonterminal at index ";
    const std::string deep = "root ::= " + std::string(10000, '(') + "\"a\"" + std::string(10000, ')') + "\n";
    const refusal_case cases[] = {
        { "x ::= x [a]\nroot ::= x\n", lr + "0\n", "direct left recursion" },
        { "root ::= b root [a]\nb ::= [b] |\n", lr + "0\n", "an empty alternative does not shield the recursion" },
        { "root ::= c root [a]\nc ::= b\nb ::= [b] |\n", lr + "0\n", "recursion through an indirectly empty rule" },
        { "root ::= d\nd ::= c root\nc ::= b b\nb ::= [b] |\n", lr + "0\n", "recursion behind a rule of empty rules" },
        { "root ::= \"x\"{5,3}\n", "vomba_grammar_init_impl: failed to parse grammar\n", "maximum below minimum" },
        { deep, "vomba_grammar_init_impl: failed to parse grammar\n", "10,000 nested parentheses" },
        { "# nothing\n", "vomba_grammar_init_impl: failed to parse grammar\n", "no rules" },
        { "top ::= \"a\"\n", "vomba_grammar_init_impl: grammar does not contain a 'root' symbol\n", "no root rule" },
    };
    for (const refusal_case & c : cases) {
        SCOPED_TRACE(c.why);
        log_capture logs;
        grammar_ptr g = make_grammar(nullptr, c.text);
        EXPECT_FALSE(g);
        EXPECT_TRUE(logs.has_line(ZARN_LOG_LEVEL_ERROR, c.line)) << (logs.at(ZARN_LOG_LEVEL_ERROR).empty() ? "(no error line)" : logs.at(ZARN_LOG_LEVEL_ERROR).back());
    }

    struct accepted_case {
        const char * text;
        const char * why;
    };
    const accepted_case ok[] = {
        { "root ::= b [a]\nb ::= | [b]\n", "an empty rule in front of a terminal" },
        { "root ::= [a] root |\n", "right recursion" },
        { "root ::= c [a] root | [z]\nc ::= b\nb ::= [b] |\n", "recursion after a terminal" },
    };
    for (const accepted_case & c : ok) {
        SCOPED_TRACE(c.why);
        EXPECT_TRUE(make_grammar(nullptr, c.text));
    }
}

// Chains of rules far longer than any call stack would take.
TEST(grammar_matcher, long_rule_chains) {
    const int   n = 100000;
    std::string chain;
    for (int i = 0; i < n; i++) {
        chain += (i == 0 ? std::string("root") : "r" + std::to_string(i)) + " ::= r" + std::to_string(i + 1) + "\n";
    }
    std::string open_chain = chain + "r" + std::to_string(n) + " ::= [a]\n";
    EXPECT_TRUE(make_grammar(nullptr, open_chain)) << "a long chain ending in a terminal";

    std::string closed_chain = chain + "r" + std::to_string(n) + " ::= root\n";
    log_capture logs;
    EXPECT_FALSE(make_grammar(nullptr, closed_chain)) << "a long chain leading back to its start";
}

TEST(grammar_matcher, element_arrays) {
    const vomba_grammar_element rule0[] = { { VOMBA_GRETYPE_RULE_REF, 1 }, { VOMBA_GRETYPE_END, 0 } };
    const vomba_grammar_element rule1[] = { { VOMBA_GRETYPE_CHAR, 'a' }, { VOMBA_GRETYPE_END, 0 } };
    const vomba_grammar_element bad[]   = { { VOMBA_GRETYPE_RULE_REF, 7 }, { VOMBA_GRETYPE_END, 0 } };
    const vomba_grammar_element self[]  = { { VOMBA_GRETYPE_RULE_REF, 0 }, { VOMBA_GRETYPE_CHAR, 'a' },
                                            { VOMBA_GRETYPE_END, 0 } };
    const vomba_grammar_element * good_rules[] = { rule0, rule1 };
    const vomba_grammar_element * bad_rules[]  = { rule0, bad };
    const vomba_grammar_element * self_rules[] = { self };

    struct array_case {
        const vomba_grammar_element ** rules;
        size_t                         n_rules;
        size_t                         start;
        std::string                    line; // empty: accepted
        const char *                   why;
    };
    const array_case cases[] = {
        { good_rules, 2, 0, "", "well formed" },
        { good_rules, 2, 2,
          "vomba_grammar_init_impl: invalid grammar: start rule index 2 is out of range (2 rules)\n",
          "start rule past the table" },
        { bad_rules, 2, 0, "vomba_grammar_init_impl: invalid grammar: rule 1 references undefined rule 7\n",
          "reference past the table" },
        { self_rules, 1, 0,
          "vomba_grammar_init_impl: unsupported grammar, left recursion detected for nonterminal at index 0",
          "left recursion" },
    };
    for (const array_case & c : cases) {
        SCOPED_TRACE(c.why);
        log_capture logs;
        grammar_ptr g(vomba_grammar_init_impl(nullptr, c.rules, c.n_rules, c.start), vomba_grammar_free_impl);
        EXPECT_EQ(static_cast<bool>(g), c.line.empty());
        if (!c.line.empty()) {
            EXPECT_TRUE(logs.has_line(ZARN_LOG_LEVEL_ERROR, c.line)) << (logs.at(ZARN_LOG_LEVEL_ERROR).empty() ? "(no error line)" : logs.at(ZARN_LOG_LEVEL_ERROR).back());
        } else {
            EXPECT_FALSE(g->lazy);
            EXPECT_EQ(vomba_grammar_get_stacks(g.get()).size(), 1u);
        }
    }
}

TEST(grammar_matcher, broken_contracts_abort) {
    const toy_vocab tv(k_json_pieces);
    struct abort_case {
        std::function<void()> run;
        const char *          message;
    };
    const abort_case cases[] = {
        { [&] {
              grammar_ptr g = make_grammar(nullptr, "root ::= [a]");
              vomba_token_data       d   = { 0, 0.0f, 0.0f };
              vomba_token_data_array arr = { &d, 1, -1, false };
              vomba_grammar_apply_impl(*g, &arr);
          },
          "src/vomba-grammar:#: ZARN_ASSERT(grammar.vocab != nullptr) failed" },
        { [&] {
              grammar_ptr g = make_grammar(tv.vocab.get(), "root ::= [a]");
              vomba_grammar_accept_impl(*g, tv.eos);
          },
          "src/vomba-grammar:#: fatal error" },
    };
    for (const abort_case & c : cases) {
        SCOPED_TRACE(c.message);
        abort_result r = run_in_child(c.run);
        EXPECT_TRUE(r.aborted);
        EXPECT_EQ(strip_line(r.message), c.message);
    }
}

// ---------------------------------------------------------------------------------------------------------------
// trigger search and lazy grammars

TEST(grammar_trigger, find_table) {
    const size_t npos   = std::string::npos;
    const std::string far = std::string(5000, 'x');
    struct find_case {
        std::string  pattern;
        std::string  text;
        size_t       want;
        bool         as_words;
        const char * why;
    };
    const find_case cases[] = {
        { "[\\s\\S]*?(A|B)[\\s\\S]*", "xxBxxA", 2, true, "the earlier word wins whatever the list order" },
        { "[\\s\\S]*?(\\<t\\.x\\>|B)[\\s\\S]*", "<tax> <t.x>", 6, true, "escaped characters match literally" },
        { "a\\.b", "axb a.b", 4, true, "an escaped word searched as it is" },
        { "a\\.b", "axb", npos, true, "an escaped word absent" },
        { "fo+", "xfoo", 1, false, "no group: where the whole match begins" },
        { "(b*)a(c)", "xac", 2, false, "first group matched empty: the next one counts" },
        { "^ab$", "ab", 0, false, "anchored pattern matching the whole text" },
        { "^ab$", "xab", npos, false, "anchored pattern tried as a search too" },
        { "^[\\s\\S]*?(<t>)[\\s\\S]*$", "hi <t> x", 3, false, "full pattern with a group" },
        { "(<t>)", far + "<t>", 5000, false, "a pattern sees the end of long text" },
        { "(<t>)", "<t>" + far, npos, false, "a pattern does not see text past its window" },
        { "[\\s\\S]*?(<t>)[\\s\\S]*", "<t>" + far, 0, true, "words are searched in all of the text" },
    };
    for (const find_case & c : cases) {
        SCOPED_TRACE(testing::Message() << c.why << ": " << c.pattern);
        const vomba_grammar_trigger_pattern tp(c.pattern);
        EXPECT_EQ(!tp.words.empty(), c.as_words);
        EXPECT_EQ(tp.find(c.text), c.want);
    }
}

TEST(grammar_trigger, bad_patterns_give_null) {
    const std::string deep = std::string(10000, '(') + "a" + std::string(10000, ')');
    struct bad_case {
        std::string  pattern;
        const char * why;
    };
    const bad_case cases[] = {
        { "(", "unbalanced group" },
        { "a{2,1}", "repetition range reversed" },
        { deep, "10,000 nested groups" },
        { std::string(100000, 'a') + "+", "a pattern too long to compile" },
    };
    for (const bad_case & c : cases) {
        SCOPED_TRACE(c.why);
        log_capture logs;
        grammar_ptr g = make_grammar(nullptr, "root ::= [a]", true, { c.pattern });
        EXPECT_FALSE(g);
        ASSERT_EQ(logs.at(ZARN_LOG_LEVEL_ERROR).size(), 1u);
        EXPECT_EQ(logs.at(ZARN_LOG_LEVEL_ERROR)[0].rfind("vomba_grammar_init_impl: invalid trigger pattern '", 0), 0u) << logs.at(ZARN_LOG_LEVEL_ERROR)[0];
    }
}

const std::vector<std::string> k_lazy_pieces = {
    "hi", " <to", "ol>", "ol>{", "{", "}", "\"", "a", " ", "<tool>", "x<tool>{", "[[",
};

const char * const k_lazy_grammar = "root ::= \"<tool>\" \"{\" [a\"]* \"}\"\n";
const std::string  k_tool_words   = "[\\s\\S]*?(\\[\\[|<tool>)[\\s\\S]*";

TEST(grammar_trigger, lazy_grammar_fed_from_the_trigger) {
    const toy_vocab tv(k_lazy_pieces);
    log_capture       quiet; // the debug lines of the trigger search
    struct lazy_case {
        std::vector<std::string> generated;
        std::vector<std::string> patterns;
        std::vector<std::string> tokens;
        bool                     awaiting; // still waiting at the end
        pieces                   allowed;  // after the last token, when no longer waiting
        const char *             why;
    };
    const pieces all = { "hi", " <to", "ol>", "ol>{", "{", "}", "\"", "a", " ", "<tool>", "x<tool>{", "[[", "<eos>" };
    const pieces in_body = { "}", "\"", "a" };
    const lazy_case cases[] = {
        { { "hi", " <to" }, { k_tool_words }, {}, true, all, "waiting: nothing masked" },
        { { "hi", " <to", "ol>{" }, { k_tool_words }, {}, false, in_body, "word split across tokens" },
        { { "hi", " <to", "ol>" }, { k_tool_words }, {}, false, { "{" }, "trigger ends on a token edge" },
        { { "x<tool>{" }, { "<tool>" }, {}, false, in_body, "an escaped word fires inside one token" },
        { { "hi", "<tool>" }, { "l>" }, { "<tool>" }, false, { "{" }, "a trigger token fires before any pattern" },
        { { "hi", "a" }, {}, {}, true, all, "no triggers: never active" },
    };
    for (const lazy_case & c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<vomba_token> tokens;
        for (const std::string & t : c.tokens) {
            tokens.push_back(tv.id(t));
        }
        grammar_ptr g = make_grammar(tv.vocab.get(), k_lazy_grammar, true, c.patterns, tokens);
        ASSERT_TRUE(g);
        for (const std::string & t : c.generated) {
            ASSERT_NO_THROW(vomba_grammar_accept_impl(*g, tv.id(t))) << t;
        }
        EXPECT_EQ(g->awaiting_trigger, c.awaiting);
        EXPECT_EQ(tv.allowed(*g), c.allowed);
    }
}

TEST(grammar_trigger, clone_while_waiting_fires_on_its_own) {
    const toy_vocab tv(k_lazy_pieces);
    log_capture       quiet;
    grammar_ptr     g = make_grammar(tv.vocab.get(), k_lazy_grammar, true, { k_tool_words });
    ASSERT_TRUE(g);
    vomba_grammar_accept_impl(*g, tv.id("hi"));
    vomba_grammar_accept_impl(*g, tv.id(" <to"));

    grammar_ptr c(vomba_grammar_clone_impl(*g), vomba_grammar_free_impl);
    ASSERT_TRUE(c);
    g.reset();
    EXPECT_TRUE(c->awaiting_trigger);
    vomba_grammar_accept_impl(*c, tv.id("ol>{"));
    EXPECT_FALSE(c->awaiting_trigger);
    const pieces in_body = { "}", "\"", "a" };
    EXPECT_EQ(tv.allowed(*c), in_body);
    vomba_grammar_accept_impl(*c, tv.id("a"));
    vomba_grammar_accept_impl(*c, tv.id("}"));
    const pieces done = { "<eos>" };
    EXPECT_EQ(tv.allowed(*c), done);
}

// The waiting text used to grow with every token and be searched whole each time.
TEST(grammar_trigger, waiting_text_stays_bounded) {
    const toy_vocab tv(k_lazy_pieces);
    log_capture       quiet;
    struct bound_case {
        std::string  pattern;
        size_t       bound;
        const char * why;
    };
    const bound_case cases[] = {
        { k_tool_words, 2 * 6 + 8, "words keep about twice the longest word" },
        { "(<t[o]ol>)", 2 * VOMBA_GRAMMAR_TRIGGER_WINDOW + 8, "patterns keep about twice their window" },
    };
    for (const bound_case & c : cases) {
        SCOPED_TRACE(c.why);
        grammar_ptr g = make_grammar(tv.vocab.get(), k_lazy_grammar, true, { c.pattern });
        ASSERT_TRUE(g);
        size_t most = 0;
        for (int i = 0; i < 1500; i++) {
            vomba_grammar_accept_impl(*g, tv.id("hi"));
            most = std::max(most, g->trigger_buffer.size());
            EXPECT_EQ(g->trigger_buffer_positions.empty(), g->trigger_buffer.empty());
        }
        EXPECT_LE(most, c.bound);
        vomba_grammar_accept_impl(*g, tv.id(" <to"));
        vomba_grammar_accept_impl(*g, tv.id("ol>{"));
        EXPECT_FALSE(g->awaiting_trigger);
        const pieces in_body = { "}", "\"", "a" };
        EXPECT_EQ(tv.allowed(*g), in_body);
    }
}

} // namespace
