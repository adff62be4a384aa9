// Speculative decoding over HTTP against the real vomba-server: greedy answers with drafts are the answers
// without them (an n-gram kind, a draft model, an EAGLE3 head over a 4-layer decoder, a target's own
// next-token-prediction block), and a draft kind that cannot be set up leaves the server serving without drafts.

#include "ngram-cache.h"
#include "server-fixture.h"
#include "server-model.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using json = nlohmann::ordered_json;

namespace {

std::vector<std::string> base_args() {
    return { "-m", server_test_model_files().chat, "--port", "0", "-t", "2", "-c", "2048", "-np", "2" };
}

json complete(int port, const json & body) {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(5);
    c.set_read_timeout(120);
    auto r = c.Post("/completion", body.dump(), "application/json");
    EXPECT_TRUE(r);
    if (!r) return json();
    EXPECT_EQ(r->status, 200) << r->body;
    return json::parse(r->body);
}

const json k_request = { { "prompt", "abc abc abc abc abc abc abc abc abc abc abc abc" }, { "n_predict", 48 },
                         { "temperature", 0 }, { "cache_prompt", false } };

enum spec_drafts { DRAFTS_ANY, DRAFTS_NONE, DRAFTS_MADE, DRAFTS_ACCEPTED }; // what the timings report

struct spec_case {
    std::vector<std::string> args;
    const char *             log; // must be in the log; null: nothing asked
    spec_drafts              drafts;
    const char *             why;
};

// What must not change with drafts: the text, the tokens, how many and why the answer stopped.
json answer_of(const json & res) {
    json a;
    for (const char * key : { "tokens_predicted", "stop_type", "content", "tokens" }) {
        if (res.contains(key)) {
            a[key] = res[key];
        }
    }
    return a;
}

// The plain greedy answer of a server started with base, then each case's answer next to it.
void expect_answers_as_without_drafts(const std::vector<std::string> & base, const std::vector<spec_case> & cases,
                                      const json & request = k_request) {
    json plain;
    {
        server_process srv(base);
        ASSERT_TRUE(srv.wait_listening()) << srv.log();
        plain = answer_of(complete(srv.port, request));
    }
    ASSERT_FALSE(plain.value("content", "").empty());
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<std::string> args = base;
        args.insert(args.end(), c.args.begin(), c.args.end());
        server_process srv(args);
        ASSERT_TRUE(srv.wait_listening()) << srv.log();
        const json res = complete(srv.port, request);
        EXPECT_EQ(answer_of(res).dump(), plain.dump());
        // a draft memory out of step with the target's refuses the batches it mirrors
        EXPECT_EQ(srv.settled_log().find("failed to process the batch"), std::string::npos) << srv.log();
        if (c.log != nullptr) {
            EXPECT_TRUE(srv.wait_log(c.log)) << srv.log();
        }
        if (c.drafts == DRAFTS_ANY) {
            continue;
        }
        ASSERT_TRUE(res.contains("timings")) << res.dump();
        const int n = res["timings"].value("draft_n", 0);
        if (c.drafts == DRAFTS_NONE) {
            EXPECT_EQ(n, 0) << res.dump();
        } else {
            EXPECT_GT(n, 0) << res.dump();
        }
        if (c.drafts == DRAFTS_ACCEPTED) {
            EXPECT_GT(res["timings"].value("draft_n_accepted", 0), 0) << res.dump();
        }
    }
}

} // namespace

TEST(server_spec, greedy_answers_are_the_same_with_drafts) {
    expect_answers_as_without_drafts(base_args(), {
        { { "--spec-type", "ngram-simple", "--spec-ngram-simple-size-n", "2", "--spec-ngram-simple-size-m", "8" }, nullptr,
          DRAFTS_ANY, "drafts from the history" },
        { { "--spec-type", "ngram-mod", "--spec-ngram-mod-n-match", "2", "--spec-ngram-mod-n-min", "1" }, nullptr,
          DRAFTS_ANY, "drafts from the shared table" },
        { { "--spec-type", "draft-simple", "-md", server_test_model_files().chat, "--spec-draft-n-max", "4" }, nullptr,
          DRAFTS_ACCEPTED, "the model as its own draft model" },
        { { "--spec-type", "draft-simple", "-md", server_test_model_files().moe, "--spec-draft-n-max", "4" }, nullptr,
          DRAFTS_MADE, "another model's drafts, mostly rejected: their rows leave the draft memory" },
        { { "--spec-type", "draft-simple", "-md", server_test_model_files().swa, "--spec-draft-n-max", "4" }, nullptr,
          DRAFTS_MADE, "a draft model whose memory keeps a sliding window" },
        { { "--spec-type", "draft-simple" }, "failed to initialize speculative decoding context: ", DRAFTS_ANY,
          "draft-simple without a draft model serves without drafts" },
    });
}

