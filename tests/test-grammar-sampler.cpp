// Grammar sampler: plain and lazy grammars behind the sampler interface, trigger words, reset and clone.

#include "fixtures/hostile.h"
#include "fixtures/vocab-fixtures.h"
#include "fixtures/zarn-abort.h"
#include "unicode.h"
#include "vomba-grammar.h"
#include "vomba-vocab.h"
#include "vomba.h"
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


// The order matters: a piece's index is its token id, which id() and allowed() rely on and which
// shows up in expected log texts, such as (3) for "ol>{". No single piece spells <tool>; it takes
// " <to" followed by "ol>" or "ol>{", so the tests cover words split across tokens and tokens that
// run past the end of a word.
const std::vector<std::string> k_pieces = {
    "hi", " <to", "ol>", "ol>{", "{", "}", "\"", "a", " ", "a.b", "(c)", "axb", "x",
};

// Builds a small vocabulary from k_pieces plus one end token, and offers the two operations the
// tests are written in: feeding pieces by their text and asking which pieces are still allowed.
// Samplers get a raw pointer to the vocabulary, so an object of this type is declared ahead of
// them and is destroyed after them.
struct sampler_vocab {
    vomba_token                  eos = -1;
    std::unique_ptr<vomba_vocab> vocab;

    sampler_vocab() {
        vocab_fixture f;
        f.pre = "gpt-2";
        for (const std::string & t : k_pieces) {
            std::string enc;
            // GPT-2 style vocabularies store each byte as a printable character, for example a
            // blank as U+0120, so the pieces are encoded before they are added. Reading through
            // unsigned char keeps bytes above 127 from turning negative.
            for (unsigned char c : t) {
                enc += vomba_unicode_byte_to_utf8(c);
            }
            f.add(enc);
        }
        // Added last, so its id is 13, one past the last index of k_pieces. Code that maps ids
        // back to text has to treat it apart.
        eos = f.add("<eos>", VOMBA_TOKEN_TYPE_CONTROL);
        f.u32_keys.push_back({ "tokenizer.zarn.eos_token_id", static_cast<uint32_t>(eos) });
        vorf_context * ctx = vocab_fixture_write(f);
        vocab              = std::make_unique<vomba_vocab>();
        vocab->load(ctx, "vomba");
        // The context is only needed while loading; the vocabulary goes on being used after it is
        // freed.
        vorf_free(ctx);
    }

    vomba_token id(const std::string & piece) const {
        for (size_t i = 0; i < k_pieces.size(); i++) {
            if (k_pieces[i] == piece) {
                return static_cast<vomba_token>(i);
            }
        }
        // A misspelled piece in a test ends that test with an exception instead of feeding some
        // other token. "<eos>" is not in k_pieces and ends here too, so tests pass the eos id
        // directly.
        throw std::runtime_error("no token '" + piece + "'");
    }

    // Offers the sampler every token with the same logit 0 and returns those whose logit is still
    // finite afterwards, since a grammar masks by setting minus infinity. Applying does not accept
    // a token, so tests ask repeatedly between accepts. The exception is a grammar that grows past
    // its stack bound while masking, which ends right here.
    std::set<std::string> allowed(vomba_sampler * smpl) const {
        std::vector<vomba_token_data> data;
        for (uint32_t i = 0; i < vocab->n_tokens(); i++) {
            data.push_back({ static_cast<vomba_token>(i), 0.0f, 0.0f });
        }
        vomba_token_data_array arr = { data.data(), data.size(), -1, false };
        vomba_sampler_apply(smpl, &arr);
        std::set<std::string> out;
        for (const vomba_token_data & d : data) {
            if (std::isfinite(d.logit)) {
                // The id is read from the entry itself, so the result holds even if the entries
                // were reordered. The end token is checked first because its id lies outside
                // k_pieces.
                out.insert(d.id == eos ? "<eos>" : k_pieces[d.id]);
            }
        }
        return out;
    }

    void accept(vomba_sampler * smpl, const std::vector<std::string> & text) const {
        for (const std::string & t : text) {
            vomba_sampler_accept(smpl, id(t));
        }
    }
};

