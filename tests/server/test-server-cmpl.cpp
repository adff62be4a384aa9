// Completion pieces without a server: stop strings and limits on a slot, the request schema, the
// parameter and token-record bodies.

#include "server-common.h"
#include "server-context.h"
#include "server-schema.h"
#include "server-task.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

// Builds a slot by hand with just a task, a state and a context size. n_predict -1 serves the
// cases that have no token limit, and 1000 positions lie far above what they feed, so capacity
// does not end them; context_capacity lowers n_ctx itself.
server_slot slot_with_stops(std::vector<std::string> stops, int32_t n_predict = -1) {
    server_slot slot;
    slot.task                      = std::make_unique<server_task>(SERVER_TASK_TYPE_COMPLETION);
    slot.task->params.stop_strings = std::move(stops);
    slot.task->params.n_predict    = n_predict;
    slot.state                     = SLOT_STATE_GENERATING;
    slot.n_ctx                     = 1000;
    return slot;
}

// Feeds pieces as tokens 1, 2, ...; returns what would be sent, joined.
std::string feed(server_slot & slot, const std::vector<std::string> & pieces, bool last_is_eog = false,
                 bool ctx_shift = false) {
    std::string sent;
    for (size_t i = 0; i < pieces.size(); ++i) {
        completion_token_output t;
        t.tok          = (vomba_token) (i + 1);
        t.text_to_send = pieces[i];
        // Counted before the call, so the limit sees the token being handled: with n_predict 3 the
        // third piece arrives at n_decoded 3 and ends the run, and "d" is never fed.
        slot.n_decoded++;
        // The call rewrites t.text_to_send, which is why it is read only afterwards: "xab" with
        // stop "abc" comes back as "x" while "ab" is held. Only the final piece can carry the
        // end-of-generation flag.
        const bool more = slot.process_text(t, last_is_eog && i + 1 == pieces.size(), -1, ctx_shift);
        // a record whose text ends inside a UTF-8 sequence is not sent
        if (validate_utf8(slot.generated_text) == slot.generated_text.size()) {
            // "\xE2\x82" alone fails the check above and adds nothing. The record of "\xAC" must
            // then carry all three bytes, or the joined text would lose the first two.
            sent += t.text_to_send;
        }
        // Tested after the text is added, because the token that reaches a limit is still sent.
        if (!more) break;
    }
    return sent;
}

} // namespace

