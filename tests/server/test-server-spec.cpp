// Speculative decoding over HTTP against the real vomba-server: greedy answers with drafts are the answers
// without them, and a draft kind that cannot be set up leaves the server serving without drafts.

#include "server-fixture.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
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

} // namespace

TEST(server_spec, greedy_answers_are_the_same_with_drafts) {
    std::string plain;
    {
        server_process srv(base_args());
        ASSERT_TRUE(srv.wait_listening()) << srv.log();
        plain = complete(srv.port, k_request).value("content", "");
    }
    ASSERT_FALSE(plain.empty());
    struct spec_case {
        std::vector<std::string> args;
        const char *             log;        // must be in the log; null: nothing asked
        bool                     drafts;     // timings report drafted tokens
        const char *             why;
    };
    const spec_case cases[] = {
        { { "--spec-type", "ngram-simple", "--spec-ngram-simple-size-n", "2", "--spec-ngram-simple-size-m", "8" }, nullptr,
          false, "drafts from the history" },
        { { "--spec-type", "ngram-mod", "--spec-ngram-mod-n-match", "2", "--spec-ngram-mod-n-min", "1" }, nullptr, false,
          "drafts from the shared table" },
        { { "--spec-type", "draft-simple", "-md", server_test_model_files().chat, "--spec-draft-n-max", "4" }, nullptr, true,
          "the model as its own draft model" },
        { { "--spec-type", "draft-simple" }, "failed to initialize speculative decoding context: ", false,
          "draft-simple without a draft model serves without drafts" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<std::string> args = base_args();
        args.insert(args.end(), c.args.begin(), c.args.end());
        server_process srv(args);
        ASSERT_TRUE(srv.wait_listening()) << srv.log();
        const json res = complete(srv.port, k_request);
        EXPECT_EQ(res.value("content", ""), plain);
        if (c.log != nullptr) {
            EXPECT_NE(srv.log().find(c.log), std::string::npos) << srv.log();
        }
        if (c.drafts) {
            ASSERT_TRUE(res.contains("timings")) << res.dump();
            EXPECT_GT(res["timings"].value("draft_n", 0), 0) << res.dump();
            EXPECT_GT(res["timings"].value("draft_n_accepted", 0), 0) << res.dump();
        }
    }
}