using sampler_ptr = std::unique_ptr<vomba_sampler, decltype(&vomba_sampler_free)>;
using pieces      = std::set<std::string>;

const char * const k_grammar = "root ::= \"<tool>\" \"{\" [a\"]* \"}\"\n";

const pieces k_all     = { "hi", " <to", "ol>", "ol>{", "{", "}", "\"", "a", " ", "a.b", "(c)", "axb", "x", "<eos>" };
// What may follow <tool>{ : another body character or the closing brace. The end token is absent
// because the grammar is not complete before the brace.
const pieces k_in_body = { "}", "\"", "a" };

// Makes a sampler that lets everything through until one of the words appears in the generated
// text or one of the tokens is accepted. Empty lists are passed with size 0. The cast only matches
// the parameter type of the call; the strings themselves are constant.
sampler_ptr lazy_words(const sampler_vocab & sv, const std::vector<const char *> & words,
                       const std::vector<vomba_token> & tokens = {}, const char * grammar = k_grammar) {
    return sampler_ptr(vomba_sampler_init_grammar_lazy(sv.vocab.get(), grammar, "root",
                                                       const_cast<const char **>(words.data()), words.size(),
                                                       tokens.data(), tokens.size()),
                       vomba_sampler_free);
}

// root, then rules r0 .. rn that may each be empty or two of the next: 2^n + 1 ways to reach an "x"
std::string doubling_chain(int n, const std::string & root = "r0") {
    // For n = 1 this gives r0 ::= (r1 r1)? and r1 ::= "x"?. An "x" can come from the first r1, or
    // from the second when the first is empty, and r0 may be skipped: 2 + 1 = 3 ways. Every
    // further level doubles the first number, so 14 levels give 16385 ways and 6 levels only 65.
    std::string g = "root ::= " + root + "\n";
    for (int i = 0; i < n; i++) {
        const std::string next = "r" + std::to_string(i + 1);
        g += "r" + std::to_string(i) + " ::= (" + next + " " + next + ")?\n";
    }
    // The last rule must be able to be empty. Otherwise the second half of each pair could not be
    // reached at the start and the number of ways would not double.
    return g + "r" + std::to_string(n) + " ::= \"x\"?\n";
}

TEST(grammar_sampler, without_grammar_constrains_nothing) {
    const sampler_vocab sv;
    log_capture           quiet;
    // The cast gives both list entries one type, as nullptr and a string literal would not deduce
    // to a common one.
    for (const char * text : { static_cast<const char *>(nullptr), "" }) {
        SCOPED_TRACE(text ? "empty text" : "null text");
        // Both null and empty text must still give a real sampler with its usual name, one that
        // masks nothing, and accept, reset and clone have to work on it without a grammar behind
        // them.
        sampler_ptr s(vomba_sampler_init_grammar(sv.vocab.get(), text, "root"), vomba_sampler_free);
        ASSERT_TRUE(s);
        EXPECT_STREQ(vomba_sampler_name(s.get()), "grammar");
        sv.accept(s.get(), { "x", "hi" });
        EXPECT_EQ(sv.allowed(s.get()), k_all);
        vomba_sampler_reset(s.get());
        sampler_ptr c(vomba_sampler_clone(s.get()), vomba_sampler_free);
        ASSERT_TRUE(c);
        EXPECT_STREQ(vomba_sampler_name(c.get()), "grammar");
        EXPECT_EQ(sv.allowed(c.get()), k_all);
    }
}

TEST(grammar_sampler, plain_grammar_masks_and_accepts) {
    const sampler_vocab sv;
    sampler_ptr s(vomba_sampler_init_grammar(sv.vocab.get(), "root ::= \"a\" [.b]+ | \"x\"\n", "root"),
                  vomba_sampler_free);
    ASSERT_TRUE(s);
    // A token may cover several grammar elements: "a.b" takes the "a" and then two rounds of [.b].
    // "axb" is masked because its second character does not fit, although its first does.
    const pieces start = { "a", "a.b", "x" };
    EXPECT_EQ(sv.allowed(s.get()), start);
    sv.accept(s.get(), { "a.b" });
    // The grammar could take more of [.b], but no piece starts with a dot or a b. One round has
    // been taken, so ending is allowed and is all that is left.
    const pieces more = { "<eos>" };
    EXPECT_EQ(sv.allowed(s.get()), more);

    // reset goes back to the start rule
    vomba_sampler_reset(s.get());
    EXPECT_EQ(sv.allowed(s.get()), start);
}

