// Context checkpoints over HTTP: a sliding-window model whose window cache no longer holds the start of
// a long cached prompt continues a later request from a saved checkpoint, and answers as a fresh
// server does; the list of checkpoints is bounded, invalidated ones go, and checkpoints travel with
// the prompt cache but not through slot files.

#include "server-fixture.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <regex>
#include <string>
#include <unistd.h>

using json = nlohmann::ordered_json;

namespace {

// Prompts of one token per character; 300 characters are more than the window cache's 256 cells.
std::string text_of(char first, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += (char) ('a' + (first - 'a' + i * 7) % 26);
    }
    return s;
}

const std::string k_a = text_of('a', 300);
const std::string k_c = text_of('c', 300);
// a turn shorter than the window: what it generates sees the tokens before it through the window
const std::string k_d = "Dq";
const std::string k_e = text_of('e', 300);
const std::string k_f = "Fx";
const std::string k_g = "Gm";

struct answer {
    std::vector<int>    tokens;
    std::vector<double> logprobs; // of the chosen tokens, one per piece of whole characters: the greedy
                                  // tokens alone hardly see the window
    int                 cache_n = -1;
    std::string         content;
};

// Equal tokens, and log-probabilities within what a different batch split changes in f32 (through the
// half-precision GELU table up to about 1e-3); a lost window moves them by several hundredths.
void expect_same(const answer & got, const answer & want) {
    EXPECT_EQ(got.tokens, want.tokens);
    ASSERT_EQ(got.logprobs.size(), want.logprobs.size());
    for (size_t i = 0; i < got.logprobs.size(); ++i) {
        EXPECT_NEAR(got.logprobs[i], want.logprobs[i], 1e-3) << "token " << i;
    }
}

// Greedy tokens with their log-probabilities; extra members go into the body.
answer complete(int port, const std::string & prompt, bool cache_prompt = true, const json & extra = json::object()) {
    httplib::Client c = server_test_client(port);
    json body = { { "prompt", prompt }, { "n_predict", 8 }, { "temperature", 0 }, { "return_tokens", true },
                  { "n_probs", 1 }, { "cache_prompt", cache_prompt } };
    body.update(extra);
    auto r = c.Post("/completion", body.dump(), "application/json");
    answer a;
    EXPECT_TRUE(r);
    if (!r) return a;
    EXPECT_EQ(r->status, 200) << r->body;
    const json j = json::parse(r->body);
    a.tokens  = j.value("tokens", std::vector<int>());
    a.cache_n = j["timings"].value("cache_n", -1);
    a.content = j.value("content", "");
    for (const auto & p : j.value("completion_probabilities", json::array())) {
        a.logprobs.push_back(p.value("logprob", 0.0));
    }
    return a;
}

size_t count_of(const std::string & text, const std::string & what) {
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) n++;
    return n;
}

// The n_tokens of every "created context checkpoint i of n" line, and the largest i.
std::vector<long> created_checkpoints(const std::string & log, int & i_max) {
    std::vector<long> out;
    const std::regex  re("created context checkpoint ([0-9]+) of ([0-9]+) \\(pos_min = -?[0-9]+, pos_max = -?[0-9]+, "
                          "n_tokens = ([0-9]+)");
    i_max = 0;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator(); ++it) {
        i_max = std::max(i_max, std::stoi((*it)[1]));
        out.push_back(std::stol((*it)[3]));
    }
    return out;
}

std::vector<std::string> server_args(const std::vector<std::string> & extra,
                                     const std::string & model = server_test_model_files().swa) {
    std::vector<std::string> a = { "-m", model, "--port", "0", "-t", "2", "-c", "1024",
                                   "-np", "1", "-b", "64", "-ub", "64", "-lv", "4" };
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
}

} // namespace

