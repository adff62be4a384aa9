// Generation over HTTP against the real vomba-server: whole and streamed answers on the native and
// Completions routes, greedy output against a direct decode loop, concurrency, the prompt cache,
// disconnects and request errors.

#include "server-context.h"
#include "server-fixture.h"
#include "server-model.h"

#include "common.h"
#include "vomba.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <thread>
#include <unistd.h>

using json = nlohmann::ordered_json;

namespace {

// Each call makes a fresh client, so request threads share no connection. The read timeout bounds
// the wait for the next bytes, not the whole answer, so a long stream may run past 120 seconds as
// long as data keeps coming.
httplib::Client client(int port) {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(5);
    c.set_read_timeout(120);
    return c;
}

// The "data: " payloads of an event stream, in order.
std::vector<std::string> sse_data(const std::string & body) {
    std::vector<std::string> out;
    size_t                   pos = 0;
    // The search resumes at the blank line that ends an event, so a "data: " inside a payload is
    // not taken for a new one. If the last event lacks its blank line, end is npos: substr then
    // takes the rest of the body, and the next find from npos ends the loop.
    while ((pos = body.find("data: ", pos)) != std::string::npos) {
        const size_t end = body.find("\n\n", pos);
        out.push_back(body.substr(pos + 6, end - pos - 6));
        pos = end;
    }
    return out;
}

// One server process serves all tests of this suite, so its slots, cached prompts and log carry
// over from one test to the next. A test that depends on cached tokens therefore pins id_slot or
// turns cache_prompt off, and one that reads the log compares against an earlier count. The limits
// follow from the four slots: at most 4 choices, and slot ids 0 to 3.
class server_gen : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        // verbosity 4 logs the sharing of a prompt with further choices
        srv = new server_process({ "-m", server_test_model_files().chat, "--port", "0", "-t", "2", "-c", "2048", "-np", "4",
                                   "-lv", "4" });
        ASSERT_TRUE(srv->wait_listening()) << srv->log();
    }
    static void TearDownTestSuite() {
        delete srv;
        srv = nullptr;
    }
    // A transport failure is recorded and gives a null json. A wrong status is recorded too, but
    // the body is still parsed, so callers can look at the error object of a request they expect
    // to fail by passing its status in expect.
    static json post(const char * path, const json & body, int expect = 200) {
        httplib::Client c = client(srv->port);
        auto            r = c.Post(path, body.dump(), "application/json");
        EXPECT_TRUE(r);
        if (!r) return json();
        EXPECT_EQ(r->status, expect) << r->body;
        return json::parse(r->body);
    }
    // For bodies that are not one JSON document, such as event streams. The status is not checked
    // here, and a transport failure gives an empty string, which sse_data turns into an empty
    // list.
    static std::string post_raw(const char * path, const json & body) {
        httplib::Client c = client(srv->port);
        auto            r = c.Post(path, body.dump(), "application/json");
        EXPECT_TRUE(r);
        return r ? r->body : "";
    }
    static server_process * srv;
};

server_process * server_gen::srv = nullptr;

} // namespace

// Temperature 0 makes the separate requests comparable: the same prompt has to give the same text
// whether it is sent whole, in events, or through the other route.
TEST_F(server_gen, streamed_events_join_to_the_whole_answer) {
    const json body = { { "prompt", "hi" }, { "n_predict", 8 }, { "temperature", 0 } };
    const json whole = post("/completion", body);
    json s = body;
    s["stream"] = true;
    const std::string events = post_raw("/completion", s);
    std::string       joined;
    for (const auto & d : sse_data(events)) {
        ASSERT_NE(d, "[DONE]") << "a native stream has no closing event";
        // The default covers events without a content field, which then add nothing to the joined
        // text.
        joined += json::parse(d).value("content", "");
    }
    EXPECT_EQ(joined, whole["content"].get<std::string>());
    EXPECT_EQ(whole["tokens_predicted"], 8);
    EXPECT_EQ(whole["stop_type"], "limit");

    const json whole_oai = post("/v1/completions", body);
    const std::string events_oai = post_raw("/v1/completions", s);
    const auto        data       = sse_data(events_oai);
    ASSERT_FALSE(data.empty());
    EXPECT_EQ(data.back(), "[DONE]");
    std::string joined_oai;
    // The last payload is the "[DONE]" marker, which is not JSON, so the loop stops one short of
    // it. The check for an empty list above keeps both back() and this bound meaningful.
    for (size_t i = 0; i + 1 < data.size(); ++i) {
        joined_oai += json::parse(data[i])["choices"][0]["text"].get<std::string>();
    }
    EXPECT_EQ(joined_oai, whole_oai["choices"][0]["text"].get<std::string>());
    EXPECT_EQ(whole_oai["choices"][0]["text"], whole["content"]);
    EXPECT_EQ(whole_oai["object"], "text_completion");
    EXPECT_EQ(whole_oai["choices"][0]["finish_reason"], "length");
}

TEST_F(server_gen, several_prompts_and_choices) {
    // Two prompts with two choices each give 2 * 2 = 4 results, numbered 0 to 3 in one run across
    // both prompts instead of starting over at each prompt.
    const json r = post("/v1/completions", { { "prompt", { "a", "b" } }, { "n", 2 }, { "max_tokens", 2 } });
    ASSERT_EQ(r["choices"].size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(r["choices"][i]["index"], i);
    }
}

// Counts overlapping matches too, since the search moves on by one character: "aa" occurs twice in
// "aaa". The log phrase it is used with cannot overlap itself, so there the result is the number
// of log entries.
static size_t count_of(const std::string & text, const std::string & what) {
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) n++;
    return n;
}

TEST_F(server_gen, further_choices_continue_from_the_shared_prompt) {
    const json  body   = { { "prompt", "one prompt for three choices" }, { "n_predict", 8 }, { "temperature", 1.0 },
                           { "seed", 42 }, { "cache_prompt", false } };
    const char * copied = " - copying state to child";
    json        many   = body;
    many["n"]          = 3;
    // The log is shared by the suite and may already hold copies made for other tests, so only the
    // growth from this count says something about the request below.
    const size_t before = count_of(srv->settled_log(), copied);
    const json   r      = post("/completion", many);
    ASSERT_TRUE(r.is_array()) << r.dump();
    ASSERT_EQ(r.size(), 3u);
    // the log file may lag the answer by a moment
    size_t copies = 0;
    // Polls for up to 300 * 10 ms = 3 seconds and leaves as soon as two copies have shown up.
    // Running out of time is not a failure here; the comparison after the loop decides.
    for (int i = 0; i < 300 && (copies = count_of(srv->log(), copied) - before) < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    copies = count_of(srv->settled_log(), copied) - before; // a third copy may still be on its way
    // Of three choices the first decodes the prompt and the other two take over its state, hence
    // two copies. Three separate decodes would leave the count at 0.
    EXPECT_EQ(copies, 2u) << "the prompt is decoded once and copied";
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        // choice k samples as a request of its own with the seed raised by k would
        json one    = body;
        // With the base seed 42 the choices 0, 1 and 2 correspond to single requests with the
        // seeds 42, 43 and 44. The body turns cache_prompt off, so these single requests decode
        // the prompt themselves and do not lean on what the choices left in a slot.
        one["seed"] = 42 + k;
        EXPECT_EQ(r[k]["index"], k);
        EXPECT_EQ(r[k]["content"], post("/completion", one)["content"]);
        EXPECT_EQ(r[k]["tokens_evaluated"], r[0]["tokens_evaluated"]);
    }
}