TEST(grammar_sampler, refused_grammars_give_null) {
    const sampler_vocab sv;
    const std::string   deep = "root ::= " + std::string(10000, '(') + "\"a\"" + std::string(10000, ')') + "\n";
    struct bad_case {
        // An empty pattern selects the plain constructor. Otherwise the grammar itself is valid
        // and the pattern is the reason for the refusal.
        std::string                pattern; // one trigger pattern, or none
        std::string                grammar;
        const char *               why;
    };
    // In the left recursion row b may be empty, so c may be too, and root then reaches itself
    // without taking a character. The chain of 40 rules would need 2^40 + 1 parse stacks before
    // any token is seen, so it has to be refused while the sampler is being made.
    const bad_case cases[] = {
        { "", "root ::= \"x\"{5,3}\n", "maximum below minimum" },
        { "", deep, "10,000 nested parentheses" },
        { "", "root ::= c root [a]\nc ::= b\nb ::= [b] |\n", "left recursion through an indirectly empty rule" },
        { "", "top ::= [a]\n", "no root rule" },
        { "", doubling_chain(40), "parse stacks doubling with every rule" },
        { "a{2,1}", k_grammar, "a trigger pattern that does not compile" },
        { std::string(10000, '(') + std::string(10000, ')'), k_grammar, "a trigger pattern nested too deep" },
    };
    for (const bad_case & c : cases) {
        SCOPED_TRACE(c.why);
        log_capture   logs;
        const char * pattern = c.pattern.c_str();
        sampler_ptr  s(c.pattern.empty() ? vomba_sampler_init_grammar(sv.vocab.get(), c.grammar.c_str(), "root")
                                         : vomba_sampler_init_grammar_lazy_patterns(sv.vocab.get(), c.grammar.c_str(),
                                                                                    "root", &pattern, 1, nullptr, 0),
                       vomba_sampler_free);
        // Refusal means a null sampler and at least one error in the log. Nothing may abort or
        // escape as an exception, because the grammar text comes from the caller.
        EXPECT_FALSE(s);
        EXPECT_FALSE(logs.at(ZARN_LOG_LEVEL_ERROR).empty());
    }
}

TEST(grammar_sampler, lazy_triggers_table) {
    const sampler_vocab sv;
    log_capture           quiet;
    // One row: the trigger words, any trigger tokens, the pieces generated, and the set allowed
    // after them.
    struct lazy_case {
        std::vector<const char *> words;
        std::vector<std::string>  tokens;
        std::vector<std::string>  generated;
        pieces                    allowed;
        const char *              why;
    };
    // In the second row the waiting text grows to "hi <tool>{". The word is found inside it, "hi "
    // is dropped and "<tool>{" goes to the grammar, which leaves the body set. In the third row
    // the text stops at the word, so only "{" may follow. The last row would fire if the dot in
    // the word were taken as a pattern character.
    const lazy_case cases[] = {
        { { "<tool>" }, {}, { "hi", " <to" }, k_all, "waiting: nothing masked" },
        { { "<tool>" }, {}, { "hi", " <to", "ol>{" }, k_in_body, "word split across tokens, fed from the word on" },
        { { "zz", "<tool>" }, {}, { "hi", " <to", "ol>" }, { "{" }, "any word of the list" },
        { {}, {}, { "hi", " <to", "ol>{" }, k_all, "no triggers at all: never active" },
        { { "a.b" }, {}, { "axb" }, k_all, "a dotted word matches only literally" },
    };
    for (const lazy_case & c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<vomba_token> tokens;
        for (const std::string & t : c.tokens) {
            tokens.push_back(sv.id(t));
        }
        // a word that fires feeds the grammar text it cannot take; these cases expect no firing or a fit
        sampler_ptr s = lazy_words(sv, c.words, tokens, "root ::= \"<tool>\" \"{\" [a\"]* \"}\" | \"a.b\" | \"(c)\"\n");
        ASSERT_TRUE(s);
        sv.accept(s.get(), c.generated);
        EXPECT_EQ(sv.allowed(s.get()), c.allowed);
    }

    // words that do fire on their literal text
    struct fire_case {
        // A word containing pattern characters, which has to match exactly as written.
        const char * word;
        const char * token;
        const char * why;
    };
    const fire_case fire[] = {
        { "a.b", "a.b", "dotted word" },
        { "(c)", "(c)", "word with parentheses" },
    };
    for (const fire_case & c : fire) {
        SCOPED_TRACE(c.why);
        sampler_ptr s = lazy_words(sv, { c.word }, {}, "root ::= \"a.b\" | \"(c)\"\n");
        ASSERT_TRUE(s);
        // "hi" comes before the word and must not reach the grammar, which has no room for it. The
        // word alone completes one alternative, so only the end token remains.
        sv.accept(s.get(), { "hi", c.token });
        const pieces done = { "<eos>" };
        EXPECT_EQ(sv.allowed(s.get()), done);
    }
}