// A hybrid target cannot drop rejected draft tokens from its recurrent state: it goes back to the
// checkpoint taken before the draft and decodes the accepted ones again, so answers stay the plain ones.
TEST(server_spec, a_hybrid_model_answers_as_without_drafts) {
    const std::string & hybrid = server_test_model_files().hybrid;
    expect_answers_as_without_drafts({ "-m", hybrid, "--port", "0", "-t", "2", "-c", "2048", "-np", "2" }, {
        { { "--spec-type", "ngram-simple", "--spec-ngram-simple-size-n", "2", "--spec-ngram-simple-size-m", "8" }, nullptr,
          DRAFTS_ANY, "drafts from the history" },
        { { "--spec-type", "draft-simple", "-md", hybrid, "--spec-draft-n-max", "4" }, nullptr, DRAFTS_ACCEPTED,
          "the model as its own draft model: both memories keep their states" },
        { { "--spec-type", "draft-simple", "-md", server_test_model_files().chat, "--spec-draft-n-max", "4" }, nullptr,
          DRAFTS_MADE, "another model's drafts, mostly rejected" },
    });
}

// A delta-rule target rolls its recurrent states back over rejected draft tokens: answers stay the
// plain ones, whether the drafts are mostly accepted or mostly rejected.
TEST(server_spec, a_delta_rule_model_answers_as_without_drafts) {
    const std::string & delta = server_test_model_files().delta;
    expect_answers_as_without_drafts({ "-m", delta, "--port", "0", "-t", "2", "-c", "2048", "-np", "2" }, {
        { { "--spec-type", "ngram-simple", "--spec-ngram-simple-size-n", "2", "--spec-ngram-simple-size-m", "8" }, nullptr,
          DRAFTS_ANY, "drafts from the history" },
        { { "--spec-type", "draft-simple", "-md", delta, "--spec-draft-n-max", "4" }, nullptr, DRAFTS_ACCEPTED,
          "the model as its own draft model" },
        { { "--spec-type", "draft-simple", "-md", server_test_model_files().chat, "--spec-draft-n-max", "4" }, nullptr,
          DRAFTS_MADE, "another model's drafts, mostly rejected" },
    });
}

// Drafts near the end of a slot's context: the answer stops where plain decoding stops, at the limit.
TEST(server_spec, answers_reach_the_end_of_the_context_as_without_drafts) {
    const json request = { { "prompt", "abc abc abc abc abc abc abc abc abc abc abc abc" }, { "n_predict", 400 },
                           { "temperature", 0 }, { "cache_prompt", false }, { "return_tokens", true } };
    const std::vector<std::string> base = { "-m", server_test_model_files().chat, "--port", "0", "-t", "2",
                                            "-c", "256", "-np", "1" };
    expect_answers_as_without_drafts(base, {
        { { "--spec-type", "ngram-simple", "--spec-ngram-simple-size-n", "2", "--spec-ngram-simple-size-m", "8" }, nullptr,
          DRAFTS_ACCEPTED, "history drafts" },
        { { "--spec-type", "ngram-map-k", "--spec-ngram-map-k-size-n", "2", "--spec-ngram-map-k-size-m", "8" }, nullptr,
          DRAFTS_ANY, "key-only map drafts" },
        { { "--spec-type", "ngram-map-k4v", "--spec-ngram-map-k4v-size-n", "2", "--spec-ngram-map-k4v-size-m", "8" },
          nullptr, DRAFTS_ANY, "map drafts of a dominant continuation" },
        { { "--spec-type", "ngram-mod", "--spec-ngram-mod-n-match", "2", "--spec-ngram-mod-n-min", "1" }, nullptr,
          DRAFTS_ANY, "shared-table drafts" },
        { { "--spec-type", "ngram-cache" }, nullptr, DRAFTS_ANY, "drafts from the sequence's own counts" },
        { { "--spec-type", "draft-simple", "-md", server_test_model_files().chat, "--spec-draft-n-max", "4" }, nullptr,
          DRAFTS_ACCEPTED, "the model as its own draft model: every draft accepted up to the end" },
        { { "--spec-type", "draft-simple", "-md", server_test_model_files().moe, "--spec-draft-n-max", "4" }, nullptr,
          DRAFTS_MADE, "another model's drafts, mostly rejected, up to the end" },
    }, request);
}

