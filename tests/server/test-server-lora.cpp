// LoRA adapters through the real vomba-server: the adapter list and its scales on /lora-adapters, and
// per-request adapter scales changing what a completion computes.

#include "server-fixture.h"
#include "tiny-lora.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdio>
#include <string>

using json = nlohmann::ordered_json;

namespace {

class server_lora : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        // the shapes of the served decoder's weights (its vocabulary size does not enter them)
        const tiny_model m(tiny_model_spec_reference());
        tiny_lora        l("vomba");
        l.invocation_tokens = { 'O', 'K' };
        l.pair(m, "blk.0.attn_q.weight", 8, 3).pair(m, "blk.1.ffn_down.weight", 8, 4).pair(m, "blk.1.attn_output.weight", 8, 5);
        adapter_path = testing::TempDir() + "server-lora-" + std::to_string(getpid()) + ".vorf";
        ASSERT_TRUE(l.write(adapter_path));
        srv = new server_process({ "-m", server_test_model_files().chat, "--port", "0", "-t", "2", "-c", "1024", "-np",
                                   "2", "--lora", adapter_path });
        ASSERT_TRUE(srv->wait_listening()) << srv->log();
    }
    static void TearDownTestSuite() {
        delete srv;
        srv = nullptr;
        std::remove(adapter_path.c_str());
    }
    static httplib::Result request(const char * method, const char * path, const json & body = json()) {
        httplib::Client c = server_test_client(srv->port);
        return std::string(method) == "GET" ? c.Get(path) : c.Post(path, body.dump(), "application/json");
    }
    // The token probabilities of a short greedy completion with the given adapter list (null: none named).
    static json probs(const json & lora) {
        json body = { { "prompt", "hello there" }, { "n_predict", 4 }, { "temperature", 0 }, { "n_probs", 3 },
                      { "cache_prompt", false } };
        if (!lora.is_null()) {
            body["lora"] = lora;
        }
        auto r = request("POST", "/completion", body);
        EXPECT_TRUE(r);
        if (!r) return json();
        EXPECT_EQ(r->status, 200) << r->body;
        return json::parse(r->body).at("completion_probabilities");
    }
    static server_process * srv;
    static std::string      adapter_path;
};

server_process * server_lora::srv = nullptr;
std::string      server_lora::adapter_path;

TEST_F(server_lora, the_list_and_its_scales) {
    auto r = request("GET", "/lora-adapters");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    json list = json::parse(r->body);
    ASSERT_EQ(list.size(), 1u) << list.dump();
    EXPECT_EQ(list[0].at("id"), 0);
    EXPECT_EQ(list[0].at("path"), adapter_path);
    EXPECT_EQ(list[0].at("scale"), 1.0);
    EXPECT_EQ(list[0].at("alora_invocation_tokens"), json::array({ 'O', 'K' })) << "the file's activation tokens";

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
    const json off  = probs(json::array({ { { "id", 0 }, { "scale", 0.0 } } }));
    const json on   = probs(json::array({ { { "id", 0 }, { "scale", 2.0 } } }));
    const json dflt = probs(json());
    const json off2 = probs(json::array({ { { "id", 0 }, { "scale", 0.0 } } }));
    EXPECT_NE(on, off) << "a scaled adapter must move the probabilities";
    EXPECT_EQ(off2, off) << "switching it off again gives the unadapted answer, not a stale graph";
    EXPECT_NE(dflt, off) << "without a list the server's scale 1 applies";
}

TEST_F(server_lora, an_unknown_adapter_id_is_the_clients_error) {
    const struct { json lora; const char * why; } cases[] = {
        { json::array({ { { "id", 1 }, { "scale", 1.0 } } }), "one past the loaded adapters" },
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