// Trigger patterns come from requests: ones that make a backtracking matcher run for ever over the waiting
// text, and constructs that cannot be run in bounded time.
TEST(grammar_sampler, hostile_trigger_patterns) {
    const sampler_vocab sv;
    // One row: a pattern, how much text to generate while waiting, and whether the sampler is made
    // and later fires.
    struct hostile_case {
        std::string  pattern;
        int          n_a;      // "a" tokens generated while waiting
        bool         made;     // the sampler is created
        bool         fires;    // a final "x" fires the trigger
        const char * why;
    };
    // The patterns that are accepted can split a run of a's in very many ways, which is what makes
    // trying the splits one by one so slow. In the rows that expect no match, no "b" is ever
    // generated, so the matcher has to rule out every split. The refused rows are checked at
    // construction and generate no text.
    const hostile_case cases[] = {
        { "(a*)*b", 2000, true, false, "nested stars over 24 or more a's" },
        { "(((a*)*)*)*b", 2000, true, false, "four nested stars over 8 or more a's" },
        { "(a|a)*x", 2000, true, true, "ambiguous alternatives, then a match" },
        { "^(a|aa)+b$", 2000, true, false, "overlapping alternatives, anchored" },
        { "(a)\\1", 0, false, false, "back-reference refused at construction" },
        { "a(?=x)", 0, false, false, "look-ahead refused at construction" },
        { "a{1000}{1000}", 0, false, false, "repetition too large to run in bounded time" },
    };
    for (const hostile_case & c : cases) {
        SCOPED_TRACE(c.why);
        // Construction, waiting, masking and firing all run inside the bounded call, so a hang in
        // any of them counts. The lambda returns false for a wrong result, which also differs from
        // "ok".
        EXPECT_EQ(run_bounded([&] {
                      log_capture  logs;
                      const char * pattern = c.pattern.c_str();
                      sampler_ptr  s(vomba_sampler_init_grammar_lazy_patterns(
                                        sv.vocab.get(), "root ::= [a]* \"x\"\n", "root", &pattern, 1, nullptr, 0),
                                    vomba_sampler_free);
                      if (!c.made) {
                          return !s && !logs.at(ZARN_LOG_LEVEL_ERROR).empty();
                      }
                      if (!s) {
                          return false;
                      }
                      sv.accept(s.get(), std::vector<std::string>(static_cast<size_t>(c.n_a), "a"));
                      // After the a's the sampler must still be waiting with nothing masked. This
                      // also holds for the row that fires later, since its "x" has not been
                      // generated yet.
                      if (sv.allowed(s.get()) != k_all) {
                          return false;
                      }
                      if (!c.fires) {
                          return true;
                      }
                      sv.accept(s.get(), { "x" });
                      // The match covers the whole text, 2000 a's and the "x". The grammar takes
                      // exactly that, so only the end token is left.
                      return sv.allowed(s.get()) == pieces{ "<eos>" };
                  }),
                  "ok");
    }
}