TEST_F(server_gen, records_of_a_stop_string_are_left_out) {
    // a bias far above any logit limits the text to "a" and "b", one token each
    const json body = { { "prompt", "x" }, { "n_predict", 8 }, { "temperature", 0 }, { "n_probs", 2 },
                        { "logit_bias", { { "ab", 100 } } } };
    const std::string text = post("/completion", body)["content"];
    // Eight tokens of one character each. This one-to-one relation is what lets the checks below
    // use a character offset as a count of tokens.
    ASSERT_EQ(text.size(), 8u);
    const std::string stop = text.substr(3, 2);
    // The stop string is cut from offset 3, but it may occur earlier, and generation ends at its
    // first occurrence. For "aaaaaaaa" the stop string is "aa" and is found at 0, so the answer is
    // empty; for "abbabbab" it is "ab", also found at 0.
    const size_t      at   = text.find(stop);
    json              b    = body;
    b["stop"]              = { stop };
    const json r           = post("/completion", b);
    EXPECT_EQ(r["stop_type"], "word");
    EXPECT_EQ(r["content"], text.substr(0, at));
    // Tokens that spelled the stop string must not leave probability records behind, so there is
    // one record per character kept. When nothing is kept the field may be absent, and the default
    // array then counts as 0.
    EXPECT_EQ(r.value("completion_probabilities", json::array()).size(), at) << r.dump();
}

// The expected values come from a second copy of the model, loaded and decoded in the test process
// itself, so they do not depend on the server's own probability code.
TEST_F(server_gen, probabilities_before_sampling_are_the_softmax_of_the_logits) {
    const json r = post("/completion", { { "prompt", "hello" }, { "n_predict", 1 }, { "temperature", 0 }, { "n_probs", 3 } });
    const json first = r["completion_probabilities"][0];

    vomba_model_params   mp  = vomba_model_default_params();
    vomba_model *        m   = vomba_model_load_from_file(server_test_model_files().chat.c_str(), mp);
    vomba_context_params cp  = vomba_context_default_params();
    cp.n_ctx                 = 256;
    vomba_context *      ctx = vomba_init_from_model(m, cp);
    const vomba_vocab *  vocab  = vomba_model_get_vocab(m);
    std::vector<vomba_token> tokens = common_tokenize(vocab, "hello", true, true);
    ASSERT_EQ(vomba_decode(ctx, vomba_batch_get_one(tokens.data(), (int32_t) tokens.size())), 0);
    const float * l = vomba_get_logits_ith(ctx, -1);
    const int32_t n = vomba_vocab_n_tokens(vocab);
    std::vector<std::pair<double, vomba_token>> want;
    // The largest logit is subtracted before exponentiating, so each exponent is at most 0 and exp
    // cannot overflow. The sum is at least 1, because the largest logit itself adds exp(0).
    double max_l = l[0], sum = 0;
    for (int32_t t = 1; t < n; ++t) max_l = std::max(max_l, (double) l[t]);
    for (int32_t t = 0; t < n; ++t) sum += std::exp(l[t] - max_l);
    // The logarithm of the softmax. For the logits 2 and 1 the maximum is 2 and the sum is 1 +
    // 0.368 = 1.368, whose logarithm is 0.313, so the entries are -0.313 and -1.313.
    for (int32_t t = 0; t < n; ++t) want.push_back({ l[t] - max_l - std::log(sum), t });
    std::sort(want.begin(), want.end(), [](const auto & a, const auto & b) { return a.first > b.first; });
    // The logits pointer refers to memory of the context, so the expected list has to be finished
    // before this. The context goes before the model it was made from.
    vomba_free(ctx);
    vomba_model_free(m);

    ASSERT_EQ(first["top_logprobs"].size(), 3u) << first.dump();
    EXPECT_EQ(first["id"], want[0].second) << "greedy picks the most likely";
    EXPECT_NEAR(first["logprob"].get<double>(), want[0].first, 1e-4);
    for (size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(first["top_logprobs"][k]["id"], want[k].second);
        EXPECT_NEAR(first["top_logprobs"][k]["logprob"].get<double>(), want[k].first, 1e-4);
    }
}

// The Completions API reads its own logprobs form, whole and streamed: the tokens join to the text, each
// offset is where its token starts, and the offsets run on across streamed chunks.
TEST_F(server_gen, completions_logprobs_have_the_completions_shape) {
    const json body = { { "prompt", "hello" }, { "max_tokens", 5 }, { "temperature", 0 }, { "logprobs", 2 },
                        { "ignore_eos", true } };
    // Collects what check reads from one or more logprobs objects: a whole answer fills it with
    // one call, a stream with one call per chunk, so the offsets of all chunks end up in one list.
    struct parts {
        std::string tokens_joined, text;
        json        offsets = json::array();
        size_t      n_tokens = 0;
    };
    // An ASSERT in this lambda returns only from the lambda. The test then goes on with the parts
    // gathered so far, and its later comparisons may report further failures for the same cause.
    auto check = [](const json & lp, parts & p) {
        ASSERT_TRUE(lp.is_object()) << lp.dump();
        EXPECT_FALSE(lp.contains("content")) << "not the chat form: " << lp.dump();
        const json & tokens = lp.at("tokens");
        // The lists run parallel to tokens, one entry per token. Their sizes are settled first
        // because the loop below reads all of them with the same index.
        ASSERT_EQ(lp.at("token_logprobs").size(), tokens.size()) << lp.dump();
        ASSERT_EQ(lp.at("top_logprobs").size(), tokens.size()) << lp.dump();
        ASSERT_EQ(lp.at("text_offset").size(), tokens.size()) << lp.dump();
        for (size_t i = 0; i < tokens.size(); ++i) {
            // A probability is at most 1, so its logarithm cannot be above 0.
            EXPECT_LE(lp.at("token_logprobs").at(i).get<double>(), 0.0);
            EXPECT_TRUE(lp.at("top_logprobs").at(i).is_object());
            EXPECT_LE(lp.at("top_logprobs").at(i).size(), 2u);
            p.offsets.push_back(lp.at("text_offset").at(i));
            p.tokens_joined += tokens.at(i).get<std::string>();
        }
        p.n_tokens += tokens.size();
    };
    // Adds up the byte lengths of the pieces and expects each offset to be the sum before its
    // token. The pieces "ab", "c" and "de" start at 0, 2 and 3. For a stream the pieces come from
    // all chunks, so offsets that start again at 0 in a later chunk fail here.
    auto offsets_follow_tokens = [](const parts & p, const std::vector<std::string> & pieces) {
        size_t at = 0;
        for (size_t i = 0; i < pieces.size() && i < p.offsets.size(); ++i) {
            EXPECT_EQ(p.offsets.at(i).get<size_t>(), at) << "token " << i;
            at += pieces[i].size();
        }
    };

    const json whole = post("/v1/completions", body);
    parts      w;
    check(whole.at("choices").at(0).at("logprobs"), w);
    w.text = whole.at("choices").at(0).at("text");
    // ignore_eos rules out an early end, so max_tokens is reached and the count is exact.
    EXPECT_EQ(w.n_tokens, 5u);
    EXPECT_EQ(w.tokens_joined, w.text);
    std::vector<std::string> pieces;
    for (const auto & t : whole.at("choices").at(0).at("logprobs").at("tokens")) pieces.push_back(t);
    offsets_follow_tokens(w, pieces);

    json sb      = body;
    sb["stream"] = true;
    parts st;
    pieces.clear();
    for (const std::string & d : sse_data(post_raw("/v1/completions", sb))) {
        if (d == "[DONE]") break;
        const json c = json::parse(d);
        // A stream may carry chunks without choices or with null logprobs. They hold no tokens,
        // and reading on would fail, so both kinds are passed over.
        if (c.at("choices").empty()) continue;
        const json & lp = c.at("choices").at(0).at("logprobs");
        if (lp.is_null()) continue;
        check(lp, st);
        for (const auto & t : lp.at("tokens")) pieces.push_back(t);
    }
    EXPECT_EQ(st.tokens_joined, w.text) << "the streamed tokens are the whole answer's";
    offsets_follow_tokens(st, pieces);
}