// Two slots generating at once share each step's drafting and verification batches: each answer is the
// one plain decoding gives it.
TEST(server_spec, two_slots_drafting_at_once_answer_as_without_drafts) {
    const json requests[2] = {
        { { "prompt", "abc abc abc abc abc abc abc abc" }, { "n_predict", 96 }, { "temperature", 0 }, { "cache_prompt", false } },
        { { "prompt", "the cat sat on the mat, the cat" }, { "n_predict", 120 }, { "temperature", 0 }, { "cache_prompt", false } },
    };
    const auto answers = [&](const std::vector<std::string> & args, bool drafted) {
        std::vector<json> out(2);
        server_process srv(args);
        EXPECT_TRUE(srv.wait_listening()) << srv.log();
        if (srv.port < 0) {
            return out;
        }
        std::thread other([&] { out[1] = complete(srv.port, requests[1]); });
        out[0] = complete(srv.port, requests[0]);
        other.join();
        if (drafted) {
            EXPECT_EQ(srv.settled_log().find("failed to process the batch"), std::string::npos) << srv.log();
        }
        return out;
    };
    const std::vector<std::string> base = base_args();
    const std::vector<json> plain = answers(base, false);
    struct slots_case {
        std::vector<std::string> args;
        const char *             why;
    };
    const slots_case cases[] = {
        { { "--spec-type", "draft-simple", "-md", server_test_model_files().chat, "--spec-draft-n-max", "4" },
          "the model as its own draft model" },
        { { "--spec-type", "draft-simple", "-md", server_test_model_files().moe, "--spec-draft-n-max", "4" },
          "another model's drafts, mostly rejected" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<std::string> args = base;
        args.insert(args.end(), c.args.begin(), c.args.end());
        const std::vector<json> drafted = answers(args, true);
        for (size_t k = 0; k < 2; ++k) {
            ASSERT_FALSE(answer_of(plain[k]).value("content", "").empty());
            EXPECT_EQ(answer_of(drafted[k]).dump(), answer_of(plain[k]).dump()) << "request " << k;
            EXPECT_GT(drafted[k]["timings"].value("draft_n", 0), 0) << drafted[k].dump();
        }
    }
}

namespace {

// Files of this test: a decoder of 4 layers (an EAGLE3 head reads the inputs of its layers 1, 2, 3) and
// such a head, both over the server models' vocabulary; removed at the end of the scope.
struct head_files {
    head_files() {
        const std::string dir = testing::TempDir() + "spec-heads-" + std::to_string(getpid());
        target = dir + "-target.vorf";
        head   = dir + "-eagle3.vorf";
        mtp    = dir + "-mtp.vorf";
        tiny_model_spec t = tiny_model_spec_reference(ZARN_TYPE_F32, "vomba");
        t.n_layer = 4;
        t.n_ctx   = 8192;
        tiny_model_spec h = tiny_model_spec_reference(ZARN_TYPE_F32, "eagle3");
        h.n_layer = 1;
        h.seed    = 7;
        h.opt.eagle3_target_hidden = t.n_embd;
        // a target carrying one next-token-prediction block after its three layers
        tiny_model_spec m = tiny_model_spec_reference(ZARN_TYPE_F32, "hy_v3");
        tiny_model_spec_hy_v3(m, 1);
        m.n_ctx = 8192;
        ok = server_model_write(target, t) && server_model_write(head, h) && server_model_write(mtp, m);
    }
    ~head_files() {
        std::remove(target.c_str());
        std::remove(head.c_str());
        std::remove(mtp.c_str());
    }
    std::string target, head, mtp;
    bool        ok = false;
};

} // namespace

TEST(server_spec, draft_heads_draft_or_leave_the_server_serving_without_drafts) {
    head_files files;
    ASSERT_TRUE(files.ok);
    expect_answers_as_without_drafts({ "-m", files.target, "--port", "0", "-t", "2", "-c", "2048", "-np", "2" }, {
        { { "--spec-type", "draft-eagle3", "-md", files.head, "--spec-draft-n-max", "3" }, nullptr, DRAFTS_MADE,
          "an EAGLE3 head drafts from the target's layer inputs" },
        { { "--spec-type", "draft-mtp" },
          "failed to initialize speculative decoding context: no next-token-prediction context could be made on the target model",
          DRAFTS_NONE, "a target without next-token-prediction layers" },
        { { "--spec-type", "draft-dflash", "-md", files.head },
          "failed to initialize speculative decoding context: DFlash needs a block draft model (architecture 'dflash'); "
          "the draft model's architecture is 'eagle3'",
          DRAFTS_NONE, "block drafting without a block draft model" },
    });
}

// The target's own next-token-prediction block drafts: the answers are those without drafts.
TEST(server_spec, a_target_drafts_through_its_own_prediction_block) {
    head_files files;
    ASSERT_TRUE(files.ok);
    expect_answers_as_without_drafts({ "-m", files.mtp, "--port", "0", "-t", "2", "-c", "2048", "-np", "2" }, {
        { { "--spec-type", "draft-mtp", "--spec-draft-n-max", "3" }, nullptr, DRAFTS_MADE,
          "the block reads the target's hidden states" },
    });
}

TEST(server_spec, dynamic_lookup_cache_must_be_readable_and_is_written_back_at_shutdown) {
    const std::string missing = testing::TempDir() + "spec-lcd-missing-" + std::to_string(getpid()) + ".bin";
    {
        server_process srv({ "-m", server_test_model_files().chat, "--port", "0", "-t", "2", "--spec-type",
                             "ngram-mod,ngram-cache", "-lcd", missing });
        EXPECT_FALSE(srv.wait_listening()) << "served without the cache it was told to use";
        EXPECT_NE(srv.wait_exit(), 0);
        EXPECT_NE(srv.log().find("Couldn't read dynamic lookup cache: Unable to open file " + missing), std::string::npos)
            << srv.log();
    }

    const std::string path = testing::TempDir() + "spec-lcd-" + std::to_string(getpid()) + ".bin";
    { std::ofstream(path, std::ios::binary | std::ios::trunc); } // an empty cache to start from
    const std::vector<std::string> args = { "-m", server_test_model_files().chat, "--port", "0", "-t", "2",
                                            "--spec-type", "ngram-cache", "-lcd", path };
    std::string answer;
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "first run: from an empty file" : "second run: from what the first one wrote");
        server_process srv(args);
        ASSERT_TRUE(srv.wait_listening()) << srv.log();
        const json res = complete(srv.port, k_request);
        if (run == 0) {
            answer = res.value("content", "");
        } else {
            EXPECT_EQ(res.value("content", ""), answer);
        }
        srv.signal(SIGTERM);
        EXPECT_EQ(srv.wait_exit(), 0) << srv.log();
        EXPECT_GT(common_ngram_cache_load(path).size(), 0u) << "nothing written at shutdown";
    }
    // 12 prompt tokens and 48 generated ones, each counted after 1 to 4 tokens, and counted twice
    const common_ngram_cache cache = common_ngram_cache_load(path);
    int64_t total = 0;
    for (const auto & [ngram, part] : cache) {
        for (const auto & [token, count] : part) {
            total += count;
        }
    }
    EXPECT_GT(total, 2 * 4 * 48) << "the file holds fewer counts than two runs made";
    std::remove(path.c_str());
}