TEST(grammar_sampler, lazy_reset_and_clone) {
    const sampler_vocab sv;
    log_capture           quiet;
    sampler_ptr         s = lazy_words(sv, { "<tool>" });
    ASSERT_TRUE(s);
    sv.accept(s.get(), { "hi", " <to" });

    // a clone taken while waiting keeps the waiting text and fires on its own
    sampler_ptr c(vomba_sampler_clone(s.get()), vomba_sampler_free);
    ASSERT_TRUE(c);
    // From here the two texts differ: the original holds "hi <tohi" and the clone "hi <to". If
    // they shared a buffer, the "ol>{" fed next to the clone would not complete the word.
    sv.accept(s.get(), { "hi" });
    sv.accept(c.get(), { "ol>{" });
    EXPECT_EQ(sv.allowed(c.get()), k_in_body);
    EXPECT_EQ(sv.allowed(s.get()), k_all);
    // The original is destroyed before the clone goes on, so the clone must own its grammar state
    // and buffer.
    s.reset();
    sv.accept(c.get(), { "a", "}" });
    const pieces done = { "<eos>" };
    EXPECT_EQ(sv.allowed(c.get()), done);

    // reset arms the trigger again with an empty buffer: the earlier " <to" no longer counts
    vomba_sampler_reset(c.get());
    EXPECT_EQ(sv.allowed(c.get()), k_all);
    // Without the earlier " <to" this piece does not contain the word, so a buffer that survived
    // the reset would show up as masking here.
    sv.accept(c.get(), { "ol>{" });
    EXPECT_EQ(sv.allowed(c.get()), k_all);
    // The stray "ol>{" from above is still in the buffer, but the word is found further on and the
    // grammar is fed from there.
    sv.accept(c.get(), { " <to", "ol>{" });
    EXPECT_EQ(sv.allowed(c.get()), k_in_body);

    // a trigger token fires with its whole piece
    sampler_ptr t = lazy_words(sv, {}, { sv.id("ol>{") }, "root ::= \"ol>{\" [a]*\n");
    ASSERT_TRUE(t);
    // There are no words here, so the token id alone fires. "hi" is left out and the grammar gets
    // the full text "ol>{", after which [a]* may take more or stop.
    sv.accept(t.get(), { "hi", "ol>{" });
    const pieces after_token = { "a", "<eos>" };
    EXPECT_EQ(sv.allowed(t.get()), after_token);
}