TEST(server_ckpt, a_restored_checkpoint_answers_as_a_fresh_server) {
    const std::string slot_dir = testing::TempDir() + "ckpt-slots-" + std::to_string(getpid()) + "/";
    ASSERT_EQ(system(("mkdir -p " + slot_dir).c_str()), 0);
    server_process with({ server_args({ "--ctx-checkpoints", "3", "--checkpoint-min-step", "0", "--slot-save-path",
                                        slot_dir }) });
    server_process without({ server_args({ "--ctx-checkpoints", "0" }) });
    ASSERT_TRUE(with.wait_listening()) << with.log();
    ASSERT_TRUE(without.wait_listening()) << without.log();

    // A conversation: a long prompt, its extension past the window cache, then a turn that diverges
    // right after the first prompt, where only a checkpoint still holds the window before it.
    for (server_process * s : { &with, &without }) {
        complete(s->port, k_a);
        complete(s->port, k_a + k_c);
    }
    const answer again_d = complete(without.port, k_a + k_d);
    EXPECT_EQ(again_d.cache_n, 0) << "without checkpoints the prompt is processed again";
    EXPECT_TRUE(without.wait_log("forcing full prompt re-processing due to lack of cache data")) << without.log();
    EXPECT_EQ(count_of(without.log(), "created context checkpoint"), 0u);
    const answer fresh_d = complete(without.port, k_a + k_d, false);
    EXPECT_EQ(fresh_d.cache_n, 0);
    expect_same(again_d, fresh_d);

    const std::string log_before = with.settled_log();
    const answer      got_d      = complete(with.port, k_a + k_d);
    const std::string log_d      = with.settled_log().substr(log_before.size());
    expect_same(got_d, fresh_d);
    // the checkpoint of the first prompt, 4 tokens before its end (start token and 300 characters),
    // less the one token decoded again
    EXPECT_EQ(got_d.cache_n, 296);
    EXPECT_NE(log_d.find("restored context checkpoint (pos_min = "), std::string::npos) << log_d;
    // the checkpoints of the extension lie past the divergence
    EXPECT_EQ(count_of(log_d, "erased invalidated context checkpoint"), 2u) << log_d;


    // checkpoints at 237 and 297 for the first prompt, 537 and 597 for its extension; at most 3 kept
    int               i_max   = 0;
    const std::vector<long> created = created_checkpoints(log_before, i_max);
    EXPECT_EQ(created, (std::vector<long>{ 237, 297, 537, 597 }));
    EXPECT_EQ(i_max, 3);
    EXPECT_EQ(count_of(log_before, "erasing old context checkpoint (pos_min = "), 1u) << log_before;

    // The prompt cache keeps the slot's checkpoints: an unrelated prompt takes the slot, and the next
    // turn of the conversation gets its prompt, with its checkpoints, back from the cache.
    complete(with.port, k_e);
    const answer fresh_f = complete(without.port, k_a + k_f, false);
    const size_t mark_f  = with.settled_log().size();
    const answer got_f   = complete(with.port, k_a + k_f);
    const std::string log_f = with.settled_log().substr(mark_f);
    EXPECT_NE(log_f.find("found better prompt"), std::string::npos) << log_f;
    EXPECT_NE(log_f.find("restored context checkpoint"), std::string::npos) << log_f;
    expect_same(got_f, fresh_f);
    EXPECT_EQ(got_f.cache_n, 296);

    // A slot file holds the sequence and its tokens, not the checkpoints: after a restore the window
    // cache cannot continue early and the prompt is processed again, with the same answer.
    httplib::Client c = server_test_client(with.port);
    const json      file = { { "filename", "ckpt-slot.bin" } };
    auto            r    = c.Post("/slots/0?action=save", file.dump(), "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    r = c.Post("/slots/0?action=erase", "", "application/json");
    ASSERT_TRUE(r);
    r = c.Post("/slots/0?action=restore", file.dump(), "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    const answer fresh_g = complete(without.port, k_a + k_g, false);
    const size_t mark_g  = with.settled_log().size();
    const answer got_g   = complete(with.port, k_a + k_g);
    const std::string log_g = with.settled_log().substr(mark_g);
    expect_same(got_g, fresh_g);
    EXPECT_EQ(got_g.cache_n, 0);
    EXPECT_NE(log_g.find("forcing full prompt re-processing"), std::string::npos) << log_g;
    std::remove((slot_dir + "ckpt-slot.bin").c_str());
    rmdir(slot_dir.c_str());
}

// With message delimiters (the chat road sends them), filling also stops at the last user message, so
// an edited last message continues from there.
TEST(server_ckpt, the_last_user_message_gets_a_checkpoint) {
    server_process srv({ server_args({ "--ctx-checkpoints", "8", "--checkpoint-min-step", "0" }) });
    ASSERT_TRUE(srv.wait_listening()) << srv.log();
    const std::string head = "<|im_start|>user\n" + text_of('h', 100) + "<|im_end|>\n<|im_start|>assistant\n" +
                             text_of('k', 50) + "<|im_end|>\n";
    const std::string tail  = "<|im_start|>user\n" + text_of('t', 300) + "<|im_end|>\n<|im_start|>assistant\n";
    const std::string edit  = "<|im_start|>user\nWhy?<|im_end|>\n<|im_start|>assistant\n";
    const json        delim = json::array({ { { "role", "user" }, { "delimiter", "<|im_start|>user" } } });

    httplib::Client c = server_test_client(srv.port);
    auto tok = c.Post("/tokenize", json{ { "content", head }, { "add_special", true } }.dump(), "application/json");
    ASSERT_TRUE(tok);
    const long last_user_start = (long) json::parse(tok->body)["tokens"].size();

    const json extra = { { "message_delimiters", delim } };
    const auto run   = [&](const std::string & prompt, bool cache_prompt) {
        return complete(srv.port, prompt, cache_prompt, extra);
    };
    run(head + tail, true);
    int i_max = 0;
    const std::vector<long> created = created_checkpoints(srv.settled_log(), i_max);
    EXPECT_NE(std::find(created.begin(), created.end(), 1L), created.end()) << "the first user message";
    EXPECT_NE(std::find(created.begin(), created.end(), last_user_start), created.end()) << srv.log();

    const size_t mark = srv.settled_log().size();
    const answer got  = run(head + edit, true);
    const std::string log_edit = srv.settled_log().substr(mark);
    EXPECT_NE(log_edit.find("restored context checkpoint"), std::string::npos) << log_edit;
    EXPECT_EQ(got.cache_n, last_user_start - 1);
    expect_same(got, run(head + edit, false));
}

// A hybrid memory keeps one recurrent state per sequence and cannot drop the end of one: a request
// that shares a prefix continues from the checkpoint near the prefix's end, and without checkpoints
// the prompt is processed again instead of failing; every answer is a fresh server's.
TEST(server_ckpt, a_hybrid_model_continues_a_shared_prefix_from_a_checkpoint) {
    const std::string & model = server_test_model_files().hybrid;
    server_process with({ server_args({ "--ctx-checkpoints", "3", "--checkpoint-min-step", "0" }, model) });
    server_process without({ server_args({ "--ctx-checkpoints", "0" }, model) });
    ASSERT_TRUE(with.wait_listening()) << with.log();
    ASSERT_TRUE(without.wait_listening()) << without.log();

    const answer first = complete(with.port, k_a);
    complete(without.port, k_a);
    const answer fresh_d = complete(without.port, k_a + k_d, false);

    const size_t mark = with.settled_log().size();
    const answer got_d = complete(with.port, k_a + k_d);
    const std::string log_d = with.settled_log().substr(mark);
    EXPECT_NE(log_d.find("restored context checkpoint (pos_min = "), std::string::npos) << log_d;
    // the checkpoint 4 tokens before the first prompt's end: the state after its last token goes on
    EXPECT_EQ(got_d.cache_n, 297);
    expect_same(got_d, fresh_d);

    const answer again_d = complete(without.port, k_a + k_d);
    EXPECT_EQ(again_d.cache_n, 0);
    EXPECT_TRUE(without.wait_log("forcing full prompt re-processing due to lack of cache data")) << without.log();
    expect_same(again_d, fresh_d);

    // the previous prompt with its answer: the state holds all of it but the last token, which the
    // memory cannot give back alone, so the prompt is processed again
    complete(without.port, k_a);
    const answer fresh_e = complete(without.port, k_a + first.content, false);
    const answer again_e = complete(without.port, k_a + first.content);
    EXPECT_EQ(again_e.cache_n, 0);
    expect_same(again_e, fresh_e);
}