// The first token can be sampled; the failure comes at the second, in the middle of generation,
// when grammar and bias leave no candidate. The request then has to end with status 500 while the
// server keeps running for the one that follows.
TEST_F(server_gen, a_task_that_cannot_sample_fails_alone) {
    // after "a" the grammar allows only an end token, which ignore_eos forbids
    const json e = post("/completion", { { "prompt", "x" }, { "n_predict", 4 }, { "grammar", "root ::= \"a\"" },
                                         { "ignore_eos", true } },
                        500);
    EXPECT_EQ(e["error"]["message"],
              "got exception: the grammar and the logit biases allow no token at this point of generation");
    const json r = post("/completion", { { "prompt", "x" }, { "n_predict", 2 }, { "ignore_eos", true } });
    EXPECT_EQ(r["tokens_predicted"], 2) << "the loop goes on";
}

// The reference loop takes the largest logit at each step and feeds it back one token at a time,
// with no sampler and no server code in between. Any difference in batching, positions or token
// choice on the server shows up as a different token list.
TEST_F(server_gen, greedy_tokens_equal_a_direct_argmax_loop) {
    const json r = post("/completion", { { "prompt", "hello" }, { "n_predict", 32 }, { "temperature", 0 },
                                         { "return_tokens", true } });
    std::vector<vomba_token> got = r["tokens"].get<std::vector<vomba_token>>();

    vomba_model_params mp = vomba_model_default_params();
    vomba_model *      m  = vomba_model_load_from_file(server_test_model_files().chat.c_str(), mp);
    ASSERT_NE(m, nullptr);
    vomba_context_params cp = vomba_context_default_params();
    cp.n_ctx                = 512;
    cp.n_threads            = 2;
    cp.n_threads_batch      = 2;
    vomba_context * ctx     = vomba_init_from_model(m, cp);
    ASSERT_NE(ctx, nullptr);
    const vomba_vocab *      vocab  = vomba_model_get_vocab(m);
    std::vector<vomba_token> tokens = common_tokenize(vocab, "hello", true, true);
    std::vector<vomba_token> want;
    vomba_batch              b = vomba_batch_get_one(tokens.data(), (int32_t) tokens.size());
    ASSERT_EQ(vomba_decode(ctx, b), 0);
    const int32_t n_vocab = vomba_vocab_n_tokens(vocab);
    for (int i = 0; i < 32; ++i) {
        // Fetched anew on each turn, since every decode replaces the logits. Index -1 means the
        // last output: the end of the prompt at first, then the single token just decoded.
        const float * logits = vomba_get_logits_ith(ctx, -1);
        vomba_token   best   = 0;
        for (vomba_token t = 1; t < n_vocab; ++t) {
            // The strict comparison keeps the lowest id among equal logits.
            if (logits[t] > logits[best]) best = t;
        }
        // Stored before the end check, so an end token that stops the loop is itself part of the
        // expected list.
        want.push_back(best);
        if (vomba_vocab_is_eog(vocab, best)) break;
        vomba_batch one = vomba_batch_get_one(&best, 1);
        ASSERT_EQ(vomba_decode(ctx, one), 0);
    }
    vomba_free(ctx);
    vomba_model_free(m);
    EXPECT_EQ(got, want);
}

// The sequential answers are taken first and serve as the reference. With four prompts for four
// slots the later requests can be decoded in shared batches, and being batched with others must
// not change a greedy answer.
TEST_F(server_gen, concurrent_greedy_requests_equal_sequential_ones) {
    const std::vector<std::string> prompts = { "one", "two two", "three three three", "four" };
    std::vector<std::string>       seq;
    for (const auto & p : prompts) {
        seq.push_back(post("/completion", { { "prompt", p }, { "n_predict", 12 }, { "temperature", 0 } })["content"]);
    }
    std::vector<std::string> par(prompts.size());
    std::vector<std::thread> threads;
    // The vector has its final size before the threads start and each thread writes only its own
    // element, so no lock is needed. The index is captured by value because the loop variable
    // moves on while the threads run.
    for (size_t i = 0; i < prompts.size(); ++i) {
        threads.emplace_back([&, i] {
            httplib::Client c = client(srv->port);
            // The same prompts were just served one by one; with the cache off they are decoded
            // again here instead of being continued from what a slot still holds.
            auto r = c.Post("/completion", json{ { "prompt", prompts[i] }, { "n_predict", 12 }, { "temperature", 0 }, { "cache_prompt", false } }.dump(),
                            "application/json");
            // A request that fails leaves its element empty, which the final comparison reports as
            // a mismatch with the sequential text.
            if (r && r->status == 200) par[i] = json::parse(r->body)["content"];
        });
    }
    for (auto & t : threads) t.join();
    EXPECT_EQ(par, seq);
}

TEST_F(server_gen, a_repeated_prompt_reuses_the_cache) {
    // Both requests name the same slot, as only that slot holds the prompt decoded by the first
    // one.
    const json body = { { "prompt", "the cached prompt" }, { "n_predict", 2 }, { "temperature", 0 }, { "id_slot", 1 } };
    post("/completion", body);
    const json again = post("/completion", body);
    // All prompt tokens but the last come from the cache. The last one has to be decoded again,
    // because sampling needs its logits and the cache holds none: a prompt of 5 tokens reports 4.
    EXPECT_EQ(again["timings"]["cache_n"].get<int>(), again["tokens_evaluated"].get<int>() - 1);
}

