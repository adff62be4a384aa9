// LoRA adapters through the real vomba-server: the adapter list and its scales on /lora-adapters, and
// per-request adapter scales changing what a completion computes.

#include "server-fixture.h"
#include "vomba.h"
#include "tiny-lora.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

using json = nlohmann::ordered_json;

namespace {

// Starts one server process with three small adapter files and checks over HTTP how adapter scales
// are listed, set and applied to completions. The suite setup writes the files and launches the
// server, and the fixture tests then talk to that same process, so a scale posted by one test
// stays in force for the next. Requests go through one helper, and a second one reduces a
// completion to its tokens and probabilities so that two runs can be compared as JSON. A separate
// test starts its own server because it needs a different launch flag.
class server_lora : public testing::Test {
  protected:
    // Adapter 0 is plain; 1 holds the same pairs with activation tokens; 2 is another activated one.
    static void SetUpTestSuite() {
        // the activation text as the served vocabulary cuts it
        vomba_model_params mp = vomba_model_default_params();
        // Tokenizing needs no weights, so just the vocabulary is loaded.
        mp.vocab_only         = true;
        vomba_model * vm      = vomba_model_load_from_file(server_test_model_files().chat.c_str(), mp);
        ASSERT_NE(vm, nullptr);
        std::vector<vomba_token> inv(32);
        // Both flags are false: no extra tokens are added around the text, and it is cut as plain
        // text rather than parsed as a special token.
        const int n = vomba_tokenize(vomba_model_get_vocab(vm), k_invocation, (int32_t) strlen(k_invocation), inv.data(),
                                     (int32_t) inv.size(), false, false);
        vomba_model_free(vm);
        // A negative count, which reports a buffer that is too small, fails here as well as a
        // single token; the activation sequence has to span several tokens.
        ASSERT_GT(n, 1);
        inv.resize((size_t) n);
        invocation.assign(inv.begin(), inv.end());

        // the shapes of the served decoder's weights (its vocabulary size does not enter them)
        const tiny_model m(tiny_model_spec_reference());
        for (int k = 0; k < 3; ++k) {
            tiny_lora l("vomba");
            if (k > 0) {
                l.invocation_tokens = invocation;
            }
            // Adapters 0 and 1 both use seeds 3, 4 and 5 for their three pairs, so they differ in
            // the activation tokens alone; adapter 2 uses 20, 21 and 22.
            const uint64_t seed = k == 2 ? 20 : 3;
            l.pair(m, "blk.0.attn_q.weight", 8, seed).pair(m, "blk.1.ffn_down.weight", 8, seed + 1);
            l.pair(m, "blk.0.attn_v.weight", 8, seed + 2);
            // The process id keeps parallel runs from sharing files. The path is recorded before
            // the write, so teardown also removes a file whose write failed.
            paths.push_back(testing::TempDir() + "server-lora-" + std::to_string(getpid()) + "-" + std::to_string(k) + ".vorf");
            ASSERT_TRUE(l.write(paths.back()));
        }
        // The order of the paths decides the ids: paths[0] becomes adapter 0, and the tests rely
        // on that. Port 0 asks for a free port, which requests read back from srv->port.
        srv = new server_process({ "-m", server_test_model_files().chat, "--port", "0", "-t", "2", "-c", "1024", "-np",
                                   "2", "--lora", paths[0] + "," + paths[1] + "," + paths[2] });
        ASSERT_TRUE(srv->wait_listening()) << srv->log();
    }
    static void TearDownTestSuite() {
        // Still null if setup stopped before the launch, in which case delete does nothing.
        delete srv;
        srv = nullptr;
        for (const std::string & p : paths) {
            std::remove(p.c_str());
        }
    }
    // The body is used for POST and ignored for GET.
    static httplib::Result request(const char * method, const char * path, const json & body = json()) {
        httplib::Client c = server_test_client(srv->port);
        return std::string(method) == "GET" ? c.Get(path) : c.Post(path, body.dump(), "application/json");
    }
    // The tokens of a short greedy completion with the given adapter list (null: none named), with their
    // probabilities where the answer carries them (only for tokens that end a whole character).
    static json probs(const json & lora, const std::string & prompt = "hello there") {
        // Temperature 0 makes runs repeatable, and without prompt caching each call computes its
        // whole prompt under its own scales instead of reusing results from an earlier request.
        json body = { { "prompt", prompt }, { "n_predict", 8 }, { "temperature", 0 }, { "n_probs", 3 },
                      { "cache_prompt", false }, { "return_tokens", true } };
        if (!lora.is_null()) {
            body["lora"] = lora;
        }
        auto r = request("POST", "/completion", body);
        EXPECT_TRUE(r);
        // ASSERT macros need a void function, so the failure is recorded by EXPECT and a null
        // value is returned by hand.
        if (!r) return json();
        EXPECT_EQ(r->status, 200) << r->body;
        const json j = json::parse(r->body);
        // A missing token list throws, while missing probabilities become null.
        return json{ { "tokens", j.at("tokens") }, { "probs", j.value("completion_probabilities", json()) } };
    }
    static json scales(double s0, double s1, double s2) {
        return json::array({ { { "id", 0 }, { "scale", s0 } }, { { "id", 1 }, { "scale", s1 } }, { { "id", 2 }, { "scale", s2 } } });
    }
    static constexpr const char * k_invocation = "<|go|>";
    static server_process *         srv;
    static std::vector<std::string> paths;
    static std::vector<uint32_t>    invocation;
};

server_process *         server_lora::srv = nullptr;
std::vector<std::string> server_lora::paths;
std::vector<uint32_t>    server_lora::invocation;

TEST_F(server_lora, the_list_and_its_scales) {
    auto r = request("GET", "/lora-adapters");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    json list = json::parse(r->body);
    ASSERT_EQ(list.size(), 3u) << list.dump();
    for (size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(list[k].at("id"), k);
        EXPECT_EQ(list[k].at("path"), paths[k]);
    }
    EXPECT_FALSE(list[0].contains("alora_invocation_tokens")) << "a plain adapter has none";
    EXPECT_EQ(list[1].at("alora_invocation_tokens"), json(invocation)) << "the file's activation tokens";
    EXPECT_EQ(list[1].at("alora_invocation_string"), k_invocation);

    // The steps build on each other: 0.25 is set first so that the drop to 0 in the second step is
    // visible, and the last puts adapter 0 back to 1. An unknown id is accepted here with status
    // 200, unlike in a completion request.
    const struct { json body; double scale; const char * why; } steps[] = {
        { json::array({ { { "id", 0 }, { "scale", 0.25 } } }), 0.25, "the scale given for id 0" },
        { json::array({ { { "id", 7 }, { "scale", 2.0 } } }), 0.0, "an id naming no adapter: the loaded one drops to 0" },
        { json::array({ { { "id", 0 }, { "scale", 1.0 } } }), 1.0, "back to the load scale" },
    };
    for (const auto & st : steps) {
        auto p = request("POST", "/lora-adapters", st.body);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->status, 200) << st.why << ": " << p->body;
        auto g = request("GET", "/lora-adapters");
        ASSERT_TRUE(g);
        EXPECT_EQ(json::parse(g->body)[0].at("scale"), st.scale) << st.why;
    }
}