TEST(server_stops, stop_strings_and_limits) {
    struct stop_case {
        std::vector<std::string> stops;
        int32_t                  n_predict;
        std::vector<std::string> pieces;
        bool                     eog;
        // What feed() joined, which can be shorter than the pieces: held or cut text is missing
        // from it.
        const char *             sent;
        stop_type                stop;
        // Empty unless a stop string ended the run.
        const char *             word;
        const char *             why;
    };
    // With stops "b" and "ab", the text "zab" matches "b" at offset 2 and "ab" at offset 1. The
    // cut is at 1, leaving "z", although "b" is listed first. List order decides only between
    // matches at the same offset, as for "ab" and "a".
    const stop_case cases[] = {
        { { "abc" }, -1, { "xab", "c" }, false, "x", STOP_TYPE_WORD, "abc", "held back across tokens, cut before the stop" },
        { { "abc" }, -1, { "xab", "d" }, false, "xabd", STOP_TYPE_NONE, "", "a prefix that does not complete is released" },
        { { "b", "ab" }, -1, { "zab" }, false, "z", STOP_TYPE_WORD, "ab", "the earliest match wins" },
        { { "ab", "a" }, -1, { "zab" }, false, "z", STOP_TYPE_WORD, "ab", "at one position the first listed wins" },
        { {}, 3, { "a", "b", "c", "d" }, false, "abc", STOP_TYPE_LIMIT, "", "n_predict 3 stops after three" },
        { {}, 2, { "a", "b" }, true, "ab", STOP_TYPE_EOS, "", "end of generation wins over the limit" },
        { { "ab" }, -1, { "a" }, true, "a", STOP_TYPE_EOS, "", "an end token is never held back" },
        { {}, -1, { "\xE2\x82", "\xAC" }, false, "\xE2\x82\xAC", STOP_TYPE_NONE, "", "a split UTF-8 sequence goes out whole" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        server_slot slot = slot_with_stops(c.stops, c.n_predict);
        EXPECT_EQ(feed(slot, c.pieces, c.eog), c.sent);
        EXPECT_EQ(slot.stop, c.stop);
        EXPECT_EQ(slot.stopping_word, c.word);
    }
}

TEST(server_stops, indentation_limit) {
    server_slot slot = slot_with_stops({});
    // The second line begins with two spaces, fewer than 4, so generation ends as a limit. The
    // text is cut at that line's first other character: the two spaces stay, and "b" and "ar" do
    // not appear.
    slot.task->params.n_indent = 4;
    feed(slot, { "foo\n", "  b", "ar" });
    EXPECT_EQ(slot.stop, STOP_TYPE_LIMIT);
    EXPECT_EQ(slot.generated_text, "foo\n  ");
}

TEST(server_stops, context_capacity) {
    struct cap_case {
        bool        ctx_shift;
        int32_t     n_tokens; // in the slot's sequence when the token arrives, of n_ctx 8
        bool        eog;
        stop_type   stop;
        // Independent of the stop type: in the last case the context is full and the stop is still
        // reported as end of generation.
        bool        truncated;
        const char * why;
    };
    // The arriving token is counted on top of n_tokens: 6 + 1 = 7 of 8 leaves one position, 7 + 1
    // = 8 leaves none.
    const cap_case cases[] = {
        { false, 6, false, STOP_TYPE_NONE, false, "one position left after the new token" },
        { false, 7, false, STOP_TYPE_LIMIT, true, "the new token takes the last position" },
        { true, 7, false, STOP_TYPE_NONE, false, "a shifting context goes on" },
        { false, 7, true, STOP_TYPE_EOS, true, "an end token still reports eos" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        server_slot slot = slot_with_stops({});
        slot.n_ctx       = 8;
        // Filled before feed(), which does not add its tokens to the prompt. Only the number of
        // entries matters here, so they all have the same value.
        for (int32_t i = 0; i < c.n_tokens; ++i) {
            slot.prompt.tokens.push_back(1);
        }
        feed(slot, { "a" }, c.eog, c.ctx_shift);
        EXPECT_EQ(slot.stop, c.stop);
        EXPECT_EQ(slot.truncated, c.truncated);
    }
}

TEST(server_context_shift, plan) {
    struct shift_case {
        // An n_keep of -1 means the whole prompt and an n_discard of 0 means half of what is left.
        int32_t      n_keep, n_discard, n_prompt;
        bool         bos;
        int32_t      n_ctx, n_tokens;
        // want_left is n_tokens less want_keep, and want_discard stays below want_left in each
        // row, so a shift never empties the part after the kept tokens.
        int32_t      want_keep, want_left, want_discard;
        const char * why;
    };
    // First row: keep 0 plus the start token is 1, left is 99 - 1 = 98, and half of that is 49.
    // Third row: keep 200 is capped to 128 - 4 = 124, left is 127 - 124 = 3, and half rounds down
    // to 1. Fourth row: a discard of 500 is capped to 95 - 1 = 94.
    const shift_case cases[] = {
        { 0, 0, 10, true, 100, 99, 1, 98, 49, "the start token is kept, half of the rest goes" },
        { 0, 0, 10, false, 100, 99, 0, 99, 49, "without a start token nothing is kept" },
        { -1, 0, 200, false, 128, 127, 124, 3, 1, "keeping the whole prompt stops 4 short of the end" },
        { 4, 500, 10, false, 100, 99, 4, 95, 94, "a discard past the rest leaves one token" },
        { 4, -3, 10, false, 100, 99, 4, 95, 0, "a negative discard drops nothing" },
        { 4, 10, 10, true, 100, 99, 5, 94, 10, "an asked-for discard is taken as it is" },
        { 120, 0, 10, false, 100, 99, 96, 3, 1, "a keep past the context is capped" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        const server_context_shift r =
            server_context_shift_plan(c.n_keep, c.n_discard, c.n_prompt, c.bos, c.n_ctx, c.n_tokens);
        EXPECT_EQ(r.n_keep, c.want_keep);
        EXPECT_EQ(r.n_left, c.want_left);
        EXPECT_EQ(r.n_discard, c.want_discard);
    }
}

TEST(server_decode, results_retry_or_fail) {
    struct decode_case {
        int32_t      ret, n_batch;
        bool         room;       // an idle slot's sequence can be freed
        const char * error;      // null: the view is tried again
        int32_t      want_batch; // the n_batch of the retry
        const char * why;
    };
    // Codes above zero can be retried and codes below zero cannot. The size is looked at before
    // the idle slots: a view of one entry fails even when room could be freed. Otherwise freeing
    // room keeps the view as it is, and only without it is n_batch halved, 3 becoming 1.
    const decode_case cases[] = {
        { 1, 64, false, nullptr, 32, "no room: half the view" },
        { 1, 64, true, nullptr, 64, "no room: an idle slot is purged first, same view" },
        { 1, 2, false, nullptr, 1, "two entries go down to one" },
        { 1, 1, true, "Context size has been exceeded.", 1, "one entry cannot shrink, purging or not" },
        { 2, 64, false, nullptr, 32, "a stopped computation is retried like no room" },
        { 2, 64, true, nullptr, 64, "and purges an idle slot first like no room" },
        { 7, 3, false, nullptr, 1, "any other positive result too, halved downwards" },
        { 2, 1, false, "Compute error.", 1, "a stopped view of one entry fails" },
        { -1, 64, true, "Invalid input batch.", 64, "an invalid batch fails at once" },
        { -2, 64, true, "Compute error.", 64, "an allocation failure fails at once" },
        { -3, 64, true, "Compute error.", 64, "a compute failure fails at once" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        int32_t      n_batch = c.n_batch;
        // n_batch goes in as the size of the failed view and comes out as the size to try next.
        // The callback answers whether a sequence was freed, here fixed by the row.
        const char * err     = server_decode_retry(c.ret, n_batch, [&] { return c.room; });
        // EXPECT_STREQ accepts null pointers and treats two of them as equal, so the retry rows
        // need no separate branch.
        EXPECT_STREQ(err, c.error);
        EXPECT_EQ(n_batch, c.want_batch);
    }
}

TEST(server_cache_reuse, needs_a_shifting_memory_and_a_prompt_without_media) {
    struct row {
        bool         can_shift, has_mtmd, reuse;
        const char * why;
    };
    const row rows[] = {
        { true, false, true, "text prompt in a memory that shifts" },
        { true, true, false, "media positions cannot be shifted as tokens" },
        { false, false, false, "the memory cannot shift" },
        { false, true, false, "neither" },
    };
    for (const row & r : rows) {
        // The tokens are the same in each row and include no media, so the answer follows the flag
        // the prompt was built with and not its contents.
        const server_tokens prompt({ 1, 2, 3 }, r.has_mtmd);
        EXPECT_EQ(server_can_reuse_chunks(r.can_shift, prompt), r.reuse) << r.why;
    }
}

TEST(server_checkpoints, room_for_one_more) {
    // A short form of the real checkpoint with the two values the thinning depends on: its
    // position and the task that made it.
    struct ckpt { int64_t n_tokens; int32_t id_task; };
    struct room_case {
        std::vector<ckpt>    list;
        int32_t              id_task, n_max, min_step;
        std::vector<int64_t> want; // n_tokens of what is kept, oldest first
        const char *         why;
    };
    // Spacing 50 over 100, 130, 160, 190: 130 is not past 150 and goes, 160 is and stays, 190 is
    // not past 210 and goes. In the last case thinning removes 110, which leaves three entries;
    // with a limit of 3 one more would not fit, so 100 goes too.
    const room_case cases[] = {
        { {}, 1, 3, 0, {}, "an empty list stays empty" },
        { { { 100, 1 }, { 200, 1 } }, 2, 3, 50, { 100, 200 }, "far enough apart: all kept" },
        { { { 100, 1 }, { 120, 1 }, { 200, 1 } }, 2, 8, 50, { 100, 200 },
          "one of another task within the spacing of the last kept goes" },
        { { { 100, 1 }, { 150, 1 }, { 200, 1 } }, 2, 8, 50, { 100, 200 },
          "exactly the spacing apart is too close" },
        { { { 100, 2 }, { 110, 2 }, { 120, 2 } }, 2, 8, 50, { 100, 110, 120 },
          "the current task's own checkpoints are kept however close" },
        { { { 100, 1 }, { 130, 1 }, { 160, 1 }, { 190, 1 } }, 2, 8, 50, { 100, 160 },
          "spacing counts from the last one kept, not the last one seen" },
        { { { 500, 1 }, { 100, 1 } }, 2, 8, 0, { 500 },
          "an older position after a newer one is never more than the spacing past it" },
        { { { 100, 2 }, { 200, 2 }, { 300, 2 } }, 2, 2, 0, { 300 }, "the oldest go until one more fits" },
        { { { 100, 2 }, { 200, 2 } }, 2, 1, 0, {}, "a limit of one leaves room for the new one only" },
        { { { 100, 1 }, { 110, 1 }, { 300, 1 }, { 400, 1 } }, 2, 3, 50, { 300, 400 },
          "thinning first, then the bound" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        std::list<common_prompt_checkpoint> list;
        for (const ckpt & k : c.list) {
            common_prompt_checkpoint cp;
            // A checkpoint of 100 tokens covers positions 0 to 99, hence the minus one.
            cp.update_pos(k.n_tokens, 0, (int32_t) k.n_tokens - 1);
            cp.id_task = k.id_task;
            list.push_back(cp);
        }
        // Changes the list in place and leaves at most n_max - 1 entries, so that the caller can
        // append the new checkpoint without passing the limit.
        server_checkpoints_make_room(list, c.id_task, c.n_max, c.min_step);
        std::vector<int64_t> got;
        for (const auto & cp : list) got.push_back(cp.n_tokens);
        EXPECT_EQ(got, c.want);
    }
}

namespace {

struct schema_env {
    common_params params;
    // This count is the upper bound of "n" in the messages below: 3 is refused with "1 <= value <=
    // 2".
    schema_env() { params.n_parallel = 2; }
};

} // namespace

TEST(server_schema, fields_and_messages) {
    struct schema_case {
        const char * body;
        const char * error; // empty: accepted
        const char * why;
    };
    // A message names the key the request used, so max_tokens appears and not n_predict. Some
    // fields refuse a value outside their range, while others, such as temperature in the last
    // row, take it and clamp it.
    const schema_case cases[] = {
        { R"({"n_indent": -3})", "Field 'n_indent': Value must be between 0 <= value <= 2147483647, but got -3", "strict range" },
        { R"({"n": 3})", "Field 'n': Value must be between 1 <= value <= 2, but got 3", "the alias names the error" },
        { R"({"max_tokens": -2})", "Field 'max_tokens': Value must be between -1 <= value <= 2147483647, but got -2", "alias of n_predict" },
        { R"({"adaptive_decay": 1})", "Field 'adaptive_decay': Value must be between 0.000000 <= value <= 0.990000, but got 1.000000", "float range text" },
        { R"({"top_k": "3"})", "Field 'top_k': type must be number, but is string", "wrong type" },
        { R"({"chat_format": 99})", "Field 'chat_format': Unknown chat format", "an unknown chat format is always refused" },
        { R"({"reasoning_format": "x"})", "Field 'reasoning_format': Unknown reasoning format: x", "reasoning format names" },
        { R"({"stream": 1})", "Field 'stream': type must be boolean, but is number", "booleans are booleans" },
        { R"({"top_k": 3.9, "temperature": -1})", "", "fractions cut, clamps" },
    };
    schema_env env;
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        const json body = json::parse(c.body);
        if (std::string(c.error).empty()) {
            EXPECT_NO_THROW(server_schema::eval_vomba_cmpl_schema(nullptr, env.params, 4096, {}, body));
            continue;
        }
        try {
            server_schema::eval_vomba_cmpl_schema(nullptr, env.params, 4096, {}, body);
            // Reached only when a body that should be refused was taken. The failure is not fatal,
            // so the remaining cases still run.
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument & e) {
            // The whole text is compared, so rewording a message or printing a bound differently
            // fails here.
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
}

TEST(server_schema, values) {
    schema_env env;
    auto eval = [&](const char * body) {
        // The 4096 passed here comes back below as the value of repeat_last_n -1 and of the
        // default dry_penalty_last_n.
        return server_schema::eval_vomba_cmpl_schema(nullptr, env.params, 4096, {}, json::parse(body));
    };
    // The field's own name wins over its alias when both are given. A null counts as absent, so in
    // the next line the alias's 5 is used.
    EXPECT_EQ(eval(R"({"max_tokens": 5, "n_predict": 7})").n_predict, 7);
    EXPECT_EQ(eval(R"({"max_tokens": 5, "n_predict": null})").n_predict, 5);
    // Out-of-range values are moved to the nearest bound here: top_k -5 to 0, top_p 3 to 1,
    // mirostat 7 to 2. A fraction is cut and not rounded, so 3.9 gives 3.
    EXPECT_EQ(eval(R"({"top_k": -5})").sampling.top_k, 0);
    EXPECT_EQ(eval(R"({"top_k": 3.9})").sampling.top_k, 3);
    EXPECT_EQ(eval(R"({"top_p": 3})").sampling.top_p, 1.0f);
    EXPECT_EQ(eval(R"({"mirostat": 7})").sampling.mirostat, 2);
    // The seed is unsigned, so -1 wraps to the largest 32-bit value.
    EXPECT_EQ(eval(R"({"seed": -1})").sampling.seed, 0xFFFFFFFFu);
    EXPECT_EQ(eval(R"({"repeat_last_n": -1})").sampling.repeat_last_n, 4096);
    EXPECT_EQ(eval(R"({})").sampling.dry_penalty_last_n, 4096);
    EXPECT_EQ(eval(R"({"stop": "x"})").stop_strings, std::vector<std::string>{ "x" });
    EXPECT_EQ(eval(R"({"stop": ["a", null, "b"]})").stop_strings, (std::vector<std::string>{ "a", "b" }));
    EXPECT_TRUE(eval(R"({"stream_options": {"include_usage": true}})").include_usage);
}

TEST(server_task, params_json_and_token_records) {
    task_params p;
    const json full    = p.to_json(false);
    const json reduced = p.to_json(true);
    // These counts change with each field added to or removed from the bodies. The reduced form
    // has seven fewer, stop and grammar_triggers among them.
    EXPECT_EQ(full.size(), 49u);
    EXPECT_EQ(reduced.size(), 42u);
    // 0.95 is stored as a float and widened to double for printing, which exposes the rounding.
    EXPECT_EQ(full.dump().find("\"top_p\":0.949999988079071") != std::string::npos, true) << full.dump();
    EXPECT_EQ(full["seed"].dump(), "4294967295");
    EXPECT_FALSE(reduced.contains("stop"));
    EXPECT_FALSE(reduced.contains("grammar_triggers"));

    completion_token_output t;
    t.tok          = 5;
    t.prob         = 0.0f;
    t.text_to_send = "a";
    // The logarithm of zero is minus infinity, which JSON has no number for, so the lowest finite
    // float is written instead.
    EXPECT_EQ(t.to_json(false)["logprob"].dump(), "-3.4028234663852886e+38");

    EXPECT_EQ(task_params::format_logit_bias({ { 15043, -1.5f } }).dump(), R"([{"bias":-1.5,"token":15043}])");
}
