/*
 * Tests the reasoning budget's state machine on its own, then the whole sampler: its chain, the
 * checks at creation, history, grammar, drafts and a short way for greedy picks. The model and its
 * vocabulary are shared, while samplers and contexts are made fresh. A prompt_context decodes a
 * prompt, a sampler picks from its last output row and accepts the token, and next decodes that
 * token to provide the following row; generate runs this loop. A pick must be accepted before the
 * next one, or history and grammar fall behind the text.
 */
#include "common.h"
#include "log.h"

#include "common-test-util.h"
#include "reasoning-budget.h"
#include "sampling.h"

#include "common-fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

// A candidate array over token ids 0..n-1 with equal logits.
struct candidates {
    explicit candidates(int n) {
        for (int i = 0; i < n; ++i) {
            data.push_back({ i, 0.0f, 0.0f });
        }
        // Set after the last push_back, because a growing vector moves its elements and would
        // leave the pointer dangling. The -1 and false mark an array with no selection yet and no
        // known order. A copy of this struct would still point at the first one's data.
        arr = { data.data(), data.size(), -1, false };
    }
    std::vector<int> allowed() const {
        std::vector<int> out;
        // A barred token is one whose logit was set to minus infinity in place. The walk covers
        // the whole vector and not arr, so a change of arr.size alone goes unseen here.
        for (const auto & d : data) {
            if (d.logit != -std::numeric_limits<float>::infinity()) {
                out.push_back(d.id);
            }
        }
        return out;
    }
    std::vector<vomba_token_data> data;
    vomba_token_data_array        arr;
};

// Owns the sampler it is given and frees it at the end of the scope. Copying a guard would free
// the same sampler twice, so pass on s and not the guard.
struct sampler_guard {
    explicit sampler_guard(vomba_sampler * s) : s(s) {}
    ~sampler_guard() { vomba_sampler_free(s); }
    vomba_sampler * s;
};

const vomba_vocab * fixture_vocab() {
    return vomba_model_get_vocab(common_shared_model().model);
}

// Decodes the prompt (BOS and the text) into a fresh context; the last token has an output row.
struct prompt_context {
    // A constructor can't return a result, so a failed decode shows only in ok, which is for the
    // test to check. n_past comes back as the position after the prompt, and next continues from
    // there.
    explicit prompt_context(const std::string & text, uint32_t n_ctx = 256) : ctx(common_test_context(n_ctx, 1)) {
        tokens = common_tokenize(ctx, text, true);
        int32_t n_past = 0;
        ok = common_prompt_batch_decode(ctx, tokens, tokens.size(), n_past, (int32_t) n_ctx, "", false);
        pos = n_past;
    }
    ~prompt_context() { vomba_free(ctx); }
    bool next(vomba_token t) {
        // The batch points at tok and p, which live only until the return, so it has to be decoded
        // within this call. pos moves on even if the decode fails.
        vomba_token tok = t;
        vomba_batch b = vomba_batch_get_one(&tok, 1);
        vomba_pos p = pos++;
        b.pos = &p;
        return vomba_decode(ctx, b) == 0;
    }
    vomba_context *          ctx;
    std::vector<vomba_token> tokens;
    bool                     ok = false;
    int32_t                  pos = 0;
};

// Generates until an end-of-generation token or max tokens; returns the text.
std::string generate(common_sampler * s, prompt_context & pc, int max_tokens) {
    const vomba_vocab * vocab = fixture_vocab();
    std::string out;
    for (int i = 0; i < max_tokens; ++i) {
        // The index -1 asks for the last output row, which belongs to the prompt's last token at
        // first and then to the token next has just decoded. Each later round therefore depends on
        // the decode at the end of the round before.
        const vomba_token t = common_sampler_sample(s, pc.ctx, -1);
        common_sampler_accept(s, t, true);
        if (vomba_vocab_is_eog(vocab, t)) {
            break;
        }
        out += common_token_to_piece(vocab, t, true);
        EXPECT_TRUE(pc.next(t));
    }
    return out;
}

vomba_token byte_token(char c) {
    // Tokenized without BOS, or index 0 would be that token and not the character's.
    return common_tokenize(fixture_vocab(), std::string(1, c), false)[0];
}

} // namespace