TEST_F(server_lora, request_scales_change_the_computation) {
    // The server is shared, so the scale is set here rather than assumed; a 0 left by another test
    // would make the default run equal the one with the adapter off.
    auto set = request("POST", "/lora-adapters", json::array({ { { "id", 0 }, { "scale", 1.0 } } }));
    ASSERT_TRUE(set);
    const json off  = probs(json::array({ { { "id", 0 }, { "scale", 0.0 } } }));
    const json on   = probs(json::array({ { { "id", 0 }, { "scale", 2.0 } } }));
    const json dflt = probs(json());
    // Repeats the first request after two runs with the adapter on, so anything kept from those
    // would show as a difference.
    const json off2 = probs(json::array({ { { "id", 0 }, { "scale", 0.0 } } }));
    EXPECT_NE(on, off) << "a scaled adapter must move the probabilities";
    EXPECT_EQ(off2, off) << "switching it off again gives the unadapted answer, not a stale graph";
    EXPECT_NE(dflt, off) << "without a list the server's scale 1 applies";
}

TEST_F(server_lora, an_activated_adapter_applies_from_its_invocation) {
    const std::string with    = std::string("tell me ") + k_invocation + " more";
    const std::string without = "tell me nothing more";
    const json base_with    = probs(scales(0, 0, 0), with);
    const json base_without = probs(scales(0, 0, 0), without);
    // The same scale of 4 on twins with identical weights: a difference between these two runs can
    // come only from where in the prompt the adapter starts to act.
    const json plain_with   = probs(scales(4, 0, 0), with);
    const json alora_with   = probs(scales(0, 4, 0), with);
    EXPECT_NE(alora_with, base_with) << "after the invocation the adapter applies";
    EXPECT_NE(alora_with, plain_with) << "before the invocation it does not (the plain twin applies everywhere)";
    EXPECT_EQ(probs(scales(0, 4, 0), without), base_without) << "a prompt without the invocation: switched off";

    // Adapters 1 and 2 both carry activation tokens and both have a nonzero scale, a combination
    // the server must refuse.
    json body = { { "prompt", with }, { "n_predict", 2 }, { "lora", scales(0, 1, 1) } };
    auto r    = request("POST", "/completion", body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << r->body;
    EXPECT_NE(r->body.find("Cannot run multiple aLoRAs in a single request"), std::string::npos) << r->body;
}

TEST(server_lora_start, adapters_loaded_without_apply_start_at_scale_0) {
    // the batching step applies the list's scales: a list left at 1 would apply the adapter anyway
    const tiny_model m(tiny_model_spec_reference());
    tiny_lora        l("vomba");
    l.pair(m, "blk.0.attn_q.weight", 8, 3);
    const std::string path = testing::TempDir() + "server-lora-noapply-" + std::to_string(getpid()) + ".vorf";
    ASSERT_TRUE(l.write(path));
    server_process srv({ "-m", server_test_model_files().chat, "--port", "0", "-t", "2", "-c", "512", "--lora", path,
                         "--lora-init-without-apply" });
    ASSERT_TRUE(srv.wait_listening()) << srv.log();
    httplib::Client c = server_test_client(srv.port);
    auto            r = c.Get("/lora-adapters");
    // Removed ahead of the checks below, so that a failure there leaves no file behind.
    std::remove(path.c_str());
    ASSERT_TRUE(r);
    EXPECT_EQ(json::parse(r->body)[0].at("scale"), 0.0) << r->body;
}

TEST_F(server_lora, an_unknown_adapter_id_is_the_clients_error) {
    // Loaded ids run from 0 to 2, so 3 is the first invalid one. Each case must be answered with
    // 400, and the next request shows that the server is still running.
    const struct { json lora; const char * why; } cases[] = {
        { json::array({ { { "id", 3 }, { "scale", 1.0 } } }), "one past the loaded adapters" },
        { json::array({ { { "id", -1 }, { "scale", 1.0 } } }), "a negative id" },
        { json::array({ { { "scale", 1.0 } } }), "an element without an id" },
    };
    for (const auto & c : cases) {
        json body = { { "prompt", "hi" }, { "n_predict", 2 }, { "lora", c.lora } };
        auto r    = request("POST", "/completion", body);
        ASSERT_TRUE(r) << c.why;
        EXPECT_EQ(r->status, 400) << c.why << ": " << r->body;
    }
}

} // namespace
