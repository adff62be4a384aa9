// Penalties over the accepted history, DRY repeats and breakers (with and without a vocabulary), logit biases.

#include "fixtures/vocab-fixtures.h"
#include "fixtures/zarn-abort.h"
#include "fixtures/sampling-common.h"
#include "unicode.h"
#include "vomba-sampler.h"
#include "vomba-vocab.h"
#include "vorf.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// Reads the vector behind the view, so the result has one entry per stored candidate, in storage
// order, even where a sampler has shortened the array.
std::vector<float> logits_of(const cands & c) {
    std::vector<float> out;
    for (const auto & d : c.data) {
        out.push_back(d.logit);
    }
    return out;
}

// Applies s to n candidates of logit 0 (ids 0..n-1) and returns their logits.
std::vector<float> apply_zero(vomba_sampler * s, size_t n) {
    // Starting from 0 makes each returned value the sum of what the sampler added or subtracted. A
    // pure repeat factor would not show here, since 0 multiplied or divided stays 0. Callers index
    // the result by token id, which works as long as the sampler does not reorder the array.
    cands c = cands::from_logits(std::vector<float>(n, 0.0f));
    vomba_sampler_apply(s, &c.arr);
    return logits_of(c);
}

// Feeds the tokens oldest first. The order matters, because it decides which ones have left a
// window and which tokens form the end of the history.
void accept_all(vomba_sampler * s, const std::vector<vomba_token> & tokens) {
    for (vomba_token t : tokens) {
        vomba_sampler_accept(s, t);
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------
// penalties

TEST(sampler_penalties, window_counts) {
    // A repeat factor of 1 and a presence penalty of 0 leave the frequency term alone, so from
    // zero logits each expected value is minus the number of times the id occurs among the last
    // last_n accepted tokens.
    struct window_case {
        int32_t                  last_n;
        std::vector<vomba_token> accepted;
        std::vector<float>       logits; // of ids 0..9 after a frequency penalty of 1 per occurrence
        const char *             why;
    };
    // With a window of 3, the history 5 5 7 9 shrinks to 5 7 9 and token 5 costs 1, while a window
    // of 8 still holds both and it costs 2. The last row accepts 4 five times into a window of 2:
    // each new 4 pushes an old one out, so the count must settle at 2 and not climb to 5.
    const window_case cases[] = {
        { 3, { 5, 5, 7, 9 },    { 0, 0, 0, 0, 0, -1, 0, -1, 0, -1 }, "the first 5 left the window" },
        { 8, { 5, 5, 7, 9 },    { 0, 0, 0, 0, 0, -2, 0, -1, 0, -1 }, "both 5 inside" },
        { 1, { 1, 2, 3 },       { 0, 0, 0, -1, 0, 0, 0, 0, 0, 0 },   "window of one" },
        { 2, { 4, 4, 4, 4, 4 }, { 0, 0, 0, 0, -2, 0, 0, 0, 0, 0 },   "a token that stays in the window" },
    };
    for (const auto & tc : cases) {
        SCOPED_TRACE(tc.why);
        sampler_ptr s(vomba_sampler_init_penalties(tc.last_n, 1.0f, 1.0f, 0.0f));
        accept_all(s.get(), tc.accepted);
        EXPECT_EQ(apply_zero(s.get(), 10), tc.logits);

        // The clone is taken after an apply, so equal logits also show that applying does not
        // change the recorded history.
        sampler_ptr copy(vomba_sampler_clone(s.get()));
        EXPECT_EQ(apply_zero(copy.get(), 10), tc.logits) << "a clone carries the history";
        // One more token makes each window slide. In the first row 5 7 9 becomes 7 9 0 and token 5
        // goes free, so the clone needs the order of its tokens and not just their counts.
        vomba_sampler_accept(copy.get(), 0);
        vomba_sampler_accept(s.get(), 0);
        EXPECT_EQ(apply_zero(copy.get(), 10), apply_zero(s.get(), 10)) << "and moves on alike";

        vomba_sampler_reset(s.get());
        EXPECT_EQ(apply_zero(s.get(), 10), std::vector<float>(10, 0.0f)) << "reset forgets";
    }
}

TEST(sampler_penalties, repeat_frequency_presence) {
    // The repeat factor works first, then count x freq + present is subtracted. For two
    // occurrences, 3 / 1.5 = 2 and 2 - (2 x 0.1 + 0.5) = 1.3; below zero, -3 x 1.5 = -4.5 and -4.5
    // - 0.7 = -5.2. Dividing a negative logit would raise it from -3 to -2 and reward the repeat,
    // hence the two branches.
    struct pen_case {
        float        repeat, freq, present;
        float        logit_in;
        float        logit_out;
        const char * why;
    };
    // token 1 accepted twice
    const pen_case cases[] = {
        { 1.5f, 0.0f, 0.0f,  3.0f,  2.0f, "a positive logit is divided" },
        { 1.5f, 0.0f, 0.0f, -3.0f, -4.5f, "a non-positive logit is multiplied" },
        { 1.5f, 0.1f, 0.5f,  3.0f,  1.3f, "then count x freq + present" },
        { 1.5f, 0.1f, 0.5f, -3.0f, -5.2f, "the same below zero" },
        { 1.0f, 0.0f, 0.5f,  0.0f, -0.5f, "presence alone" },
    };
    for (const auto & tc : cases) {
        SCOPED_TRACE(tc.why);
        sampler_ptr s(vomba_sampler_init_penalties(64, tc.repeat, tc.freq, tc.present));
        accept_all(s.get(), { 1, 1 });
        cands c = cands::from_logits({ 0.25f, tc.logit_in, 0.5f });
        // The flag is set by hand so that the check below can see apply clear it: once single
        // logits have been lowered, the old order may no longer hold.
        c.arr.sorted = true;
        vomba_sampler_apply(s.get(), &c.arr);
        // The tolerant comparison is needed because values such as 1.3 have no exact float form,
        // while the untouched 0.25 can be compared exactly.
        EXPECT_FLOAT_EQ(c.data[1].logit, tc.logit_out);
        EXPECT_EQ(c.data[0].logit, 0.25f) << "tokens never accepted are untouched";
        EXPECT_FALSE(c.arr.sorted);
    }
}

// ---------------------------------------------------------------------------------------------
// DRY over token sequences

namespace {

// the letters of the history a b c c b c y a b c
enum : vomba_token { A = 0, B = 1, C = 2, Y = 3, Q = 4, R = 5 };

struct dry_case {
    std::vector<std::vector<vomba_token>> breakers;
    int32_t                               allowed;
    float                                 base;
    std::vector<vomba_token>              history;
    std::vector<float>                    logits; // of ids 0..5 from 0, multiplier 0.5
    const char *                          why;
};

} // namespace

TEST(sampler_dry, repeats_breakers_and_exponents) {
    const float m = 0.5f;
    // Stands for no effective breaker: 99 occurs in none of the histories, and a list with one
    // valid entry avoids the warning that an empty list logs.
    const std::vector<std::vector<vomba_token>> none = { { 99 } };
    // A breaker near the end of the history limits how far back a repeat may reach. With y as the
    // breaker, three tokens a b c follow it, so the run of 3 still counts. With b, or with a b,
    // only the last c follows, and a limit of 1 is below the allowed 2, so nothing is penalised.
    const dry_case cases[] = {
        { none, 2, 1.75f, { A, B, C, C, B, C, Y, A, B, C }, { 0, 0, -m * 1.75f, -m, 0, 0 },
          "c followed the earlier run a b c (repeat 3), y the run b c (repeat 2)" },
        { none, 2, 1.0f, { A, B, C, C, B, C, Y, A, B, C }, { 0, 0, -m, -m, 0, 0 },
          "base 1 penalises by exactly the multiplier" },
        { none, 3, 1.75f, { A, B, C, C, B, C, Y, A, B, C }, { 0, 0, -m, 0, 0, 0 },
          "allowed 3: only the run of 3 counts, exponent 0" },
        { { { Y } }, 2, 1.75f, { A, B, C, C, B, C, Y, A, B, C }, { 0, 0, -m * 1.75f, 0, 0, 0 },
          "y is a single-token breaker: never penalised; the limit 3 leaves c" },
        { { { B } }, 2, 1.75f, { A, B, C, C, B, C, Y, A, B, C }, { 0, 0, 0, 0, 0, 0 },
          "a breaker one token back limits repeats to 1" },
        { { { A, B } }, 2, 1.75f, { A, B, C, C, B, C, Y, A, B, C }, { 0, 0, 0, 0, 0, 0 },
          "breaker a b ends one token back: limit 1" },
        { { { A, Q } }, 2, 1.75f, { A, B, C, C, B, C, Y, A, B, C }, { 0, 0, -m * 1.75f, -m, 0, 0 },
          "a breaker whose tail does not match changes nothing" },
        { none, 2, 1.75f, { Q, R }, { 0, 0, 0, 0, 0, 0 }, "history no longer than allowed" },
        { none, 2, 1.75f, { Q, R, Q, R, Q }, { 0, 0, 0, 0, 0, -m * 1.75f },
          "overlapping repeat q r q extends to r (repeat 3)" },
    };
    for (const auto & tc : cases) {
        SCOPED_TRACE(tc.why);
        // A window of -1 means the whole training context, here 1024, so every history in the
        // table is seen in full.
        sampler_ptr s(vomba_sampler_init_dry_testing(1024, m, tc.base, tc.allowed, -1, tc.breakers));
        accept_all(s.get(), tc.history);
        cands c = cands::from_logits(std::vector<float>(6, 0.0f));
        vomba_sampler_apply(s.get(), &c.arr);
        std::vector<float> got = logits_of(c);
        // Stops the test on a length mismatch, before the loop indexes both lists.
        ASSERT_EQ(got.size(), tc.logits.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_FLOAT_EQ(got[i], tc.logits[i]) << "token " << i;
        }

        // Exact equality is right here, unlike above: the same computation on the same state has
        // to give the same bits.
        sampler_ptr copy(vomba_sampler_clone(s.get()));
        EXPECT_EQ(apply_zero(copy.get(), 6), got) << "a clone has the breakers and the history";
    }
}

TEST(sampler_dry, short_history_leaves_the_array_alone) {
    sampler_ptr s(vomba_sampler_init_dry_testing(1024, 0.5f, 1.75f, 2, -1, { { 99 } }));
    accept_all(s.get(), { Q, Q });
    // The logits ascend although the flag set below says they are sorted. A sort would therefore
    // move them, and the unchanged list shows that apply returned without sorting, penalising or
    // clearing the flag.
    cands c = cands::from_logits({ 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f });
    c.arr.sorted = true;
    vomba_sampler_apply(s.get(), &c.arr);
    EXPECT_TRUE(c.arr.sorted) << "sorted unchanged";
    EXPECT_EQ(logits_of(c), (std::vector<float>{ 1, 2, 3, 4, 5, 6 }));
}

TEST(sampler_dry, long_repeat_exponent_is_capped) {
    // 1 2 1 2 ... 1 2: token 1 would extend a repeat of 198; base 2 caps the exponent at 128, so the penalty
    // stays finite: 0.5 x 2^128 = 2^127
    std::vector<vomba_token> history;
    // The history has 200 tokens, and its last 198 equal the 198 that start two places earlier.
    // Without the cap the exponent would be 198 - 2 = 196, and 0.5 x 2^196 lies far beyond the
    // float range, so the logit would become -infinity.
    for (int i = 0; i < 100; ++i) {
        history.push_back(1);
        history.push_back(2);
    }
    sampler_ptr s(vomba_sampler_init_dry_testing(1024, 0.5f, 2.0f, 2, -1, { { 99 } }));
    accept_all(s.get(), history);
    const std::vector<float> got = apply_zero(s.get(), 3);
    EXPECT_EQ(got[1], -0x1p127f);
    EXPECT_EQ(got[0], 0.0f);
}

TEST(sampler_dry, window_and_reset) {
    // The repeat a b has exactly the allowed length 2, so the exponent is 0 and the penalty is the
    // bare multiplier 0.5. The letter x of the history is Q. A window of 6 just holds all six
    // tokens, and with last_n -1 a training context of 3 acts like a window of 3.
    struct win_case {
        int32_t      last_n;
        int32_t      n_ctx_train;
        float        logit_of_c;
        const char * why;
    };
    // history a b c x a b: c would extend a b
    const win_case cases[] = {
        { -1, 1024, -0.5f, "whole context" },
        { 6,  1024, -0.5f, "window covers the repeat" },
        { 3,  1024,  0.0f, "window of 3 sees only x a b" },
        { -1, 3,     0.0f, "the training context bounds the window" },
        { -5, 1024,  0.0f, "another negative window records nothing" },
    };
    for (const auto & tc : cases) {
        SCOPED_TRACE(tc.why);
        sampler_ptr s(vomba_sampler_init_dry_testing(tc.n_ctx_train, 0.5f, 1.75f, 2, tc.last_n, { { 99 } }));
        accept_all(s.get(), { A, B, C, Q, A, B });
        EXPECT_EQ(apply_zero(s.get(), 6)[C], tc.logit_of_c);
        vomba_sampler_reset(s.get());
        EXPECT_EQ(apply_zero(s.get(), 6), std::vector<float>(6, 0.0f)) << "reset clears the history";
    }
}

TEST(sampler_dry, testing_constructor_warnings) {
    // An empty list and a list that holds only empty sequences are reported differently. One valid
    // sequence is enough to suppress the closing message, though the skipped one is still named.
    struct warn_case {
        std::vector<std::vector<vomba_token>> breakers;
        const char *                          log;
    };
    const warn_case cases[] = {
        { {}, "empty DRY sequence breakers list in vomba_sampler_init_dry_testing\n" },
        { { {} }, "skipping DRY empty sequence breaker\n"
                  "no valid DRY sequence breakers processed in vomba_sampler_init_dry_testing\n" },
        { { {}, { 3 } }, "skipping DRY empty sequence breaker\n" },
        { { { 3, 4 } }, "" },
    };
    for (const auto & tc : cases) {
        // The capture has to exist before the sampler is built, since the messages come from the
        // constructor. A fresh one for each row keeps the texts apart.
        log_capture cap;
        sampler_ptr s(vomba_sampler_init_dry_testing(1024, 0.5f, 1.75f, 2, -1, tc.breakers));
        // The warnings do not switch the sampler off: its name lacks the leading question mark
        // that marks a no-op, as seen below for a multiplier of 0.
        EXPECT_STREQ(vomba_sampler_name(s.get()), "dry");
        EXPECT_EQ(cap.text, tc.log);
    }
    sampler_ptr off(vomba_sampler_init_dry_testing(1024, 0.0f, 1.75f, 2, -1, { { 3 } }));
    EXPECT_STREQ(vomba_sampler_name(off.get()), "?dry");
}

// ---------------------------------------------------------------------------------------------
// DRY with a vocabulary

namespace {

// A small byte-level vocabulary with a few longer tokens, whose ids are kept for the tests. The
// tests also use character codes such as 'p' and '\n' directly as token ids, so the byte tokens
// have to stay at the ids equal to their byte values, ahead of the added ones.
struct dry_vocab {
    vocab_fixture f;
    vomba_token   a_nl, nl_b, wx, yz, ef, im_end;

    // fill: a token put at the same id in every vocabulary built, so two of them differ only there
    explicit dry_vocab(const std::string & fill = "gh") {
        f.pre = "gpt-2";
        vocab_fixture_add_byte_level(f);
        const std::string nl = vomba_unicode_byte_to_utf8('\n');
        a_nl   = f.add("a" + nl);
        nl_b   = f.add(nl + "b");
        wx     = f.add("wx");
        yz     = f.add("yz");
        ef     = f.add(fill);
        im_end = f.add("<|im_end|>", VOMBA_TOKEN_TYPE_CONTROL);
        // The merges let the tokenizer join two pieces into the added tokens. The pair y z is what
        // allows the rest of the breaker xyz to become the single token yz.
        f.merges = { "a " + nl, nl + " b", "w x", "y z" };
    }

    std::unique_ptr<vomba_vocab> load() const {
        auto v = std::make_unique<vomba_vocab>();
        load_into(*v);
        return v;
    }

    // Loads into an object the caller already holds, which lets a test place different
    // vocabularies at one address. The context is needed during the load only and is freed here.
    void load_into(vomba_vocab & v) const {
        vorf_context * ctx = vocab_fixture_write(f);
        v.load(ctx, "vomba");
        vorf_free(ctx);
    }
};

vomba_sampler * dry_with(const vomba_vocab & v, const std::vector<const char *> & breakers, int32_t allowed = 2) {
    // The init function takes a non-const pointer to the list, hence the copy. It dies on return,
    // so the sampler must have read the list by then.
    std::vector<const char *> b = breakers;
    return vomba_sampler_init_dry(&v, 4096, 0.5f, 1.75f, allowed, -1, b.data(), b.size());
}

// The logit of token t after history p q t p q (t would extend p q).
float penalty_after_pq(const vomba_vocab & v, const std::vector<const char *> & breakers, vomba_token t) {
    sampler_ptr s(dry_with(v, breakers));
    // The repeat p q has length 2, the allowed length, so t costs 0.5. If t is itself a breaker,
    // the limit is still 2 and the repeat still counts; a result of 0 therefore comes from the
    // exemption of single-token breakers.
    accept_all(s.get(), { 'p', 'q', t, 'p', 'q' });
    return apply_zero(s.get(), v.n_tokens())[(size_t) t];
}

} // namespace

TEST(sampler_dry_vocab, breakers_from_text) {
    const dry_vocab dv;
    auto v = dv.load();
    struct text_case {
        std::vector<const char *> breakers;
        vomba_token               t;
        float                     logit;
        const char *              why;
    };
    // A token counts as a single-token breaker when its text contains the whole breaker text,
    // wherever it stands: at the end, at the start or alone.
    const text_case cases[] = {
        { { "\n" }, dv.a_nl, 0.0f,  "a newline after other text: a single-token breaker" },
        { { "\n" }, dv.nl_b, 0.0f,  "a newline first" },
        { { "\n" }, '\n',    0.0f,  "a lone newline" },
        { { "\n" }, dv.wx,   -0.5f, "no newline: penalised" },
        { { "<|im_end|>" }, dv.im_end, 0.0f, "special tokens are rendered with their text" },
        { { "xyz" }, dv.wx,  -0.5f, "wx only begins the breaker: not a single-token breaker" },
    };
    for (const auto & tc : cases) {
        SCOPED_TRACE(tc.why);
        EXPECT_EQ(penalty_after_pq(*v, tc.breakers, tc.t), tc.logit);
    }
}

// "wx" ends with the start of "xyz" and the rest tokenizes to "yz": the pair wx yz at the end of the history
// is a breaker and allows no repeat, so p (which followed the earlier wx yz) goes free.
TEST(sampler_dry_vocab, breaker_spanning_tokens) {
    const dry_vocab dv;
    auto v = dv.load();
    struct span_case {
        const char * breaker;
        float        logit_of_p;
    };
    // The breaker q is the control: it is not in the history, so the repeat wx yz counts and p
    // pays 0.5. This ties the 0 of the first row to the breaker.
    const span_case cases[] = {
        { "xyz", 0.0f },
        { "q", -0.5f },
    };
    for (const auto & tc : cases) {
        SCOPED_TRACE(tc.breaker);
        sampler_ptr s(dry_with(*v, { tc.breaker }));
        accept_all(s.get(), { dv.wx, dv.yz, 'p', dv.wx, dv.yz });
        EXPECT_EQ(apply_zero(s.get(), v->n_tokens())['p'], tc.logit_of_p);
    }
}

TEST(sampler_dry_vocab, breaker_texts_checked) {
    const dry_vocab dv;
    auto v = dv.load();
    // One character over the limit of 40, so it is cut and kept rather than skipped.
    const std::string long_breaker(41, 'z');
    log_capture cap;
    sampler_ptr s(dry_with(*v, { "", nullptr, long_breaker.c_str(), "\n" }));
    EXPECT_EQ(cap.text,
              "skipping null or empty DRY sequence breaker at index 0\n"
              "skipping null or empty DRY sequence breaker at index 1\n"
              "truncating DRY sequence breaker to 40 characters\n");
}

// The processed breakers are kept for later samplers of the same vocabulary content; a vocabulary built
// later at the same address with another token at the same id must not get the first one's.
TEST(sampler_dry_vocab, cached_breakers_follow_the_vocabulary_content) {
    const dry_vocab with_nl(vomba_unicode_byte_to_utf8('\n') + "c");
    const dry_vocab without_nl("cd");
    const vomba_token t = with_nl.ef;
    // Both vocabularies must give the token the same id, otherwise the comparisons below would
    // look at unrelated tokens.
    ASSERT_EQ(t, without_nl.ef);

    std::optional<vomba_vocab> slot; // one address for every vocabulary of this test
    // The first round processes the breakers for both contents, and the second asks for both
    // again. Results stored under the address, or under the breaker text alone, would hand one
    // vocabulary the token list of the other.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first creation" : "from the cache");
        slot.emplace();
        with_nl.load_into(*slot);
        EXPECT_EQ(penalty_after_pq(*slot, { "\n" }, t), 0.0f);
        slot.reset();
        slot.emplace();
        without_nl.load_into(*slot);
        EXPECT_EQ(penalty_after_pq(*slot, { "\n" }, t), -0.5f);
        slot.reset();
    }
    slot.emplace();
    with_nl.load_into(*slot);
    // The breaker list is part of what tells stored results apart: wx is penalised under the
    // newline alone and goes free once its own text is added.
    EXPECT_EQ(penalty_after_pq(*slot, { "\n" }, with_nl.wx), -0.5f);
    EXPECT_EQ(penalty_after_pq(*slot, { "\n", "wx" }, with_nl.wx), 0.0f) << "another breaker set is processed anew";
    EXPECT_EQ(penalty_after_pq(*slot, { "\n", "wx" }, t), 0.0f);
}

// ---------------------------------------------------------------------------------------------
// logit-bias

TEST(sampler_logit_bias, direct_index_and_search) {
    // Id 9 fits the vocabulary size of 10 but is in none of the candidate arrays, and -2 is no
    // valid index. Both must be passed over without touching memory outside the array.
    const vomba_logit_bias biases[] = { { 1, 2.0f }, { 3, -1.0f }, { 9, 5.0f }, { -2, 7.0f } };
    struct bias_case {
        std::vector<vomba_token> ids; // candidate ids in array order, logits all 0
        std::vector<float>       logits;
        const char *             why;
    };
    // The logits start at 0, so a matched candidate ends at its bias. In the shortened row id 1
    // happens to sit at index 1, while id 3 lies past the end and needs a bounds check before the
    // direct lookup.
    const bias_case cases[] = {
        { { 0, 1, 2, 3 }, { 0, 2, 0, -1 }, "vocabulary order: by index; 9 and -2 are outside" },
        { { 3, 1, 0, 2 }, { -1, 2, 0, 0 }, "sorted order: positions do not match ids, found by search" },
        { { 2, 1 },       { 0, 2 },        "a shortened array" },
        { {},             {},              "empty" },
    };
    sampler_ptr s(vomba_sampler_init_logit_bias(10, 4, biases));
    EXPECT_STREQ(vomba_sampler_name(s.get()), "logit-bias");
    for (const auto & tc : cases) {
        SCOPED_TRACE(tc.why);
        std::vector<vomba_token_data> data;
        for (vomba_token id : tc.ids) {
            data.push_back({ id, 0.0f, 0.0f });
        }
        // The view points into data, so the vector must not grow after this line.
        vomba_token_data_array arr = { data.data(), data.size(), -1, true };
        // Applying through a clone checks that the copy carries the biases with it.
        sampler_ptr copy(vomba_sampler_clone(s.get()));
        vomba_sampler_apply(copy.get(), &arr);
        std::vector<float> got;
        for (const auto & d : data) {
            got.push_back(d.logit);
        }
        EXPECT_EQ(got, tc.logits);
        EXPECT_TRUE(arr.sorted) << "sorted left as it was";
    }
}