namespace {

// The first greedy token after `second`, decoded fresh, or continued from the sequence of `first` with
// the token at position `gap` dropped and every later one moved down by one (the later keys and values
// stay those computed after the dropped token, so the two differ).
vomba_token reuse_reference_token(const std::string & first, const std::string & second, int gap, bool moved) {
    // With moved false only the second text is decoded and gap is not used. The batch holds 64
    // entries, so each text may have at most 64 tokens, the start token included.
    vomba_model_params   mp    = vomba_model_default_params();
    vomba_model *        m     = vomba_model_load_from_file(server_test_model_files().chat.c_str(), mp);
    vomba_context_params cp    = vomba_context_default_params();
    cp.n_ctx                   = 256;
    vomba_context *      ctx   = vomba_init_from_model(m, cp);
    const vomba_vocab *  vocab = vomba_model_get_vocab(m);
    const auto           a     = common_tokenize(vocab, first, true, true);
    const auto           b     = common_tokenize(vocab, second, true, true);
    vomba_batch          bt    = vomba_batch_init(64, 0, 1);
    if (moved) {
        for (size_t i = 0; i < a.size(); ++i) common_batch_add(bt, a[i], (vomba_pos) i, { 0 }, false);
        vomba_decode(ctx, bt);
        vomba_memory_t mem = vomba_get_memory(ctx);
        // With the texts of the test below, the first has 21 tokens at positions 0 to 20 and gap
        // is 7. Position 7 is removed and 8 to 20 move down to 7 to 19, which are then the
        // positions of the 20 tokens of the second text. Removing first frees the position the run
        // moves into.
        vomba_memory_seq_rm(mem, 0, gap, gap + 1);
        vomba_memory_seq_add(mem, 0, gap + 1, (vomba_pos) a.size(), -1);
        // the last prompt token is decoded again for its logits
        vomba_memory_seq_rm(mem, 0, (vomba_pos) b.size() - 1, -1);
        common_batch_clear(bt);
        common_batch_add(bt, b.back(), (vomba_pos) b.size() - 1, { 0 }, true);
    } else {
        for (size_t i = 0; i < b.size(); ++i) common_batch_add(bt, b[i], (vomba_pos) i, { 0 }, i + 1 == b.size());
    }
    // Stays -1 if the decode fails, which is no valid token id.
    vomba_token best = -1;
    if (vomba_decode(ctx, bt) == 0) {
        const float * l = vomba_get_logits_ith(ctx, -1);
        for (vomba_token t = 0; t < vomba_vocab_n_tokens(vocab); ++t) {
            if (best < 0 || l[t] > l[best]) best = t;
        }
    }
    vomba_batch_free(bt);
    vomba_free(ctx);
    vomba_model_free(m);
    return best;
}

} // namespace

TEST_F(server_gen, cached_runs_further_on_are_moved_instead_of_decoded) {
    const std::string first  = "0123456789abcdefghij";
    const std::string second = "012345789abcdefghij"; // "6", position 7 after the start token, left out
    struct reuse_case {
        int          n_cache_reuse;
        int          cache_n;
        bool         moved;
        const char * why;
    };
    // The second prompt has 20 tokens: a common prefix of 7, then the run "789abcdefghij" of 13.
    // Moving the run would cover 7 + 13 = 20, less the last token that is decoded again, which
    // gives 19. A minimum of 14 is one more than the run has, so only the prefix is reused.
    const reuse_case cases[] = {
        { 0, 7, false, "only the common prefix (start token and 0..5)" },
        { 4, 19, true, "the run 7..j moves down by one; the last token is decoded again" },
        { 14, 7, false, "a run shorter than asked for is decoded again" },
    };
    const vomba_token want_fresh = reuse_reference_token(first, second, 7, false);
    const vomba_token want_moved = reuse_reference_token(first, second, 7, true);
    // The token is the evidence for whether cells were moved or decoded again. If both ways gave
    // the same token, the comparison below would pass whatever the server did.
    ASSERT_NE(want_fresh, want_moved) << "the fixture cannot tell the two apart";
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        // Puts the first prompt back into slot 3 before each case. Caching is off so that it is
        // decoded from scratch; otherwise it could build on the moved cells the previous case left
        // in the slot.
        post("/completion", { { "prompt", first }, { "n_predict", 1 }, { "id_slot", 3 }, { "cache_prompt", false } });
        const json r = post("/completion", { { "prompt", second }, { "n_predict", 1 }, { "temperature", 0 },
                                             { "id_slot", 3 }, { "n_cache_reuse", c.n_cache_reuse },
                                             { "return_tokens", true } });
        EXPECT_EQ(r["timings"]["cache_n"], c.cache_n);
        EXPECT_EQ(r["tokens"][0], c.moved ? want_moved : want_fresh);
    }
}

// Sixty-four streams compete for four slots, so most of them have to wait for a slot. Each must
// still finish with a final event, which catches streams that are lost or cut off when many begin
// and end at nearly the same time.
TEST_F(server_gen, many_short_streams_all_end) {
    const int                n = 64;
    std::atomic<int>         ended{ 0 };
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
        threads.emplace_back([&, i] {
            httplib::Client c = client(srv->port);
            auto r = c.Post("/completion", json{ { "prompt", "s" + std::to_string(i) }, { "n_predict", 3 }, { "stream", true } }.dump(),
                            "application/json");
            if (!r) {
                ADD_FAILURE() << "stream " << i << ": " << httplib::to_string(r.error());
                return;
            }
            const auto d = sse_data(r->body);
            // A stream counts as ended only if its last event says stop. A body that merely breaks
            // off has a last event without it and is reported with its status and text.
            if (!d.empty() && json::parse(d.back()).value("stop", false)) {
                ended++;
            } else {
                ADD_FAILURE() << "stream " << i << " status " << r->status << ": " << r->body;
            }
        });
    }
    for (auto & t : threads) t.join();
    EXPECT_EQ(ended.load(), n);
}