TEST(common_reasoning_budget, state_machine) {
    using S = common_reasoning_budget_state;
    struct rb_case {
        std::vector<std::vector<vomba_token>> start;
        int32_t                               budget;
        std::vector<vomba_token>              tokens;
        std::vector<S>                        states; // after each token
        // Read only by its sign: below 0 the test expects no match, otherwise the one end sequence
        // { 11 }.
        int32_t                               end_match;
        const char *                          why;
    };
    // The end and the forced sequence are both { 11 } in these rows. In the first, token 10 starts
    // the count without being charged, 5, 6 and 7 take the budget from 3 to 0, and the state turns
    // to forcing with 7 itself. The 11 then completes the forced sequence. In the third, 3 breaks
    // the partial match of { 1, 2 }, so the count starts only at the later pair.
    const rb_case cases[] = {
        { { { 10 } }, 3, { 10, 5, 6, 7, 11 },
          { REASONING_BUDGET_COUNTING, REASONING_BUDGET_COUNTING, REASONING_BUDGET_COUNTING, REASONING_BUDGET_FORCING,
            REASONING_BUDGET_DONE }, 0, "budget spent, then forced" },
        { { { 10 } }, 3, { 10, 5, 11 },
          { REASONING_BUDGET_COUNTING, REASONING_BUDGET_COUNTING, REASONING_BUDGET_DONE }, 0, "natural end" },
        { { { 1, 2 } }, 5, { 1, 3, 1, 2 },
          { REASONING_BUDGET_IDLE, REASONING_BUDGET_IDLE, REASONING_BUDGET_IDLE, REASONING_BUDGET_COUNTING }, -1,
          "two-token start" },
        { { { 1, 2 }, { 1, 2 }, {} }, 5, { 1, 2 }, { REASONING_BUDGET_IDLE, REASONING_BUDGET_COUNTING }, -1,
          "repeated and empty start sequences are one" },
        { { { 10 } }, 2, { 10, 5, 11, 10 },
          { REASONING_BUDGET_COUNTING, REASONING_BUDGET_COUNTING, REASONING_BUDGET_DONE, REASONING_BUDGET_COUNTING },
          -1, "re-activation clears the end match" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        sampler_guard g(common_reasoning_budget_init(nullptr, c.start, { { 11 } }, { 11 }, c.budget,
                                                     REASONING_BUDGET_IDLE));
        for (size_t i = 0; i < c.tokens.size(); ++i) {
            vomba_sampler_accept(g.s, c.tokens[i]);
            EXPECT_EQ(common_reasoning_budget_get_state(g.s), c.states[i]) << "after token " << i;
            if (c.states[i] == REASONING_BUDGET_FORCING) {
                candidates cand(16);
                vomba_sampler_apply(g.s, &cand.arr);
                EXPECT_EQ(cand.allowed(), std::vector<int>{ 11 }) << "only the forced token is left";
            }
        }
        const auto * m = common_reasoning_budget_get_end_match(g.s);
        if (c.end_match < 0) {
            EXPECT_EQ(m, nullptr);
        } else {
            ASSERT_NE(m, nullptr);
            EXPECT_EQ(*m, std::vector<vomba_token>{ 11 });
        }
    }
    EXPECT_STREQ(vomba_sampler_name(sampler_guard(common_reasoning_budget_init(nullptr, {}, {}, {}, 1,
                                                                               REASONING_BUDGET_IDLE)).s),
                 "reasoning-budget");
}

TEST(common_reasoning_budget, budget_zero_force_clone_and_utf8) {
    {
        sampler_guard g(common_reasoning_budget_init(nullptr, { { 10 } }, { { 11 } }, { 11 }, 0, REASONING_BUDGET_IDLE));
        common_log_set_verbosity_thold(4);
        const std::string log = common_test_captured_log([&] { vomba_sampler_accept(g.s, 10); });
        common_log_set_verbosity_thold(3);
        // With a budget of 0 there is nothing to count: accepting the start token passes straight
        // on to forcing.
        EXPECT_EQ(log, "cmn  common_reaso: activated, budget=0 tokens\ncmn  common_reaso: budget=0, forcing immediately\n");
        EXPECT_EQ(common_reasoning_budget_get_state(g.s), REASONING_BUDGET_FORCING);
    }
    {
        sampler_guard g(common_reasoning_budget_init(nullptr, { { 10 } }, { { 11 } }, { 11 }, 5, REASONING_BUDGET_IDLE));
        EXPECT_FALSE(common_reasoning_budget_force(g.s)) << "idle";
        vomba_sampler_accept(g.s, 10);
        // Cloned while g is still counting. Taken after the forced change, the clone would start
        // in that state, and the test could not tell a separate state from a shared one.
        sampler_guard clone(vomba_sampler_clone(g.s));
        EXPECT_TRUE(common_reasoning_budget_force(g.s));
        EXPECT_EQ(common_reasoning_budget_get_state(g.s), REASONING_BUDGET_FORCING);
        EXPECT_EQ(common_reasoning_budget_get_state(clone.s), REASONING_BUDGET_COUNTING) << "the clone goes on alone";
        vomba_sampler_accept(clone.s, 11);
        EXPECT_EQ(common_reasoning_budget_get_state(clone.s), REASONING_BUDGET_DONE);
        EXPECT_EQ(common_reasoning_budget_get_state(g.s), REASONING_BUDGET_FORCING);
        vomba_sampler_reset(g.s);
        EXPECT_EQ(common_reasoning_budget_get_state(g.s), REASONING_BUDGET_IDLE);
        EXPECT_FALSE(common_reasoning_budget_force(nullptr));
    }
    {
        // byte-level vocabulary: the lead byte of a three-byte character ends inside it
        const vomba_token start = byte_token('<');
        const vomba_token end   = byte_token('>');
        // Index 0 picks the token of the first byte alone. With a budget of 1 it uses the budget
        // up in the middle of a character, so forcing has to wait; the plain letter accepted next
        // ends that wait.
        const vomba_token lead  = common_tokenize(fixture_vocab(), "\xE2\x82\xAC", false)[0];
        const vomba_token a     = byte_token('a');
        sampler_guard g(common_reasoning_budget_init(fixture_vocab(), { { start } }, { { end } }, { end }, 1,
                                                     REASONING_BUDGET_IDLE));
        vomba_sampler_accept(g.s, start);
        vomba_sampler_accept(g.s, lead);
        EXPECT_EQ(common_reasoning_budget_get_state(g.s), REASONING_BUDGET_WAITING_UTF8);
        vomba_sampler_accept(g.s, a);
        EXPECT_EQ(common_reasoning_budget_get_state(g.s), REASONING_BUDGET_FORCING);
    }
}

TEST(common_sampler, chains) {
    const vomba_model * model = common_shared_model().model;
    struct chain_case {
        std::function<void(common_params_sampling &)> set;
        const char *                                  want;
        const char *                                  why;
    };
    // Setting mirostat replaces the configured list, adaptive-p takes the place of dist at the
    // end, and an empty list still leaves the bias and dist. The expected strings keep the blank
    // that printing leaves after the last name.
    const chain_case cases[] = {
        { [](common_params_sampling &) {},
          "logits -> penalties -> dry -> top-n-sigma -> top-k -> typical -> top-p -> min-p -> xtc -> temp-ext -> dist ",
          "defaults" },
        { [](common_params_sampling & p) { p.mirostat = 2; }, "logits -> temp -> mirostat-v2 ", "mirostat 2" },
        { [](common_params_sampling & p) {
              p.samplers = { COMMON_SAMPLER_TYPE_TOP_K, COMMON_SAMPLER_TYPE_ADAPTIVE_P, COMMON_SAMPLER_TYPE_TEMPERATURE };
          }, "logits -> top-k -> temp-ext -> adaptive-p ", "adaptive-p ends the chain" },
        { [](common_params_sampling & p) {
              p.samplers = {};
              p.logit_bias = { { 5, 1.0f } };
          }, "logits -> logit-bias -> dist ", "bias first" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        common_params_sampling p;
        c.set(p);
        common_sampler_ptr s(common_sampler_init(model, p, 256));
        std::string got = common_sampler_print(s.get());
        // names of no-op samplers carry a "?" prefix; the chain's order is what counts
        common_string_replace_all(got, "?", "");
        EXPECT_EQ(got, c.want);
    }
}

TEST(common_sampler, creation) {
    const vomba_model * model = common_shared_model().model;
    struct bad_case { std::function<void(common_params_sampling &)> set; const char * message; const char * why; };
    // The repeat penalty must stay finite as a divisor too: 1e-40f is above 0, but its reciprocal
    // of 1e40 is beyond the float maximum of about 3.4e38.
    const bad_case cases[] = {
        { [](common_params_sampling & p) { p.repeat_penalty = 0.0f; }, "penalty_repeat must be finite and greater than 0", "zero" },
        { [](common_params_sampling & p) { p.repeat_penalty = -1.0f; }, "penalty_repeat must be finite and greater than 0", "negative" },
        { [](common_params_sampling & p) { p.repeat_penalty = NAN; }, "penalty_repeat must be finite and greater than 0", "NaN" },
        { [](common_params_sampling & p) { p.repeat_penalty = INFINITY; }, "penalty_repeat must be finite and greater than 0", "infinity" },
        { [](common_params_sampling & p) { p.repeat_penalty = 1e-40f; }, "penalty_repeat must be finite and greater than 0", "reciprocal overflows" },
        { [](common_params_sampling & p) { p.frequency_penalty = INFINITY; }, "penalty_freq must be finite", "frequency" },
        { [](common_params_sampling & p) { p.presence_penalty = NAN; }, "penalty_present must be finite", "presence" },
        { [](common_params_sampling & p) { p.grammar = "%llguidance {}"; }, "llguidance grammars are not enabled", "llguidance" },
        { [](common_params_sampling & p) {
              p.grammar = "root ::= \"a\"";
              p.grammar_lazy = true;
              p.grammar_triggers = { { 7, "x", -1 } };
          }, "unknown grammar trigger type: 7", "trigger type out of range" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        common_params_sampling p;
        // A successful start would replace this -1 with a real length, so finding it unchanged
        // after the failure shows that the checks come first.
        p.repeat_last_n = -1;
        c.set(p);
        try {
            common_sampler_ptr s(common_sampler_init(model, p, 4096));
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument & e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        EXPECT_EQ(p.repeat_last_n, -1) << "nothing changed before the checks";
    }
    {
        common_params_sampling p;
        p.grammar = "root ::= (";
        // A grammar that can't be parsed throws std::runtime_error, not the std::invalid_argument
        // of the rows above, and a handler for one doesn't catch the other. The capture keeps
        // whatever is logged on the way out of the test's output.
        common_test_captured_log([&] { EXPECT_THROW(common_sampler_init(model, p, 256), std::runtime_error); });
    }
    {
        common_params_sampling p;
        p.repeat_last_n = -1;
        common_sampler_ptr s(common_sampler_init(model, p, 4096));
        // The resolved length is written back into p: -1 becomes the context size passed in, 4096,
        // or the model's training length when that size is 0. This is why -1 has to be set again
        // before the second call.
        EXPECT_EQ(p.repeat_last_n, 4096);
        p.repeat_last_n = -1;
        common_sampler_ptr s0(common_sampler_init(model, p, 0));
        EXPECT_EQ(p.repeat_last_n, vomba_model_n_ctx_train(model));
    }
    {
        common_params_sampling p;
        p.grammar          = "root ::= \"a\"";
        p.backend_sampling = true;
        const std::string log = common_test_captured_log([&] { common_sampler_ptr s(common_sampler_init(model, p, 256)); });
        EXPECT_FALSE(p.backend_sampling);
        EXPECT_NE(log.find("backend sampling is not compatible with grammar, disabling"), std::string::npos);
    }
    {
        // triggers with no grammar build no grammar sampler: every token stays possible
        common_params_sampling p;
        p.grammar_lazy     = true;
        p.grammar_triggers = { { COMMON_GRAMMAR_TRIGGER_TYPE_WORD, "x", -1 } };
        p.samplers         = {};
        common_sampler_ptr s(common_sampler_init(model, p, 256));
        prompt_context pc("hi");
        common_sampler_sample(s.get(), pc.ctx, -1, true);
        EXPECT_EQ(common_sampler_get_candidates(s.get(), false)->size,
                  (size_t) vomba_vocab_n_tokens(fixture_vocab()));
    }
}

TEST(common_sampler, trigger_patterns) {
    struct pat_case { common_grammar_trigger t; std::string want; };
    // A full pattern gets only the anchors it lacks: "^abc" gains the "$" but no second "^", and
    // an empty one becomes "^$". A word is matched literally, so its dot is escaped, while a plain
    // pattern passes through unchanged.
    const pat_case cases[] = {
        { { COMMON_GRAMMAR_TRIGGER_TYPE_PATTERN_FULL, "abc", -1 }, "^abc$" },
        { { COMMON_GRAMMAR_TRIGGER_TYPE_PATTERN_FULL, "^abc", -1 }, "^abc$" },
        { { COMMON_GRAMMAR_TRIGGER_TYPE_PATTERN_FULL, "abc$", -1 }, "^abc$" },
        { { COMMON_GRAMMAR_TRIGGER_TYPE_PATTERN_FULL, "", -1 }, "^$" },
        { { COMMON_GRAMMAR_TRIGGER_TYPE_WORD, "a.b", -1 }, "a\\.b" },
        { { COMMON_GRAMMAR_TRIGGER_TYPE_PATTERN, "a.b", -1 }, "a.b" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.t.value);
        std::vector<std::string> patterns;
        std::vector<vomba_token> tokens;
        common_sampler_trigger_patterns({ c.t }, patterns, tokens);
        EXPECT_EQ(patterns, std::vector<std::string>{ c.want });
        EXPECT_TRUE(tokens.empty());
    }
    std::vector<std::string> patterns;
    std::vector<vomba_token> tokens;
    common_sampler_trigger_patterns({ { COMMON_GRAMMAR_TRIGGER_TYPE_TOKEN, "", 42 } }, patterns, tokens);
    EXPECT_TRUE(patterns.empty());
    EXPECT_EQ(tokens, std::vector<vomba_token>{ 42 });
}

TEST(common_sampler, history) {
    const vomba_model * model = common_shared_model().model;
    common_params_sampling p;
    p.history_length = 16;
    common_sampler_ptr s(common_sampler_init(model, p, 256));
    EXPECT_THROW(common_sampler_last(s.get()), std::runtime_error);
    std::string want;
    for (int i = 1; i <= 40; ++i) {
        const vomba_token t = byte_token((char) ('A' + (i % 26)));
        common_sampler_accept(s.get(), t, false);
        // Forty tokens into 32 slots push out the first 8, so the text starts at i = 9, the letter
        // J, and ends at i = 40, where 40 % 26 = 14 gives O. The request for 100 below is cut to
        // what is held.
        if (i >= 9) {
            want += (char) ('A' + (i % 26));
        }
    }
    vomba_context * ctx = common_test_context();
    EXPECT_EQ(common_sampler_prev_str(s.get(), ctx, 100), want) << "a 32-slot history holds tokens 9 to 40";
    EXPECT_EQ(common_sampler_last(s.get()), byte_token((char) ('A' + 40 % 26)));
    common_sampler_reset(s.get());
    EXPECT_EQ(common_sampler_prev_str(s.get(), ctx, 100), "");
    vomba_free(ctx);
}

TEST(common_sampler, grammar_generation_is_constrained_and_seeded) {
    const vomba_model * model = common_shared_model().model;
    std::string first;
    for (int run = 0; run < 2; ++run) {
        common_params_sampling p;
        p.seed    = 42;
        p.grammar = "root ::= \"yes\" | \"no\"";
        common_sampler_ptr s(common_sampler_init(model, p, 256));
        prompt_context pc("Answer: ");
        ASSERT_TRUE(pc.ok);
        // Eight tokens leave room for either word and the end token. A text that is cut short or
        // runs on past the grammar would match neither word.
        const std::string out = generate(s.get(), pc, 8);
        EXPECT_TRUE(out == "yes" || out == "no") << out;
        if (run == 0) {
            first = out;
        } else {
            EXPECT_EQ(out, first) << "the same seed gives the same tokens";
        }
    }
    // the same seed twice without a grammar: the same tokens too
    std::string free_first;
    for (int run = 0; run < 2; ++run) {
        common_params_sampling p;
        p.seed = 42;
        common_sampler_ptr s(common_sampler_init(model, p, 256));
        prompt_context pc("Once upon");
        const std::string out = generate(s.get(), pc, 12);
        if (run == 0) {
            free_first = out;
        } else {
            EXPECT_EQ(out, free_first);
        }
    }
}

TEST(common_sampler, drafts) {
    const vomba_model * model = common_shared_model().model;
    common_params_sampling p;
    p.seed = 42;
    common_sampler_ptr s(common_sampler_init(model, p, 256));
    prompt_context pc("abc");
    // The row is addressed by the token's index in the batch, here the last token of the prompt.
    // The list of rows holds one entry more than the draft, so an empty draft comes with one
    // index.
    const int last = (int) pc.tokens.size() - 1;
    const std::vector<vomba_token> one = common_sampler_sample_and_accept_n(s.get(), pc.ctx, std::vector<int>{ last }, std::vector<vomba_token>{});
    EXPECT_EQ(one.size(), 1u) << "an empty draft accepts one token";

    // two output rows (the batch's last two tokens): the draft's first token is checked at the first
    vomba_context * ctx = common_test_context();
    std::vector<vomba_token> toks = common_tokenize(ctx, "xy", true);
    vomba_batch b = vomba_batch_init(8, 0, 1);
    for (size_t i = 0; i < toks.size(); ++i) {
        // Only the last two tokens get an output row; of three tokens those are i = 1 and i = 2,
        // as 1 + 2 >= 3. Sampling at r0 and r1 below needs both rows.
        common_batch_add(b, toks[i], (vomba_pos) i, { 0 }, i + 2 >= toks.size());
    }
    ASSERT_EQ(vomba_decode(ctx, b), 0);
    common_sampler_ptr s2(common_sampler_init(model, p, 256));
    // The probe is cloned before s2 draws, so both start from the same state and the probe
    // foretells what s2 will pick at r0. Sampling with s2 itself would advance it.
    common_sampler_ptr probe(common_sampler_clone(s2.get()));
    const int r0 = (int) toks.size() - 2;
    const int r1 = (int) toks.size() - 1;
    const vomba_token would = common_sampler_sample(probe.get(), ctx, r0);
    // The character codes serve as plain token ids here. Their meaning doesn't matter, as long as
    // the draft differs from the token the probe gave.
    const vomba_token wrong = would == 'q' ? 'r' : 'q';
    // Since the draft token fails at r0, the row r1, which would follow a right one, adds nothing.
    // The token returned is the sampled one and not the draft's.
    const std::vector<vomba_token> got = common_sampler_sample_and_accept_n(s2.get(), ctx, std::vector<int>{ r0, r1 }, std::vector<vomba_token>{ wrong });
    EXPECT_EQ(got, std::vector<vomba_token>{ would }) << "a wrong first draft token returns one token";
    vomba_batch_free(b);
    vomba_free(ctx);
}

TEST(common_sampler, grammar_dead_end_fails_the_task_not_the_process) {
    const vomba_model * model = common_shared_model().model;
    prompt_context pc("Q: ");
    {
        common_params_sampling p;
        p.grammar    = "root ::= \"a\"";
        // The grammar permits only "a" and the bias rules it out, so no candidate is left.
        // Sampling has to report this both with and without the last argument.
        p.logit_bias = { { byte_token('a'), -INFINITY } };
        common_sampler_ptr s(common_sampler_init(model, p, 256));
        EXPECT_THROW(common_sampler_sample(s.get(), pc.ctx, -1), std::runtime_error);
        EXPECT_THROW(common_sampler_sample(s.get(), pc.ctx, -1, true), std::runtime_error);
    }
    common_params_sampling p;
    p.seed = 42;
    common_sampler_ptr next(common_sampler_init(model, p, 256));
    const vomba_token t = common_sampler_sample(next.get(), pc.ctx, -1);
    EXPECT_GE(t, 0) << "the next task samples normally";
}

TEST(common_sampler, lazy_grammar_sees_the_closing_tag_of_reasoning) {
    const vomba_model * model = common_shared_model().model;
    const vomba_token   lt    = byte_token('<');
    const vomba_token   gt    = byte_token('>');
    common_params_sampling p;
    p.seed                   = 42;
    // The grammar includes the trigger itself, so it must be fed ">" before it can ask for "y".
    p.grammar                = "root ::= \">\" \"y\"";
    p.grammar_lazy           = true;
    p.grammar_triggers       = { { COMMON_GRAMMAR_TRIGGER_TYPE_WORD, ">", -1 } };
    p.reasoning_budget_start = { lt };
    p.reasoning_budget_end   = { { gt } };
    p.reasoning_budget_forced = { gt };
    // Without the bias "y" could win by chance. At -20 a free chain would hardly choose it, so "y"
    // as the result points to the awakened grammar.
    p.logit_bias             = { { byte_token('y'), -20.0f } };
    common_sampler_ptr s(common_sampler_init(model, p, 256));
    prompt_context pc("r");
    common_sampler_accept(s.get(), lt, true);
    common_sampler_accept(s.get(), byte_token('a'), true);
    common_sampler_accept(s.get(), gt, true); // ends reasoning; the grammar is handed ">" and wakes
    EXPECT_EQ(common_sampler_sample(s.get(), pc.ctx, -1), byte_token('y'));
}

TEST(common_sampler, candidates_sorted_keep_the_selection) {
    const vomba_model * model = common_shared_model().model;
    common_params_sampling p;
    p.seed = 42;
    common_sampler_ptr s(common_sampler_init(model, p, 256));
    prompt_context pc("xyz");
    const vomba_token t = common_sampler_sample(s.get(), pc.ctx, -1);
    // Asking for sorted candidates may reorder them, so selected must move along with its token or
    // it would point at another one.
    vomba_token_data_array * c = common_sampler_get_candidates(s.get(), true);
    ASSERT_GE(c->selected, 0);
    EXPECT_EQ(c->data[c->selected].id, t);
    EXPECT_TRUE(c->sorted);
    for (size_t i = 1; i < c->size; ++i) {
        EXPECT_GE(c->data[i - 1].p, c->data[i].p);
    }
    common_sampler_ptr clone(common_sampler_clone(s.get()));
    EXPECT_EQ(common_sampler_get_seed(clone.get()), 42u);
    EXPECT_EQ(common_sampler_print(clone.get()), common_sampler_print(s.get()));
    EXPECT_NE(common_params_sampling().print().find("\ttop_k = 40, top_p = 0.950"), std::string::npos);
}

// At temperature 0 a chain that can only keep the highest logit picks it in one pass over the row; a
// request that asks for candidate probabilities runs the whole chain. Both give the same tokens, and a
// chain that may pick another token runs whole.
TEST(common_sampler, greedy_picks_match_the_whole_chain) {
    const vomba_model * model = common_shared_model().model;
    struct greedy_case {
        std::function<void(common_params_sampling &)> set;
        bool                                          short_way;
        const char *                                  why;
    };
    const greedy_case cases[] = {
        { [](common_params_sampling &) {}, true, "the default chain: top-k's sort over the vocabulary is skipped" },
        { [](common_params_sampling & p) {
              p.repeat_penalty    = 1.5f;
              p.frequency_penalty = 0.5f;
              p.presence_penalty  = 0.5f;
          }, true, "penalties change the logits before the pick" },
        { [](common_params_sampling & p) {
              p.logit_bias = { { byte_token('e'), 3.0f }, { byte_token(' '), -std::numeric_limits<float>::infinity() } };
          }, true, "biases come first" },
        { [](common_params_sampling & p) {
              // The character code decides the sign: 'a' is 97 and gets 1.5, 'b' is 98 and gets
              // -2. For 'o', 111, the two entries add up to 1.5 + 4 = 5.5, so keeping only one of
              // them could change the pick.
              for (char ch = 'a'; ch <= 'z'; ++ch) {
                  p.logit_bias.push_back({ byte_token(ch), ch % 2 == 0 ? -2.0f : 1.5f });
              }
              p.logit_bias.push_back({ byte_token('o'), 4.0f }); // a second bias on one token adds to the first
              p.logit_bias.push_back({ -1, 5.0f });
              p.logit_bias.push_back({ 1 << 30, 5.0f });
          }, true, "biases on many tokens, one token twice, ids outside the vocabulary that change nothing" },
        { [](common_params_sampling & p) {
              const float inf = std::numeric_limits<float>::infinity();
              p.logit_bias    = { { byte_token('x'), inf }, { byte_token('y'), inf } };
          }, false, "a tie for the highest logit is the chain's to settle" },
        { [](common_params_sampling & p) { p.dry_multiplier = 0.8f; }, true, "DRY changes the logits" },
        { [](common_params_sampling & p) { p.grammar = "root ::= [a-d]+"; }, true,
          "the grammar checks the picked token; a refused one takes the second pass" },
        { [](common_params_sampling & p) {
              // The order is the point: a presence penalty of 5 can push a kept token below one
              // that top-k has dropped, and a single pass over the full row would then pick the
              // dropped one.
              p.samplers         = { COMMON_SAMPLER_TYPE_TOP_K, COMMON_SAMPLER_TYPE_PENALTIES, COMMON_SAMPLER_TYPE_TEMPERATURE };
              p.top_k            = 3;
              p.presence_penalty = 5.0f;
          }, false, "penalties after top-k judge only the tokens top-k kept" },
        { [](common_params_sampling & p) { p.typical_p = 0.3f; }, false, "typical sampling may drop the most likely token" },
        { [](common_params_sampling & p) {
              p.xtc_probability = 1.0f;
              p.xtc_threshold   = 0.0f;
          }, false, "XTC drops the most likely tokens" },
        { [](common_params_sampling & p) { p.dynatemp_range = 0.5f; }, false, "a dynamic temperature above 0 samples" },
        { [](common_params_sampling & p) { p.samplers = {}; }, false, "without a temperature member dist samples" },
        { [](common_params_sampling & p) { p.mirostat = 2; }, false, "mirostat samples" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        common_params_sampling p;
        p.seed        = 42;
        p.temperature = 0.0f;
        c.set(p);
        // Copied after the row's settings and before init, which may write into the settings it is
        // given. The two then differ only in n_probs, whose value of 1 makes ref run the whole
        // chain.
        common_params_sampling p_ref = p;
        p_ref.n_probs                = 1;
        common_sampler_ptr s(common_sampler_init(model, p, 256));
        common_sampler_ptr ref(common_sampler_init(model, p_ref, 256));
        prompt_context     pc("Once upon a time");
        ASSERT_TRUE(pc.ok);
        // a chain that finds no token throws: the same for both
        const auto pick = [&pc](common_sampler * g) -> vomba_token {
            try {
                return common_sampler_sample(g, pc.ctx, -1);
            } catch (const std::runtime_error &) {
                return VOMBA_TOKEN_NULL;
            }
        };
        for (int i = 0; i < 24; ++i) {
            SCOPED_TRACE(testing::Message() << "token " << i);
            // The clones are taken and used before the originals draw, so they start from the same
            // state, and their picks leave s and ref untouched.
            if (i == 0) {
                common_sampler_ptr clone(common_sampler_clone(s.get()));
                common_sampler_ptr clone_ref(common_sampler_clone(ref.get()));
                EXPECT_EQ(pick(clone.get()), pick(clone_ref.get())) << "a clone keeps the way of its original";
            }
            const vomba_token t = pick(s.get());
            const vomba_token r = pick(ref.get());
            // Has to stop at the first difference: past it the two histories would diverge, and
            // later tokens would say nothing about the pick. As a fatal check it also ends the
            // remaining rows.
            ASSERT_EQ(t, r);
            if (t == VOMBA_TOKEN_NULL) {
                break;
            }
            if (c.short_way) {
                // the picked token is left alone, as the whole chain leaves it first among tokens of probability 0
                const vomba_token_data_array * cur = common_sampler_get_candidates(s.get(), true);
                ASSERT_EQ(cur->size, 1u);
                EXPECT_EQ(cur->data[0].id, t);
                EXPECT_EQ(cur->data[0].p, 1.0f);
                EXPECT_EQ(cur->selected, 0);
            }
            common_sampler_accept(s.get(), t, true);
            common_sampler_accept(ref.get(), r, true);
            if (vomba_vocab_is_eog(fixture_vocab(), t) || common_sampler_grammar_failed(s.get())) {
                break;
            }
            ASSERT_TRUE(pc.next(t));
        }
    }
}
