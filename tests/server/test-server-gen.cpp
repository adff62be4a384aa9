// Generation over HTTP against the real vomba-server: whole and streamed answers on the native and
// Completions routes, greedy output against a direct decode loop, concurrency, the prompt cache,
// disconnects and request errors.

#include "server-fixture.h"

#include "common.h"
#include "vomba.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

using json = nlohmann::ordered_json;

namespace {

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
    while ((pos = body.find("data: ", pos)) != std::string::npos) {
        const size_t end = body.find("\n\n", pos);
        out.push_back(body.substr(pos + 6, end - pos - 6));
        pos = end;
    }
    return out;
}

class server_gen : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        srv = new server_process({ "-m", server_test_model_files().chat, "--port", "0", "-t", "2", "-c", "2048", "-np", "4" });
        ASSERT_TRUE(srv->wait_listening()) << srv->log();
    }
    static void TearDownTestSuite() {
        delete srv;
        srv = nullptr;
    }
    static json post(const char * path, const json & body, int expect = 200) {
        httplib::Client c = client(srv->port);
        auto            r = c.Post(path, body.dump(), "application/json");
        EXPECT_TRUE(r);
        if (!r) return json();
        EXPECT_EQ(r->status, expect) << r->body;
        return json::parse(r->body);
    }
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

TEST_F(server_gen, streamed_events_join_to_the_whole_answer) {
    const json body = { { "prompt", "hi" }, { "n_predict", 8 }, { "temperature", 0 } };
    const json whole = post("/completion", body);
    json s = body;
    s["stream"] = true;
    const std::string events = post_raw("/completion", s);
    std::string       joined;
    for (const auto & d : sse_data(events)) {
        ASSERT_NE(d, "[DONE]") << "a native stream has no closing event";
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
    for (size_t i = 0; i + 1 < data.size(); ++i) {
        joined_oai += json::parse(data[i])["choices"][0]["text"].get<std::string>();
    }
    EXPECT_EQ(joined_oai, whole_oai["choices"][0]["text"].get<std::string>());
    EXPECT_EQ(whole_oai["choices"][0]["text"], whole["content"]);
    EXPECT_EQ(whole_oai["object"], "text_completion");
    EXPECT_EQ(whole_oai["choices"][0]["finish_reason"], "length");
}

TEST_F(server_gen, several_prompts_and_choices) {
    const json r = post("/v1/completions", { { "prompt", { "a", "b" } }, { "n", 2 }, { "max_tokens", 2 } });
    ASSERT_EQ(r["choices"].size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(r["choices"][i]["index"], i);
    }
}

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
        const float * logits = vomba_get_logits_ith(ctx, -1);
        vomba_token   best   = 0;
        for (vomba_token t = 1; t < n_vocab; ++t) {
            if (logits[t] > logits[best]) best = t;
        }
        want.push_back(best);
        if (vomba_vocab_is_eog(vocab, best)) break;
        vomba_batch one = vomba_batch_get_one(&best, 1);
        ASSERT_EQ(vomba_decode(ctx, one), 0);
    }
    vomba_free(ctx);
    vomba_model_free(m);
    EXPECT_EQ(got, want);
}

TEST_F(server_gen, concurrent_greedy_requests_equal_sequential_ones) {
    const std::vector<std::string> prompts = { "one", "two two", "three three three", "four" };
    std::vector<std::string>       seq;
    for (const auto & p : prompts) {
        seq.push_back(post("/completion", { { "prompt", p }, { "n_predict", 12 }, { "temperature", 0 } })["content"]);
    }
    std::vector<std::string> par(prompts.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < prompts.size(); ++i) {
        threads.emplace_back([&, i] {
            httplib::Client c = client(srv->port);
            auto r = c.Post("/completion", json{ { "prompt", prompts[i] }, { "n_predict", 12 }, { "temperature", 0 }, { "cache_prompt", false } }.dump(),
                            "application/json");
            if (r && r->status == 200) par[i] = json::parse(r->body)["content"];
        });
    }
    for (auto & t : threads) t.join();
    EXPECT_EQ(par, seq);
}

TEST_F(server_gen, a_repeated_prompt_reuses_the_cache) {
    const json body = { { "prompt", "the cached prompt" }, { "n_predict", 2 }, { "temperature", 0 }, { "id_slot", 1 } };
    post("/completion", body);
    const json again = post("/completion", body);
    EXPECT_EQ(again["timings"]["cache_n"].get<int>(), again["tokens_evaluated"].get<int>() - 1);
}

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
    req.content_receiver = [&](const char *, size_t, uint64_t, uint64_t) { return ++chunks < 2; };
    c.send(req);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (srv.log().find("cancel task") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_NE(srv.log().find("cancel task"), std::string::npos) << srv.log();
    // the slot is free again: a new request is served at once
    auto r = c.Post("/completion", json{ { "prompt", "x" }, { "n_predict", 1 } }.dump(), "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
}

TEST_F(server_gen, request_errors) {
    struct err_case {
        const char * path;
        const char * body;
        int          status;
        const char * message;
    };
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
    const json r = post("/completion", { { "prompt", "x" }, { "logit_bias", { { "4294967338", 5 } } }, { "n_predict", 1 } });
    EXPECT_EQ(r["generation_settings"]["logit_bias"], json::array()) << "an id past 32 bits biases nothing";
    const json m = post("/completion", { { "prompt", "x" }, { "max_tokens", 5 }, { "n_predict", 7 } });
    EXPECT_EQ(m["generation_settings"]["n_predict"], 7);
}