// A token the grammar cannot take is reported and ends the grammar: only end of generation follows,
// nothing is thrown or aborted, and reset brings the grammar back.
TEST(grammar_sampler, a_token_the_grammar_cannot_take_ends_it) {
    const sampler_vocab sv;
    // One row: a grammar, the trigger words, pieces of which the last one ends the grammar, and
    // part of the first error logged.
    struct end_case {
        const char *              grammar;
        std::vector<const char *> words; // lazy when not empty
        std::vector<std::string>  generated;
        const char *              logged;
        const char *              why;
    };
    // In the first row "hi" fits neither . nor b. In the second the trigger fires and "<tool>{" is
    // fed, but the grammar wants "}" after the word; the log names the piece that fired, not the
    // whole text fed. In the third [.b]+ needs at least one character before the end.
    const end_case cases[] = {
        { "root ::= \"a\" [.b]+ | \"x\"\n", {}, { "a", "hi" },
          "Unexpected empty grammar stack after accepting piece: hi (0)", "a later token" },
        { "root ::= \"<tool>\" \"}\"\n", { "<tool>" }, { "hi", " <to", "ol>{" },
          "Unexpected empty grammar stack after accepting piece: ol>{ (3)", "text fed when the trigger fires" },
        { "root ::= \"a\" [.b]+ | \"x\"\n", {}, { "a", "<eos>" },
          "end of generation before the grammar is complete", "end of generation too early" },
    };
    for (const end_case & c : cases) {
        SCOPED_TRACE(c.why);
        sampler_ptr s = c.words.empty()
                            ? sampler_ptr(vomba_sampler_init_grammar(sv.vocab.get(), c.grammar, "root"), vomba_sampler_free)
                            : lazy_words(sv, c.words, {}, c.grammar);
        ASSERT_TRUE(s);
        // Kept for the comparison after reset. For a lazy sampler this is the full set, so reset
        // has to bring back waiting and not just the start rule.
        const pieces start = sv.allowed(s.get());

        log_capture logs;
        for (const std::string & t : c.generated) {
            // Checked ahead of each piece, so the failure has to come from the last one and not
            // from an earlier piece.
            EXPECT_FALSE(vomba_sampler_grammar_failed(s.get())) << "before " << t;
            vomba_sampler_accept(s.get(), t == "<eos>" ? sv.eos : sv.id(t));
        }
        EXPECT_TRUE(vomba_sampler_grammar_failed(s.get())) << "the caller must learn that the grammar ended";
        ASSERT_FALSE(logs.at(ZARN_LOG_LEVEL_ERROR).empty());
        EXPECT_NE(logs.at(ZARN_LOG_LEVEL_ERROR).front().find(c.logged), std::string::npos) << logs.at(ZARN_LOG_LEVEL_ERROR).front();

        const pieces only_end = { "<eos>" };
        EXPECT_EQ(sv.allowed(s.get()), only_end);
        // Once ended, further pieces and even the end token change nothing. A caller that keeps
        // accepting must not bring the grammar back or cause an abort.
        sv.accept(s.get(), { "a", "x" });
        vomba_sampler_accept(s.get(), sv.eos);
        EXPECT_EQ(sv.allowed(s.get()), only_end);

        // a clone of an ended grammar has ended too
        sampler_ptr copy(vomba_sampler_clone(s.get()), vomba_sampler_free);
        EXPECT_EQ(sv.allowed(copy.get()), only_end);
        EXPECT_TRUE(vomba_sampler_grammar_failed(copy.get()));

        vomba_sampler_reset(s.get());
        // Reset has to clear the failed state along with the position; otherwise the next
        // generation would be limited to the end token from its start.
        EXPECT_EQ(sv.allowed(s.get()), start);
        EXPECT_FALSE(vomba_sampler_grammar_failed(s.get()));
    }
}

// Text fed as generated (a generation prompt the grammar starts with) moves the grammar on by its
// characters, whatever tokens would spell it; text the grammar cannot take ends it and says so.
TEST(grammar_sampler, accepted_text_moves_the_grammar) {
    const sampler_vocab sv;
    // One row: text to feed, whether the grammar can take it, and the pieces allowed afterwards.
    struct text_case {
        const char * text;
        bool         accepted;
        pieces       next; // allowed after the text
        const char * why;
    };
    // No piece starts with "<", so these texts cannot be fed as tokens at all. After "<to" the
    // rest of the literal is "ol>", which fits both "ol>" and the longer "ol>{", as the brace
    // comes next in the grammar.
    const text_case cases[] = {
        { "<tool>", true, { "{" }, "a prefix that no single token spells" },
        { "<to", true, { "ol>{" , "ol>" }, "a cut inside a literal: the token that finishes it is allowed" },
        { "<tool>{a\"", true, { "}", "\"", "a" }, "into the body" },
        { " <tool>", false, { "<eos>" }, "a leading blank the grammar has no room for" },
    };
    for (const text_case & c : cases) {
        SCOPED_TRACE(c.why);
        sampler_ptr s(vomba_sampler_init_grammar(sv.vocab.get(), "root ::= \"<tool>\" \"{\" [a\"]* \"}\"\n", "root"),
                      vomba_sampler_free);
        ASSERT_TRUE(s);
        log_capture quiet;
        EXPECT_EQ(vomba_sampler_grammar_accept_text(s.get(), c.text), c.accepted);
        // The return value and the failed state must agree: refused text ends the grammar just as
        // a refused token does.
        EXPECT_EQ(vomba_sampler_grammar_failed(s.get()), !c.accepted);
        pieces next = sv.allowed(s.get());
        // The end token is taken out of both sets, so the comparison is about text pieces only.
        // For refused text nothing else may be left.
        next.erase("<eos>");
        pieces want = c.next;
        want.erase("<eos>");
        if (!c.accepted) {
            EXPECT_TRUE(next.empty());
        } else {
            EXPECT_EQ(next, want);
        }
    }
    // only a grammar sampler that is not waiting for its trigger takes text
    sampler_ptr lazy = lazy_words(sv, { "<tool>" });
    // The lazy sampler is still waiting, so the text is turned down with false even though it
    // equals the trigger word. A null sampler also gives false instead of a crash.
    EXPECT_FALSE(vomba_sampler_grammar_accept_text(lazy.get(), "<tool>"));
    EXPECT_FALSE(vomba_sampler_grammar_accept_text(nullptr, "x"));
}