TEST(server_gen_slow, a_client_that_goes_away_cancels_its_task) {
    // the wide model decodes slowly enough that the stream cannot be over before the client leaves
    server_process srv({ "-m", server_test_model_files().sparse, "--port", "0", "-t", "2", "-c", "8192", "-np", "1" });
    ASSERT_TRUE(srv.wait_listening()) << srv.log();
    httplib::Client  c = client(srv.port);
    int              chunks = 0;
    httplib::Request req;
    req.method = "POST";
    req.path   = "/completion";
    req.body   = json{ { "prompt", "go on" }, { "n_predict", 8000 }, { "ignore_eos", true }, { "stream", true } }.dump();
    req.set_header("Content-Type", "application/json");
    // Accepts the first chunk and returns false on the second, which makes the client library give
    // up the request and drop the connection while the server is still generating. Waiting for a
    // first chunk ensures that the task was already running.
    req.content_receiver = [&](const char *, size_t, uint64_t, uint64_t) { return ++chunks < 2; };
    c.send(req);
    EXPECT_TRUE(srv.wait_log("cancel task", 60)) << srv.log();
    // the slot is free again: a new request is served at once
    auto r = c.Post("/completion", json{ { "prompt", "x" }, { "n_predict", 1 } }.dump(), "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
}

TEST_F(server_gen, request_errors) {
    // An empty message means that only the status is checked. The bodies are plain text instead of
    // json values, since one of them is malformed on purpose.
    struct err_case {
        const char * path;
        const char * body;
        int          status;
        const char * message;
    };
    // Two of the limits come from the fixture's four slots: n may be at most 4, and slot id 4 is
    // one past the last.
    const err_case cases[] = {
        { "/completion", R"({"prompt": "x", "n_indent": -3})", 400,
          "Field 'n_indent': Value must be between 0 <= value <= 2147483647, but got -3" },
        { "/completion", R"({"prompt": []})", 400, "\"prompt\" must not be empty" },
        { "/completion", R"({"prompt": "x", "n": 5})", 400, "Field 'n': Value must be between 1 <= value <= 4, but got 5" },
        { "/completion", R"({"prompt": "x", "id_slot": 4})", 400, "Invalid slot ID" },
        { "/completion", R"({"prompt": "x", "logit_bias": {"4294967338": 5}, "n_predict": 1})", 200, "" },
        { "/v1/completions", "{not json", 400, "" },
    };
    for (const auto & ec : cases) {
        SCOPED_TRACE(ec.body);
        httplib::Client c = client(srv->port);
        auto            r = c.Post(ec.path, ec.body, "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, ec.status) << r->body;
        if (ec.message[0] != '\0') {
            EXPECT_EQ(json::parse(r->body)["error"]["message"], ec.message);
        }
    }
    // 4294967338 is 2^32 + 42. Cut down to 32 bits it would become 42 and bias an unrelated token,
    // so the settings echoed in the answer must show no bias at all.
    const json r = post("/completion", { { "prompt", "x" }, { "logit_bias", { { "4294967338", 5 } } }, { "n_predict", 1 } });
    EXPECT_EQ(r["generation_settings"]["logit_bias"], json::array()) << "an id past 32 bits biases nothing";
    // When both limits are given, n_predict takes precedence over max_tokens.
    const json m = post("/completion", { { "prompt", "x" }, { "max_tokens", 5 }, { "n_predict", 7 } });
    EXPECT_EQ(m["generation_settings"]["n_predict"], 7);
}

namespace {

// Greedy tokens of a direct decode loop that shifts its sequence as a slot of n_ctx does (start token
// kept, half of the rest dropped); end tokens are never chosen, like "ignore_eos".
std::vector<vomba_token> direct_loop_with_shift(const std::string & model, const std::string & prompt, int n_predict,
                                                int n_ctx) {
    std::vector<vomba_token> want;
    vomba_model_params       mp = vomba_model_default_params();
    vomba_model *            m  = vomba_model_load_from_file(model.c_str(), mp);
    if (m == nullptr) return want;
    vomba_context_params cp = vomba_context_default_params();
    // The real context is larger than the slots of 100 this function is used for, so it is the
    // n_ctx argument below, not a full memory, that triggers the shift.
    cp.n_ctx                = 256;
    cp.n_threads            = 2;
    cp.n_threads_batch      = 2;
    vomba_context *          ctx    = vomba_init_from_model(m, cp);
    const vomba_vocab *      vocab  = vomba_model_get_vocab(m);
    std::vector<vomba_token> tokens = common_tokenize(vocab, prompt, true, true);
    vomba_batch              b      = vomba_batch_init(256, 0, 1);
    for (size_t i = 0; i < tokens.size(); ++i) {
        common_batch_add(b, tokens[i], (vomba_pos) i, { 0 }, i + 1 == tokens.size());
    }
    int n_past = (int) tokens.size();
    // A failed prompt decode skips the loop but still reaches the cleanup, and the empty result
    // then fails the caller's comparison.
    if (vomba_decode(ctx, b) != 0) n_predict = 0;
    const int32_t n_vocab = vomba_vocab_n_tokens(vocab);
    for (int i = 0; i < n_predict; ++i) {
        const float * logits = vomba_get_logits_ith(ctx, -1);
        vomba_token   best   = -1;
        for (vomba_token t = 0; t < n_vocab; ++t) {
            if (vomba_vocab_is_eog(vocab, t)) continue;
            if (best < 0 || logits[t] > logits[best]) best = t;
        }
        want.push_back(best);
        // Runs after the token is chosen and before it is decoded, when that token would take the
        // last position. For n_ctx 100 and n_past 99, n_discard is (99 - 1) / 2 = 49: positions 1
        // to 49 are removed, 50 to 98 move down to 1 to 49, and n_past becomes 50, where the
        // chosen token goes next.
        if (n_past + 1 >= n_ctx) {
            const int n_keep = 1, n_discard = (n_past - n_keep) / 2;
            vomba_memory_seq_rm(vomba_get_memory(ctx), 0, n_keep, n_keep + n_discard);
            vomba_memory_seq_add(vomba_get_memory(ctx), 0, n_keep + n_discard, n_past, -n_discard);
            n_past -= n_discard;
        }
        common_batch_clear(b);
        common_batch_add(b, best, n_past++, { 0 }, true);
        if (vomba_decode(ctx, b) != 0) break;
    }
    vomba_batch_free(b);
    vomba_free(ctx);
    vomba_model_free(m);
    return want;
}

// The counterpart of server_gen::post for tests that start a server of their own with special
// arguments: the port is passed in and the route is fixed. A transport failure likewise gives a
// null json.
json post_to(int port, const json & body, int expect = 200) {
    httplib::Client c = client(port);
    auto            r = c.Post("/completion", body.dump(), "application/json");
    EXPECT_TRUE(r);
    if (!r) return json();
    EXPECT_EQ(r->status, expect) << r->body;
    return json::parse(r->body);
}

} // namespace

TEST(server_gen_ctx, a_full_slot_shifts_and_goes_on_like_a_direct_loop) {
    // the model's 100-token training context caps the slot at exactly 100
    const std::string model = server_test_model_files().short_ctx;
    server_process    srv({ "-m", model, "--port", "0", "-t", "2", "-c", "512", "-np", "2", "--context-shift" });
    ASSERT_TRUE(srv.wait_listening()) << srv.log();
    // The 120 tokens asked for exceed the 100 positions of the slot, so the answer can be
    // completed only by shifting. ignore_eos keeps an end token from finishing it before that
    // point.
    const json r = post_to(srv.port, { { "prompt", "hi" }, { "n_predict", 120 }, { "temperature", 0 },
                                       { "ignore_eos", true }, { "return_tokens", true } });
    EXPECT_EQ(r["tokens_predicted"], 120);
    EXPECT_EQ(r["stop_type"], "limit");
    EXPECT_EQ(r["truncated"], true);
    EXPECT_TRUE(srv.wait_log("slot context shift, n_keep = 1, n_left = 98, n_discard = 49\n")) << srv.log();
    // Equal tokens after the shift show that the server dropped and moved the same positions as
    // the reference; another split would change the logits and, with them, the later choices.
    EXPECT_EQ(r["tokens"].get<std::vector<vomba_token>>(), direct_loop_with_shift(model, "hi", 120, 100));

    // choices that share one sequence cannot shift it apart
    const json e = post_to(srv.port, { { "prompt", "hi" }, { "n_predict", 120 }, { "n", 2 }, { "ignore_eos", true } }, 500);
    EXPECT_EQ(e["error"]["message"], "context shift cannot be used for shared prompt");
}

TEST(server_gen_ctx, without_shift_a_full_slot_ends_and_a_long_prompt_is_refused) {
    server_process srv({ "-m", server_test_model_files().short_ctx, "--port", "0", "-t", "2", "-c", "256", "-np", "1" });
    ASSERT_TRUE(srv.wait_listening()) << srv.log();
    const json r = post_to(srv.port, { { "prompt", "hi" }, { "n_predict", 120 }, { "temperature", 0 }, { "ignore_eos", true } });
    EXPECT_EQ(r["stop_type"], "limit");
    EXPECT_EQ(r["truncated"], true);
    // the last token takes the slot's last position
    EXPECT_EQ(r["tokens_predicted"].get<int>(), 100 - r["tokens_evaluated"].get<int>());

    const json e = post_to(srv.port, { { "prompt", std::string(150, 'x') }, { "n_predict", 1 } }, 400);
    const int  n = 150 + 1; // one token per "x", and the start token
    EXPECT_EQ(e["error"]["message"], "request (" + std::to_string(n) +
                                         " tokens) exceeds the available context size (100 tokens), try increasing it");
    EXPECT_EQ(e["error"]["type"], "exceed_context_size_error");
}

// Four positions per token cannot be shifted: the server starts with context shift and chunk reuse
// off, a full slot ends instead of shifting, and a request asking for reuse is served without it.
TEST(server_gen_ctx, a_memory_that_cannot_shift_works_without_shift_and_reuse) {
    tiny_model_spec spec = tiny_model_spec_reference(ZARN_TYPE_F32, "qwen2vl");
    spec.n_ctx           = 100;
    spec.opt.rope_type   = 8;
    for (int32_t & n : spec.opt.rope_sections) {
        n = 2;
    }
    // The process id keeps test runs that share the temporary directory from overwriting each
    // other's model file.
    const std::string model = testing::TempDir() + "server-mrope-" + std::to_string(getpid()) + ".vorf";
    ASSERT_TRUE(server_model_write(model, spec));
    server_process srv({ "-m", model, "--port", "0", "-t", "2", "-c", "256", "-np", "1", "--context-shift",
                         "--cache-reuse", "2" });
    ASSERT_TRUE(srv.wait_listening()) << srv.log();
    std::remove(model.c_str());
    EXPECT_NE(srv.log().find("KV cache shifting is not supported for this context, disabling KV cache shifting"),
              std::string::npos);
    EXPECT_NE(srv.log().find("cache_reuse is not supported by this context, it will be disabled"), std::string::npos);

    const json r = post_to(srv.port, { { "prompt", "hi" }, { "n_predict", 120 }, { "temperature", 0 }, { "ignore_eos", true } });
    EXPECT_EQ(r["stop_type"], "limit");
    EXPECT_EQ(r["truncated"], true);
    // The second prompt repeats the first one behind two new letters, so the common text lies
    // further on and could be reused only by moving it. Without shifting it has to be decoded, and
    // the request must still give its two tokens.
    for (const char * prompt : { "abcdefgh", "xyabcdefgh" }) {
        const json c = post_to(srv.port, { { "prompt", prompt }, { "n_predict", 2 }, { "n_cache_reuse", 2 }, { "ignore_eos", true } });
        EXPECT_EQ(c["tokens_predicted"], 2);
    }
    EXPECT_TRUE(srv.wait_log("cache reuse is not supported - ignoring n_cache_reuse = 2")) << srv.log();
}

TEST(server_gen_stream, a_long_prompt_reports_its_progress_per_batch) {
    server_process srv({ "-m", server_test_model_files().chat, "--port", "0", "-t", "2", "-c", "512", "-np", "1", "-b",
                         "32", "-ub", "32" });
    ASSERT_TRUE(srv.wait_listening()) << srv.log();
    httplib::Client c = client(srv.port);
    const json body = { { "prompt", std::string(100, 'x') }, { "n_predict", 2 }, { "stream", true },
                        { "return_progress", true }, { "cache_prompt", false } };
    auto r = c.Post("/completion", body.dump(), "application/json");
    ASSERT_TRUE(r);
    std::vector<int> processed;
    int              n_tokens = 0;
    for (const auto & d : sse_data(r->body)) {
        const json e = json::parse(d);
        if (e.contains("prompt_progress")) {
            // One hundred letters and the start token.
            EXPECT_EQ(e["prompt_progress"]["total"], 101);
            EXPECT_EQ(e["prompt_progress"]["cache"], 0);
            EXPECT_EQ(e["content"], "");
            processed.push_back(e["prompt_progress"]["processed"].get<int>());
        } else if (!e.value("stop", false)) {
            n_tokens++;
        }
    }
    // one report when the prompt starts, then one per decoded batch of 32
    EXPECT_EQ(processed, (std::vector<int>{ 0, 32, 64, 96, 101 })) << r->body;
    // text held back (an unfinished UTF-8 sequence) joins the next event
    EXPECT_GE(n_tokens, 1) << r->body;
    EXPECT_LE(n_tokens, 2) << r->body;
}

TEST(server_gen_slow, a_silent_stream_is_kept_alive_by_pings) {
    // a long prompt on the wide model in batches of 8 keeps the stream silent for seconds
    server_process srv({ "-m", server_test_model_files().sparse, "--port", "0", "-t", "2", "-c", "16384", "-np", "2",
                         "-b", "8", "-ub", "8" });
    ASSERT_TRUE(srv.wait_listening()) << srv.log();
    std::string prompt;
    // Cycling through the alphabet gives a long text that is the same on each run. At 8 tokens per
    // batch its processing takes hundreds of decodes, during which there is no result to send.
    for (int i = 0; i < 6000; ++i) prompt += (char) ('a' + i % 26);
    struct ping_case {
        int          interval;
        bool         want_ping;
        const char * why;
    };
    const ping_case cases[] = {
        { 1, true, "a comment after a second without results" },
        { -1, false, "none when switched off" },
    };
    for (const auto & pc : cases) {
        SCOPED_TRACE(pc.why);
        httplib::Client c = client(srv.port);
        // without pings the read times out; with them the first comment ends the read
        c.set_read_timeout(pc.want_ping ? 60 : 4);
        std::string      body;
        httplib::Request req;
        req.method = "POST";
        req.path   = "/completion";
        req.body   = json{ { "prompt", prompt }, { "n_predict", 1 }, { "stream", true }, { "cache_prompt", false },
                           { "sse_ping_interval", pc.interval } }
                       .dump();
        req.set_header("Content-Type", "application/json");
        // Gathers the chunks in one string, so a ping split across two chunks is still recognised.
        // Returning false at the first ping ends the request early, as the rest of the prompt is
        // of no interest.
        req.content_receiver = [&](const char * data, size_t len, uint64_t, uint64_t) {
            body.append(data, len);
            return body.find(":\n\n") == std::string::npos;
        };
        const auto t0 = std::chrono::steady_clock::now();
        c.send(req);
        const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // In an event stream a line that starts with a colon is a comment, which clients ignore.
        // The case without pings ends through its 4 second read timeout, and by then the body must
        // not contain one.
        EXPECT_EQ(body.find(":\n\n") != std::string::npos, pc.want_ping) << body;
        EXPECT_EQ(body.find("data: "), std::string::npos) << "the prompt was still being processed: " << body;
        if (pc.want_ping) {
            // Only a lower bound is checked, because a ping sent before the interval has passed
            // would be wrong while a late one may just mean a busy machine.
            EXPECT_GE(waited, 1.0);
        }
    }
}


namespace {

// The prompt progress a stream reports: the processed count of each progress event.
std::vector<int> progress_of(int port, const json & body) {
    httplib::Client c = client(port);
    json            b = body;
    b["stream"]          = true;
    b["return_progress"] = true;
    auto r = c.Post("/completion", b.dump(), "application/json");
    EXPECT_TRUE(r);
    std::vector<int> processed;
    // The empty list differs from any progress a test expects, so a failed request also fails the
    // comparison at the caller.
    if (!r) return processed;
    EXPECT_EQ(r->status, 200) << r->body;
    for (const auto & d : sse_data(r->body)) {
        const json e = json::parse(d);
        if (e.contains("prompt_progress")) processed.push_back(e["prompt_progress"]["processed"].get<int>());
    }
    return processed;
}

// One memory of 256 cells shared by two slots, decoded in views of 64.
std::vector<std::string> shared_memory_args() {
    return { "-m", server_test_model_files().chat, "--port", "0", "-t", "2", "-c", "256", "-np", "2",
             "--kv-unified", "-b", "64", "-ub", "64", "--cache-ram", "0" };
}

} // namespace

// A full shared memory first drops the cached prompt of an idle slot, then halves the view: the second
// prompt fits once the first slot's 201 cells are free, and its views keep their full size.
TEST(server_gen_ctx, a_full_shared_memory_purges_an_idle_slot_before_halving) {
    server_process srv(shared_memory_args());
    ASSERT_TRUE(srv.wait_listening()) << srv.log();
    // The finished request leaves its 201 tokens cached in slot 0. Of the 256 cells 55 stay free,
    // which is too few even for the first view of 64 of the next prompt.
    post_to(srv.port, { { "prompt", std::string(200, 'x') }, { "n_predict", 1 }, { "id_slot", 0 } });
    EXPECT_EQ(progress_of(srv.port, { { "prompt", std::string(200, 'y') }, { "n_predict", 1 }, { "id_slot", 1 } }),
              (std::vector<int>{ 0, 64, 128, 192, 201 }));
    EXPECT_TRUE(srv.wait_log("purging slot 0 with 201 tokens")) << srv.log();
    const json again = post_to(srv.port, { { "prompt", std::string(200, 'x') }, { "n_predict", 1 }, { "id_slot", 0 } });
    // The default of -1 makes an answer without timings fail, instead of passing as one that
    // reused nothing.
    EXPECT_EQ(again.value("timings", json::object()).value("cache_n", -1), 0) << "slot 0 forgot its purged prompt";
}

// Two prompts running at once do not fit and no slot is idle: the views are halved down to one entry,
// then every running task fails, and the slots forget the prompt that was never wholly decoded (the same
// prompt later is processed again, not continued from a stale cache). The next step fills whole views again.
TEST(server_gen_ctx, a_failed_decode_leaves_no_stale_prompt_and_whole_views) {
    server_process srv(shared_memory_args());
    ASSERT_TRUE(srv.wait_listening()) << srv.log();
    const std::string p1 = std::string(200, 'y');
    // the first still generates while the second fills the memory
    const json e = post_to(srv.port, { { "prompt", { std::string(200, 'x'), p1 } }, { "n_predict", 40 }, { "ignore_eos", true } },
                           500);
    EXPECT_EQ(e["error"]["message"], "Context size has been exceeded.");

    // A prompt of 101 tokens takes one view of 64 and a rest of 37. Had the halved view size been
    // kept from the failure, the first step would be smaller than 64.
    EXPECT_EQ(progress_of(srv.port, { { "prompt", std::string(100, 'z') }, { "n_predict", 1 }, { "cache_prompt", false } }),
              (std::vector<int>{ 0, 64, 101 }));
    const json again = post_to(srv.port, { { "prompt", p1 }, { "n_predict", 4 }, { "temperature", 0 }, { "id_slot", 1 } });
    EXPECT_EQ(again.value("timings", json::object()).value("cache_n", -1), 0);
    const json fresh = post_to(srv.port, { { "prompt", p1 }, { "n_predict", 4 }, { "temperature", 0 }, { "id_slot", 1 },
                                           { "cache_prompt", false } });
    // The answer after the failure has to match one decoded with the cache off. The two defaults
    // differ, so answers that both lack content do not compare as equal.
    EXPECT_EQ(again.value("content", "?"), fresh.value("content", ""));
}

namespace {

// Polls of the abort callback: counts them, and stops the computation after `allow` of them.
struct abort_after {
    // Atomic because the computation uses two threads and the callback may be called from either.
    std::atomic<int> polls{ 0 };
    int              allow = -1; // -1: never stop

    static bool cb(void * data) {
        auto * a = static_cast<abort_after *>(data);
        const int n = ++a->polls;
        // With allow set to 6 the first six polls let the computation go on and the seventh stops
        // it. A negative value only counts.
        return a->allow >= 0 && n > a->allow;
    }
};

// Micro-batches of 4 split a view of 8 entries in two, which the test below relies on to stop
// between them. The context keeps the abort pointer, so the pointed-to object must outlive it.
vomba_context * tiny_context(vomba_model * m, abort_after * abort) {
    vomba_context_params cp = vomba_context_default_params();
    cp.n_ctx                = 256;
    cp.n_batch              = 8;
    cp.n_ubatch             = 4;
    cp.n_threads            = 2;
    cp.n_threads_batch      = 2;
    if (abort != nullptr) {
        cp.abort_callback      = abort_after::cb;
        cp.abort_callback_data = abort;
    }
    return vomba_init_from_model(m, cp);
}

} // namespace

// A view stopped in its second micro-batch leaves the first in the memory: decoding the same entries
// again is refused until the view is undone, and afterwards gives what a clean decode gives.
TEST(server_gen_decode, a_view_stopped_midway_decodes_again_once_undone) {
    vomba_model_params mp = vomba_model_default_params();
    vomba_model *      m  = vomba_model_load_from_file(server_test_model_files().chat.c_str(), mp);
    ASSERT_NE(m, nullptr);
    const vomba_vocab * vocab = vomba_model_get_vocab(m);
    const int32_t       n_vocab = vomba_vocab_n_tokens(vocab);

    server_batch view;
    view.init(8, 0);
    for (vomba_token t = 0; t < 8; ++t) {
        // Tokens 10 to 17 at positions 0 to 7 of sequence 0; only the last entry asks for logits.
        common_batch_add(view.batch, 10 + t, t, { 0 }, t == 7);
    }

    // polls of one micro-batch of 4 entries, counted on a fresh context
    abort_after counter;
    vomba_context * ctx_count = tiny_context(m, &counter);
    ASSERT_NE(ctx_count, nullptr);
    // Copies the struct but not its arrays: both refer to the same entries, and lowering n_tokens
    // here leaves the view at 8.
    vomba_batch first_half = view.batch;
    first_half.n_tokens    = 4;
    ASSERT_EQ(vomba_decode(ctx_count, first_half), 0);
    // Waits for the computation to finish, so that the count read afterwards is complete.
    vomba_synchronize(ctx_count);
    vomba_free(ctx_count);
    ASSERT_GT(counter.polls.load(), 0);

    vomba_context * ctx_ref = tiny_context(m, nullptr);
    ASSERT_EQ(vomba_decode(ctx_ref, view.batch), 0);
    const float *      l_ref = vomba_get_logits_ith(ctx_ref, -1);
    // Copied out, because the logits belong to the context that is freed next.
    std::vector<float> want(l_ref, l_ref + n_vocab);
    vomba_free(ctx_ref);

    abort_after     stop;
    // Allows exactly the polls one micro-batch needs, so the first one completes and the first
    // poll of the second stops the decode.
    stop.allow          = counter.polls.load();
    vomba_context * ctx = tiny_context(m, &stop);
    ASSERT_NE(ctx, nullptr);
    vomba_memory_t mem = vomba_get_memory(ctx);
    ASSERT_EQ(vomba_decode(ctx, view.batch), 2);
    EXPECT_EQ(vomba_memory_seq_pos_max(mem, 0), 3) << "the first micro-batch stays";
    // Lifts the limit, so the refusal that follows can come only from the positions 0 to 3 still
    // in memory and not from the callback.
    stop.allow = -1;
    EXPECT_EQ(vomba_decode(ctx, view.batch), -1) << "the kept positions clash with the view";

    ASSERT_TRUE(server_undo_view(ctx, view.batch));
    // A maximum position of -1 means that the sequence is empty: the undo took out the entries of
    // the first micro-batch as well.
    EXPECT_EQ(vomba_memory_seq_pos_max(mem, 0), -1);
    ASSERT_EQ(vomba_decode(ctx, view.batch), 0);
    const float * l = vomba_get_logits_ith(ctx, -1);
    // Compared exactly, without a tolerance. The reference context uses the same thread count and
    // the same micro-batch split, so leftovers of the stopped decode are what could make a
    // difference.
    EXPECT_EQ(std::vector<float>(l, l + n_vocab), want);
    vomba_free(ctx);
    vomba_model_free(m);
}

// A model whose file carries no vocabulary: text cannot be tokenized, token ids are served.
TEST(server_gen_no_vocab, text_is_refused_and_token_ids_are_served) {
    tiny_model_spec spec = tiny_model_spec_reference(ZARN_TYPE_F32);
    spec.n_ctx           = 512;
    const std::string model = testing::TempDir() + "server-no-vocab-" + std::to_string(getpid()) + ".vorf";
    {
        // The inner scope ends the writer's life before the server opens the file.
        tiny_model file(spec); // the kit's plain model names no tokenizer
        ASSERT_TRUE(file.write(model));
    }
    server_process srv({ "-m", model, "--port", "0", "-t", "2", "-c", "256", "-np", "1" });
    // The result is kept and checked only after the file is removed, so a server that fails to
    // start leaves no model behind.
    const bool listening = srv.wait_listening();
    std::remove(model.c_str());
    ASSERT_TRUE(listening) << srv.log();

    const json e = post_to(srv.port, { { "prompt", "hello" }, { "n_predict", 4 } }, 400);
    EXPECT_EQ(e["error"]["message"], "the model has no vocabulary");
    EXPECT_EQ(e["error"]["type"], "invalid_request_error");

    const json r = post_to(srv.port, { { "prompt", json::array({ 1, 2, 3 }) }, { "n_predict", 4 }, { "temperature", 0 },
                                       { "ignore_eos", true }, { "return_tokens", true } });
    EXPECT_EQ(r["tokens_predicted"], 4) << r.dump();
    EXPECT_EQ(r["tokens"].size(), 4u) << r.dump();
    EXPECT_EQ(r["content"], "") << "ids without a vocabulary have no text";
}

// With --backend-sampling each slot's chain runs inside the graph; its tokens are the host path's.
TEST(server_gen_backend_sampling, graph_sampling_gives_the_host_tokens) {
    const std::string model = server_test_model_files().chat;
    server_process host({ "-m", model, "--port", "0", "-t", "2", "-c", "512", "-np", "2" });
    server_process graph({ "-m", model, "--port", "0", "-t", "2", "-c", "512", "-np", "2", "--backend-sampling" });
    ASSERT_TRUE(host.wait_listening()) << host.log();
    ASSERT_TRUE(graph.wait_listening()) << graph.log();

    const struct {
        json         params;
        const char * why;
    } cases[] = {
        { { { "temperature", 0 } }, "greedy: the graph's argmax" },
        { { { "temperature", 1.5 }, { "top_k", 5 }, { "top_p", 1.0 }, { "min_p", 0.0 }, { "seed", 11 } },
          "top-k, temperature and a seeded draw, all in the graph" },
        { { { "temperature", 0.9 }, { "top_k", 8 }, { "repeat_penalty", 1.3 }, { "repeat_last_n", 16 }, { "top_p", 1.0 },
            { "min_p", 0.0 }, { "seed", 5 } },
          "penalties read the slot's history through the graph's inputs" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        // Both servers get this same body, including backend_sampling, so the command line option
        // is the only difference between them. The fixed seeds in the sampled cases make the draws
        // repeatable.
        json body = { { "prompt", "tell me a story" }, { "n_predict", 12 }, { "ignore_eos", true },
                      { "cache_prompt", false }, { "return_tokens", true }, { "backend_sampling", true } };
        // Lays the sampling parameters of the case over the common fields.
        body.update(c.params);
        const json want = post_to(host.port, body);
        const json got  = post_to(graph.port, body);
        // An error answer has no tokens; without this check two failing servers could look like
        // agreeing ones.
        ASSERT_TRUE(want.contains("tokens")) << want.dump();
        EXPECT_EQ(got["tokens"], want["tokens"]);
    }
}