// A grammar small at the start may still multiply its stacks later: masking or accepting ends it.
TEST(grammar_sampler, grammars_past_the_stack_bound_end) {
    const sampler_vocab sv;
    // The leading "a" keeps the start small, so construction succeeds. Only past the "a" does the
    // chain open up into 2^14 + 1 = 16385 ways, well over the limit of 4096.
    const std::string   grammar = doubling_chain(14, "\"a\" r0");
    const pieces        only_end = { "<eos>" };
    for (const bool apply_first : { true, false }) {
        SCOPED_TRACE(apply_first ? "masking" : "accepting");
        sampler_ptr s(vomba_sampler_init_grammar(sv.vocab.get(), grammar.c_str(), "root"), vomba_sampler_free);
        ASSERT_TRUE(s);
        log_capture logs;
        if (apply_first) {
            // Masking has to try the candidate "a" against the grammar, which means expanding what
            // follows it, so the limit is met without any token being accepted.
            EXPECT_EQ(sv.allowed(s.get()), only_end);
        } else {
            sv.accept(s.get(), { "a" });
        }
        ASSERT_FALSE(logs.at(ZARN_LOG_LEVEL_ERROR).empty());
        EXPECT_NE(logs.at(ZARN_LOG_LEVEL_ERROR).front().find("grammar expands to more than 4096 parse stacks"), std::string::npos)
            << logs.at(ZARN_LOG_LEVEL_ERROR).front();
        // The ended state lasts: asking again gives the same answer whether masking or accepting
        // ended the grammar.
        EXPECT_EQ(sv.allowed(s.get()), only_end);
    }
    // within the bounds the same shape works
    sampler_ptr s(vomba_sampler_init_grammar(sv.vocab.get(), doubling_chain(6, "\"a\" r0").c_str(), "root"),
                  vomba_sampler_free);
    ASSERT_TRUE(s);
    // Six levels give 2^6 + 1 = 65 ways and up to 64 x's. After two of them a third may follow,
    // and since every remaining part may be empty, so may the end.
    sv.accept(s.get(), { "a", "x", "x" });
    const pieces more = { "x", "<eos>" };
    EXPECT_EQ(sv.allowed(s.get()), more);
}

TEST(grammar_sampler, words_and_patterns_together_abort) {
    const sampler_vocab sv;
    // A failed assertion ends the process, so the call runs in a child and the test looks at how
    // that ended.
    abort_result        r = run_in_child([&] {
        const char * words[]    = { "w" };
        const char * patterns[] = { "p" };
        // Calls the inner function directly because the lazy constructors used above take either
        // words or patterns, not both. One of each is enough to break the rule that they exclude
        // each other.
        vomba_sampler_init_grammar_impl(sv.vocab.get(), k_grammar, "root", true, words, 1, nullptr, 0, patterns, 1);
    });
    EXPECT_TRUE(r.aborted);
    // The line number in the message is replaced by #, so moving code within the sampler source
    // does not break the comparison; the wording of the condition still has to match.
    EXPECT_EQ(strip_line(r.message),
              "src/vomba-sampler:#: ZARN_ASSERT(trigger_patterns == nullptr && num_trigger_patterns == 0) failed");
}

} // namespace
