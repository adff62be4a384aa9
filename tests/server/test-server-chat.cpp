// Chat completions against the real vomba-server with a tiny ChatML model: whole and streamed answers in
// the shape the OpenAI client reads, schema-constrained content, tool calls, request errors.

#include "server-fixture.h"
#include "server-test-templates.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <thread>

using json = nlohmann::ordered_json;

namespace {

// Builds a client for the local server. The read timeout is far longer than the connect timeout
// because a whole answer sends nothing until its generation has ended, so one read may have to
// wait for all of it.
httplib::Client client(int port) {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(5);
    c.set_read_timeout(120);
    return c;
}

// A plain server-sent-event reader: the "data: " lines, each event ended by a blank line.
struct sse_events {
    // Payloads in order of arrival with the "data: " prefix cut off. The closing [DONE] is kept as
    // an ordinary entry, so callers must skip it before parsing JSON.
    std::vector<std::string> data;
    // Turns false on the first bad event or unterminated tail and stays false. The good events are
    // still collected.
    bool                     well_framed = true;
};

// Cuts the body at each blank line. "data: a\n\ndata: [DONE]\n\n" gives { "a", "[DONE]" }; with
// "data: a\n\ndata: b" the tail has no blank line, so only "a" is kept and well_framed is false.
// An empty body gives no events but counts as well framed, so callers check the number of events
// themselves.
sse_events read_sse(const std::string & body) {
    sse_events ev;
    size_t     pos = 0;
    while (pos < body.size()) {
        const size_t end = body.find("\n\n", pos);
        if (end == std::string::npos) {
            ev.well_framed = false;
            break;
        }
        const std::string event = body.substr(pos, end - pos);
        // rfind with position 0 is a starts-with test. An event of more than one line is refused
        // too, so a stream with "event: " lines cannot be read by this function; the Anthropic
        // branch further down scans its body by hand for that reason.
        if (event.rfind("data: ", 0) != 0 || event.find('\n') != std::string::npos) {
            ev.well_framed = false;
        } else {
            ev.data.push_back(event.substr(6));
        }
        pos = end + 2;
    }
    return ev;
}

// A conversation of one user message. The outer json::array is spelled out because nlohmann
// guesses between array and object for a bare braced list; the inner pairs, each starting with a
// string, become the message object.
json user(const char * text) {
    return json::array({ { { "role", "user" }, { "content", text } } });
}

// One server process serves the whole suite, since starting one and loading a model for each test
// would be slow. Tests therefore share its state and must leave it able to answer the next one.
class server_chat : public testing::Test {
  protected:
    // Port "0" asks for a free port, so parallel runs do not collide. The number to connect to is
    // srv->port, which the tests use only after wait_listening has succeeded.
    static void SetUpTestSuite() {
        srv = new server_process({ "-m", server_test_model_files().chat, "--port", "0", "-t", "2", "-c", "2048", "-np", "2",
                                   "--chat-template", k_server_test_tool_template });
        // The server's own log goes into the failure message, as a failed start would otherwise
        // show nothing but a false.
        ASSERT_TRUE(srv->wait_listening()) << srv->log();
    }
    static void TearDownTestSuite() {
        delete srv;
        srv = nullptr;
    }
    // Each call makes its own connection, so no test depends on what an earlier request left on
    // the socket. The result is false only when no response came at all; an HTTP error status
    // still counts as a result. Callers hence assert the result before they touch r->status.
    static httplib::Result post(const char * path, const json & body) {
        httplib::Client c = client(srv->port);
        return c.Post(path, body.dump(), "application/json");
    }
    // Owned by the suite: made in SetUpTestSuite, deleted and nulled in TearDownTestSuite. It is
    // static because gtest builds a new fixture object for every test.
    static server_process * srv;
};

server_process * server_chat::srv = nullptr;

} // namespace

// Sends the same request to the path with and without the /v1 prefix and holds both to the same
// checks. Fields are read with at(), which throws on a missing key, so an absent field fails the
// test too.
TEST_F(server_chat, whole_answer_in_the_openai_shape) {
    for (const char * path : { "/v1/chat/completions", "/chat/completions" }) {
        auto r = post(path, { { "messages", user("hi") }, { "max_tokens", 6 }, { "temperature", 0 } });
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200) << r->body;
        EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8");
        const json j = json::parse(r->body);
        // what the OpenAI client reads
        EXPECT_EQ(j.at("object"), "chat.completion");
        // Only the prefix is fixed, the rest of the id is free: rfind from position 0 returns 0
        // exactly when the id starts with "chatcmpl-".
        EXPECT_EQ(j.at("id").get<std::string>().rfind("chatcmpl-", 0), 0u);
        EXPECT_TRUE(j.at("created").is_number_integer());
        EXPECT_TRUE(j.at("model").is_string());
        ASSERT_EQ(j.at("choices").size(), 1u);
        const json & c = j.at("choices").at(0);
        EXPECT_EQ(c.at("index"), 0);
        // Both ends are right here: the model may produce its end token within the 6 tokens or run
        // into the limit.
        EXPECT_TRUE(c.at("finish_reason") == "length" || c.at("finish_reason") == "stop") << c.dump();
        EXPECT_EQ(c.at("message").at("role"), "assistant");
        EXPECT_TRUE(c.at("message").at("content").is_string());
        EXPECT_EQ(j.at("usage").at("completion_tokens").get<int>() + j.at("usage").at("prompt_tokens").get<int>(),
                  j.at("usage").at("total_tokens").get<int>());
    }
}

// A routed-experts decoder through the same route: a whole answer, and a streamed one that says the same.
TEST(server_chat_moe, a_routed_decoder_answers_whole_and_streamed) {
    // This test needs another model than the fixture's, so it runs a server of its own that lives
    // as long as the test. One slot is enough, as the two requests come one after the other.
    server_process srv({ "-m", server_test_model_files().moe, "--port", "0", "-t", "2", "-c", "1024", "-np", "1" });
    ASSERT_TRUE(srv.wait_listening()) << srv.log();
    httplib::Client c = client(srv.port);
    // Temperature 0 takes the likeliest token each time. Without it the whole and the streamed
    // answer could differ by chance and the comparison at the end would mean nothing.
    const json body = { { "messages", user("hi") }, { "max_tokens", 8 }, { "temperature", 0 } };
    auto whole = c.Post("/v1/chat/completions", body.dump(), "application/json");
    ASSERT_TRUE(whole);
    ASSERT_EQ(whole->status, 200) << whole->body;
    const json j = json::parse(whole->body);
    EXPECT_EQ(j.at("object"), "chat.completion");
    EXPECT_GT(j.at("usage").at("completion_tokens").get<int>(), 0);
    const std::string content = j.at("choices").at(0).at("message").at("content");

    // A copy that differs from the first request in the stream flag alone, so any difference in
    // the text comes from streaming.
    json s      = body;
    s["stream"] = true;
    auto streamed = c.Post("/v1/chat/completions", s.dump(), "application/json");
    ASSERT_TRUE(streamed);
    ASSERT_EQ(streamed->status, 200) << streamed->body;
    const sse_events ev = read_sse(streamed->body);
    EXPECT_TRUE(ev.well_framed) << streamed->body;
    ASSERT_FALSE(ev.data.empty());
    EXPECT_EQ(ev.data.back(), "[DONE]");
    std::string joined;
    for (const std::string & d : ev.data) {
        // The end marker is not JSON; json::parse would throw on it.
        if (d == "[DONE]") {
            continue;
        }
        const json e = json::parse(d);
        for (const json & ch : e.at("choices")) {
            // A delta may have no content or a null one, as in the chunk that only announces the
            // role. Neither adds text.
            if (ch.contains("delta") && ch.at("delta").contains("content") && ch.at("delta").at("content").is_string()) {
                joined += ch.at("delta").at("content").get<std::string>();
            }
        }
    }
    EXPECT_EQ(joined, content);
}

// Takes the whole answer as the reference, then streams the same request with and without
// include_usage. The deltas must join to the same text in both cases, and the extra usage chunk
// must not disturb the framing, the ids or the finish reason.
TEST_F(server_chat, streamed_deltas_join_to_the_whole_answer) {
    const json body = { { "messages", user("hi") }, { "max_tokens", 12 }, { "temperature", 0 } };
    auto whole = post("/v1/chat/completions", body);
    ASSERT_TRUE(whole);
    ASSERT_EQ(whole->status, 200) << whole->body;
    const std::string content = json::parse(whole->body).at("choices").at(0).at("message").at("content");

    struct row {
        bool usage;
    };
    for (const row r : { row{ false }, row{ true } }) {
        json s      = body;
        s["stream"] = true;
        if (r.usage) {
            s["stream_options"] = { { "include_usage", true } };
        }
        auto res = post("/v1/chat/completions", s);
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200) << res->body;
        EXPECT_EQ(res->get_header_value("Content-Type"), "text/event-stream");
        const sse_events ev = read_sse(res->body);
        EXPECT_TRUE(ev.well_framed) << res->body;
        // The least a stream can hold here: the role chunk, one further chunk and [DONE].
        ASSERT_GE(ev.data.size(), 3u) << res->body;
        EXPECT_EQ(ev.data.back(), "[DONE]");
        // "data: [DONE]\n\n" is 6 + 6 + 2 = 14 bytes, so this compares the very end of the raw
        // body and shows that nothing follows the marker. The size check above ensures that the
        // body is longer than that.
        EXPECT_EQ(res->body.substr(res->body.size() - 14), "data: [DONE]\n\n");

        const json first = json::parse(ev.data.front());
        // The opening chunk carries the role and an explicit null content, no text yet. With
        // ordered_json the order of the keys counts in the comparison as well. The extra
        // parentheses keep the commas in the braces from splitting the macro's arguments.
        EXPECT_EQ(first.at("choices").at(0).at("delta"), (json{ { "role", "assistant" }, { "content", nullptr } }));
        std::string joined;
        std::string finish;
        json        last_chunk;
        // The bound leaves out the last entry, [DONE]. Writing i + 1 on the left avoids size() -
        // 1, which would wrap around for an empty vector.
        for (size_t i = 0; i + 1 < ev.data.size(); ++i) {
            const json c = json::parse(ev.data[i]);
            EXPECT_EQ(c.at("object"), "chat.completion.chunk");
            EXPECT_EQ(c.at("id"), first.at("id"));
            // Stored before the empty-choices check below, because the usage chunk has no choices
            // and would otherwise never be seen by the checks after the loop.
            last_chunk = c;
            if (c.at("choices").empty()) {
                continue;
            }
            const json & ch = c.at("choices").at(0);
            if (ch.at("delta").contains("content") && ch.at("delta").at("content").is_string()) {
                joined += ch.at("delta").at("content").get<std::string>();
            }
            // finish_reason is present in every chunk with a choice and null until the choice
            // ends, so finish keeps the one real value.
            if (!ch.at("finish_reason").is_null()) {
                finish = ch.at("finish_reason");
            }
        }
        EXPECT_EQ(joined, content);
        EXPECT_FALSE(finish.empty());
        // When usage is asked for, it comes in a chunk of its own, the last before [DONE], with an
        // empty choices array.
        if (r.usage) {
            EXPECT_EQ(last_chunk.at("choices"), json::array());
            EXPECT_TRUE(last_chunk.contains("usage"));
            EXPECT_TRUE(last_chunk.contains("timings"));
        }
    }
}

// Two choices share one usage: every choice's tokens, the prompt once, and streamed in one final chunk
// after both choices have ended.
TEST_F(server_chat, two_choices_report_one_usage_with_both_choices_tokens) {
    struct row {
        const char * path;
        json         body;
        bool         stream;
        const char * why;
    };
    // ignore_eos stops the model from ending early, so each choice runs to exactly 5 tokens and
    // the expected total is a fixed 10 and not just an upper bound.
    const int  n_tok = 5;
    const json chat  = { { "messages", user("hi") }, { "max_tokens", n_tok }, { "ignore_eos", true }, { "n", 2 } };
    const json cmpl  = { { "prompt", "hello" }, { "max_tokens", n_tok }, { "ignore_eos", true }, { "n", 2 } };
    // Only the chat row asks for usage in the stream. The streamed completions row below sends no
    // stream_options and is still expected to report it.
    json       chat_usage = chat;
    chat_usage["stream_options"] = { { "include_usage", true } };
    const row rows[] = {
        { "/v1/chat/completions", chat, false, "whole chat answer: usage of the body" },
        { "/v1/completions", cmpl, false, "whole completions answer: usage of the body" },
        { "/v1/chat/completions", chat_usage, true, "streamed chat with include_usage: one usage chunk" },
        { "/v1/completions", cmpl, true, "streamed completions: the usage of each final chunk becomes one" },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.why);
        // The same request with one choice, not streamed, measures the prompt length. The expected
        // count thus follows the tokenizer and the chat template and is not written down here. For
        // the include_usage row this also sends stream_options without stream, which must be
        // accepted.
        json one  = r.body;
        one["n"]  = 1;
        auto base = post(r.path, one);
        ASSERT_TRUE(base);
        ASSERT_EQ(base->status, 200) << base->body;
        const int n_prompt = json::parse(base->body).at("usage").at("prompt_tokens");

        json b = r.body;
        if (r.stream) b["stream"] = true;
        auto res = post(r.path, b);
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200) << res->body;
        // Stays null until a body or a chunk fills it, so the is_object check below catches a
        // stream that never reported usage.
        json usage;
        if (!r.stream) {
            const json j = json::parse(res->body);
            ASSERT_EQ(j.at("choices").size(), 2u) << res->body;
            usage = j.at("usage");
        } else {
            const sse_events ev = read_sse(res->body);
            ASSERT_TRUE(ev.well_framed) << res->body;
            ASSERT_GE(ev.data.size(), 2u) << res->body;
            EXPECT_EQ(ev.data.back(), "[DONE]");
            int  n_usage  = 0;
            int  n_finish = 0;
            for (size_t i = 0; i + 1 < ev.data.size(); ++i) {
                const json c = json::parse(ev.data[i]);
                for (const auto & ch : c.at("choices")) {
                    // Counts ends over both choices, whose chunks may come interleaved. It is
                    // updated before the usage check, so an end in the same chunk would be
                    // counted.
                    n_finish += ch.at("finish_reason").is_null() ? 0 : 1;
                }
                if (c.contains("usage")) {
                    ++n_usage;
                    EXPECT_EQ(n_finish, 2) << "the usage follows both choices' ends";
                    EXPECT_EQ(c.at("choices"), json::array());
                    // With 8 events [DONE] has index 7 and the usage chunk must have index 6: 6 +
                    // 2 = 8.
                    EXPECT_EQ(i + 2, ev.data.size()) << "the usage chunk is the last before [DONE]";
                    usage = c.at("usage");
                }
            }
            // The expectations inside the loop run only if a usage chunk turns up. This one makes
            // sure that there was one, and that the two choices did not each send their own.
            EXPECT_EQ(n_usage, 1) << res->body;
        }
        ASSERT_TRUE(usage.is_object()) << res->body;
        // For a prompt of 7 tokens the usage must be 10 completion tokens, 7 prompt tokens and 17
        // in total. Counting the prompt once per choice would give 24.
        EXPECT_EQ(usage.at("completion_tokens"), 2 * n_tok);
        EXPECT_EQ(usage.at("prompt_tokens"), n_prompt);
        EXPECT_EQ(usage.at("total_tokens"), 2 * n_tok + n_prompt);
    }
}

// The schema can be given in two ways, as a top-level json_schema or wrapped in response_format.
// Both must constrain the content to an object with the single integer "n".
TEST_F(server_chat, a_json_schema_gives_content_that_validates) {
    const json schema = { { "type", "object" },
                          { "properties", { { "n", { { "type", "integer" } } } } },
                          { "required", { "n" } },
                          { "additionalProperties", false } };
    const json bodies[] = {
        { { "messages", user("a number") }, { "json_schema", schema }, { "max_tokens", 64 }, { "temperature", 0 } },
        { { "messages", user("a number") },
          { "response_format", { { "type", "json_schema" }, { "json_schema", { { "name", "n" }, { "schema", schema } } } } },
          { "max_tokens", 64 },
          { "temperature", 0 } },
    };
    for (const auto & b : bodies) {
        auto r = post("/v1/chat/completions", b);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200) << r->body;
        const json        j       = json::parse(r->body);
        const std::string content = j.at("choices").at(0).at("message").at("content");
        // Content cut off at the token limit is not complete JSON and says nothing about the
        // schema, so this is a skip and not a failure. GTEST_SKIP returns from the test function,
        // so a skip on the first body ends the test before the second.
        if (j.at("choices").at(0).at("finish_reason") == "length") {
            GTEST_SKIP() << "the tiny model did not close the object within the token limit: " << content;
        }
        const json v = json::parse(content);
        ASSERT_TRUE(v.is_object()) << content;
        // "n" is required and additional properties are forbidden, so a valid object has exactly
        // one member.
        ASSERT_EQ(v.size(), 1u) << content;
        EXPECT_TRUE(v.at("n").is_number_integer()) << content;
    }
}

// The random fixture model would write free text before a call for ever (the grammar allows content
// first), so the answer is continued after the call opener; from there the grammar leads it through a call.
TEST_F(server_chat, a_required_tool_gives_a_call) {
    // The function takes no parameters, so an empty object is a complete set of arguments and a
    // short call can fit into the token limit.
    const json tool = { { "type", "function" },
                        { "function",
                          { { "name", "get_time" },
                            { "description", "the time" },
                            { "parameters", { { "type", "object" }, { "properties", json::object() } } } } } };
    // The last message is an assistant turn left open after the call opener.
    // continue_final_message together with add_generation_prompt false makes the model go on
    // inside that turn and not start a new one.
    const json messages = json::array({ { { "role", "user" }, { "content", "time?" } },
                                        { { "role", "assistant" }, { "content", "<tool_call>\n" } } });
    for (const bool stream : { false, true }) {
        auto r = post("/v1/chat/completions", { { "messages", messages },
                                                { "continue_final_message", true },
                                                { "add_generation_prompt", false },
                                                { "tools", { tool } },
                                                { "tool_choice", "required" },
                                                { "max_tokens", 48 },
                                                { "temperature", 0 },
                                                { "stream", stream } });
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200) << r->body;
        // Both branches fill the same five strings, so the checks after them hold for the whole
        // and the streamed form alike.
        std::string name, args, id, finish, content;
        if (!stream) {
            const json   j = json::parse(r->body);
            const json & c = j.at("choices").at(0);
            finish         = c.at("finish_reason");
            // The conversion to std::string throws on null, so the whole answer must give content
            // as a string here, even though it is expected to be empty.
            content        = c.at("message").at("content");
            ASSERT_TRUE(c.at("message").contains("tool_calls")) << r->body;
            const json & call = c.at("message").at("tool_calls").at(0);
            EXPECT_EQ(call.at("type"), "function");
            name = call.at("function").at("name");
            args = call.at("function").at("arguments");
            id   = call.at("id");
        } else {
            for (const auto & d : read_sse(r->body).data) {
                if (d == "[DONE]") continue;
                const json c = json::parse(d);
                if (c.at("choices").empty()) continue;
                const json & ch = c.at("choices").at(0);
                // Read before the tool_calls check below, since the chunk that ends the choice may
                // carry no tool_calls and the continue would skip its finish_reason.
                if (!ch.at("finish_reason").is_null()) finish = ch.at("finish_reason");
                if (ch.at("delta").contains("content") && ch.at("delta").at("content").is_string()) {
                    content += ch.at("delta").at("content").get<std::string>();
                }
                if (!ch.at("delta").contains("tool_calls")) continue;
                const json & tc = ch.at("delta").at("tool_calls").at(0);
                // Argument pieces of a second call would otherwise be appended to those of the
                // first, and the joined text would no longer parse.
                if (tc.at("index") != 0) continue; // the first call only
                if (tc.contains("id")) id = tc.at("id");
                if (tc.at("function").contains("name")) name = tc.at("function").at("name");
                // Name and id are assigned, but the arguments are appended, because they come in
                // pieces that form valid JSON only once joined: "{" and "}" give "{}".
                if (tc.at("function").contains("arguments")) args += tc.at("function").at("arguments").get<std::string>();
            }
        }
        EXPECT_TRUE(content.empty()) << "the call markup is not content: " << content;
        EXPECT_EQ(name, "get_time") << r->body;
        EXPECT_EQ(id.size(), 32u);
        // parse throws on incomplete JSON, so the first call must be whole even when the answer as
        // such ended at the limit.
        EXPECT_TRUE(json::parse(args).is_object()) << args;
        // this grammar admits further calls, so the tiny model may run into the limit after the first
        EXPECT_TRUE(finish == "tool_calls" || finish == "length") << finish;
    }
}

// The second turn of a tool loop: the client sends back the assistant's call and the tool's result.
// The conversation must render and answer, whole and streamed, in the OpenAI and the Anthropic form,
// also when the answer holds bytes that are no UTF-8: the byte-level vocabulary lets the random model
// write them (a bias on the lone continuation byte 0x9D, token 157, makes it do so every time), and the
// stream lost them.
TEST_F(server_chat, the_second_turn_of_a_tool_loop_answers) {
    const json params = { { "type", "object" }, { "properties", { { "tz", { { "type", "string" } } } } } };
    // In the OpenAI form the call's arguments are a string that holds JSON, and the result is a
    // message with the role "tool". Its tool_call_id repeats the id of the call, which ties the
    // two together.
    const json openai = {
        { "messages",
          { { { "role", "user" }, { "content", "time?" } },
            { { "role", "assistant" },
              { "content", nullptr },
              { "tool_calls",
                { { { "id", "call_1" },
                    { "type", "function" },
                    { "function", { { "name", "get_time" }, { "arguments", "{\"tz\":\"UTC\"}" } } } } } } },
            { { "role", "tool" }, { "tool_call_id", "call_1" }, { "content", "12:00" } } } },
        { "tools",
          { { { "type", "function" },
              { "function", { { "name", "get_time" }, { "description", "the time" }, { "parameters", params } } } } } },
    };
    // The same conversation in the Anthropic form: the input is a real object and not a string,
    // the result is a block inside a user message, and the schema is named input_schema.
    const json anthropic = {
        { "messages",
          { { { "role", "user" }, { "content", "time?" } },
            { { "role", "assistant" },
              { "content",
                { { { "type", "tool_use" }, { "id", "toolu_1" }, { "name", "get_time" }, { "input", { { "tz", "UTC" } } } } } } },
            { { "role", "user" },
              { "content", { { { "type", "tool_result" }, { "tool_use_id", "toolu_1" }, { "content", "12:00" } } } } } } },
        { "tools", { { { "name", "get_time" }, { "description", "the time" }, { "input_schema", params } } } },
    };
    struct row {
        const char * path;
        // Points at one of the two bodies above, which outlive the table. The loop copies the body
        // before changing it, so the rows that share one do not affect each other.
        const json * body;
        bool         stray_byte;
    };
    const row rows[] = {
        { "/v1/chat/completions", &openai, false },
        { "/v1/chat/completions", &openai, true },
        { "/v1/messages", &anthropic, false }, // the Anthropic form keeps no logit_bias
    };
    for (const auto & r : rows) {
        const bool is_anthropic = std::string(r.path) == "/v1/messages";
        for (const bool stream : { false, true }) {
            SCOPED_TRACE(testing::Message() << r.path << (stream ? " streamed" : " whole")
                                            << (r.stray_byte ? ", stray byte" : ""));
            json body           = *r.body;
            body["max_tokens"]  = 6;
            body["temperature"] = 0;
            body["stream"]      = stream;
            if (r.stray_byte) {
                // At temperature 0 a bias this large decides each of the 6 picks, so the text is
                // known in advance and can be compared exactly below.
                body["logit_bias"] = { { "157", 100 } };
            }
            auto res = post(r.path, body);
            ASSERT_TRUE(res);
            ASSERT_EQ(res->status, 200) << res->body;
            // In a stream the status 200 is sent before the first token, so a later failure can
            // only show up in the body. The status check alone would miss it.
            EXPECT_EQ(res->body.find("\"error\""), std::string::npos) << res->body;
            std::string text;
            if (!stream) {
                const json j = json::parse(res->body);
                text = is_anthropic ? j.at("content").at(0).at("text").get<std::string>()
                                    : j.at("choices").at(0).at("message").at("content").get<std::string>();
            } else if (is_anthropic) {
                EXPECT_NE(res->body.find("event: message_stop"), std::string::npos) << res->body;
                // Goes from one "data: " to the next and takes the rest of that line. With a match
                // at 10 and the line end at 30, the JSON starts at 16 and is 30 - 10 - 6 = 14
                // bytes long.
                for (size_t at = res->body.find("data: "); at != std::string::npos; at = res->body.find("data: ", at + 1)) {
                    const json e = json::parse(res->body.substr(at + 6, res->body.find('\n', at) - at - 6));
                    // Other event types and other kinds of delta carry no answer text and are
                    // passed over.
                    if (e.at("type") == "content_block_delta" && e.at("delta").at("type") == "text_delta") {
                        text += e.at("delta").at("text").get<std::string>();
                    }
                }
            } else {
                const sse_events ev = read_sse(res->body);
                EXPECT_TRUE(ev.well_framed) << res->body;
                ASSERT_FALSE(ev.data.empty());
                EXPECT_EQ(ev.data.back(), "[DONE]");
                for (size_t i = 0; i + 1 < ev.data.size(); ++i) {
                    const json c = json::parse(ev.data[i]);
                    if (c.at("choices").empty()) continue;
                    const json & d = c.at("choices").at(0).at("delta");
                    if (d.contains("content") && d.at("content").is_string()) text += d.at("content").get<std::string>();
                }
            }
            if (r.stray_byte) {
                // every stray byte is shown as U+FFFD, as the serialiser writes it
                std::string want;
                // One replacement character of three bytes for each of the 6 tokens, 18 bytes in
                // all. Dropping a byte or merging neighbours into one character would make the
                // text shorter.
                for (int i = 0; i < 6; ++i) want += "\xEF\xBF\xBD";
                EXPECT_EQ(text, want);
            }
        }
    }
}

// Each row sends one faulty request and expects the status, the error type and the start of the
// message. The server must answer with a JSON error object in every row, as the body is parsed
// without a check first.
TEST_F(server_chat, request_errors) {
    struct row {
        json         body;
        int          status;
        // Compared as a prefix, so details that follow, such as a hint or the parser's wording,
        // can change without breaking the test.
        const char * message; // start of the message
    };
    const row rows[] = {
        { json::object(), 400, "'messages' is required" },
        { { { "messages", { { { "role", "user" },
                              { "content", { { { "type", "image_url" }, { "image_url", { { "url", "file://a.png" } } } } } } } } } },
          400, "image input is not supported - hint: " },
        { { { "messages", user("hi") }, { "json_schema", json::object() }, { "grammar", "root ::= \"a\"" } }, 400,
          "Cannot use both json_schema and grammar" },
        { { { "messages", user("hi") }, { "temperature", "hot" } }, 400, "Field 'temperature'" },
        { { { "messages", "hi" } }, 400, "Expected 'messages' to be an array" },
    };
    for (const auto & r : rows) {
        auto res = post("/v1/chat/completions", r.body);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, r.status) << r.body.dump() << " -> " << res->body;
        const json j = json::parse(res->body);
        EXPECT_EQ(j.at("error").at("message").get<std::string>().rfind(r.message, 0), 0u) << res->body;
        EXPECT_EQ(j.at("error").at("type"), "invalid_request_error");
    }
    // a body that is not JSON
    httplib::Client c   = client(srv->port);
    // Sent by hand because post() takes a JSON value and dumps it, and so cannot produce a
    // malformed body.
    auto            res = c.Post("/v1/chat/completions", "{not json", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
}

// Nesting past the limit is refused before the body becomes a value, on every route that parses one;
// the server goes on answering. A tool schema of 50
// levels (twice as many in JSON) stays well inside the limit.
TEST_F(server_chat, deeply_nested_bodies_are_refused) {
    // The brackets balance, so this is valid JSON of 200000 bytes. Its depth, not its syntax, has
    // to be the reason for the refusal, which the message check below confirms.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    struct row { const char * path; std::string body; const char * why; };
    const row rows[] = {
        { "/v1/chat/completions", deep, "chat" },
        { "/completion", deep, "native completion" },
        { "/tokenize", deep, "tokenize" },
        { "/v1/messages", deep, "Anthropic messages" },
        { "/v1/responses", deep, "Responses" },
        { "/apply-template", deep, "template" },
        { "/v1/streams/lookup", deep, "stream lookup" },
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(testing::Message() << r.path << ": " << r.why);
        httplib::Client c   = client(srv->port);
        // The raw text goes out as it is; passing it through post() would turn it into a quoted
        // JSON string with no nesting at all.
        auto            res = c.Post(r.path, r.body, "application/json");
        ASSERT_TRUE(res);
        // The status says that the body was refused, the message below says why: a route might
        // also answer 400 because a field is missing. Output is cut to 300 bytes to keep a failure
        // readable.
        EXPECT_EQ(res->status, 400) << res->body.substr(0, 300);
        EXPECT_NE(res->body.find("JSON nests deeper than 512 levels"), std::string::npos) << res->body.substr(0, 300);
    }

    // Starts from the innermost schema and wraps it on each pass in an object and its
    // "properties", two JSON levels. After 50 passes that is 101 levels, and the tool and the
    // request around it add 4 more, about 105 against the limit of 512.
    json params = { { "type", "string" } };
    for (int i = 0; i < 50; ++i) {
        params = { { "type", "object" }, { "properties", { { "a", params } } }, { "required", { "a" } } };
    }
    const json tool = { { "type", "function" },
                        { "function", { { "name", "deep" }, { "description", "d" }, { "parameters", params } } } };
    auto r = post("/v1/chat/completions",
                  { { "messages", user("hi") }, { "tools", { tool } }, { "max_tokens", 2 }, { "temperature", 0 } });
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    httplib::Client c = client(srv->port);
    // Asked last, after all the refused bodies, to show that none of them brought the server down.
    auto h = c.Get("/health");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->status, 200);
}

// ---------------------------------------------------------------------------------------------
// resumable streams

namespace {

// A second server with two API keys. Stream sessions belong to the key that opened them, and with
// two keys the tests can check that one cannot reach the sessions of the other.
class server_stream : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        srv = new server_process({ "-m", server_test_model_files().chat, "--port", "0", "-t", "2", "-c", "2048", "-np", "2",
                                   "--api-key", "key-a,key-b" });
        ASSERT_TRUE(srv->wait_listening()) << srv->log();
    }
    static void TearDownTestSuite() {
        delete srv;
        srv = nullptr;
    }
    // Without conv_id the header is left out and the request is an ordinary stream; with it, the
    // tests can find the stream again by that id and resume it.
    static httplib::Headers auth(const char * key, const char * conv_id = nullptr) {
        httplib::Headers h = { { "Authorization", std::string("Bearer ") + key } };
        if (conv_id != nullptr) {
            h.emplace("X-Conversation-ID", conv_id);
        }
        return h;
    }
    // Streams a chat answer; a positive cut stops reading once that many events have come.
    static std::string stream_chat(const httplib::Headers & h, int max_tokens, int cut = 0) {
        // The request is put together by hand because the answer has to be taken in pieces through
        // content_receiver, which can also break off the transfer.
        httplib::Client   c = client(srv->port);
        httplib::Request  req;
        httplib::Response res;
        httplib::Error    err;
        req.method  = "POST";
        req.path    = "/v1/chat/completions";
        req.headers = h;
        req.headers.emplace("Content-Type", "application/json");
        req.body = json{ { "messages", user("hi") }, { "max_tokens", max_tokens }, { "temperature", 0 }, { "stream", true } }
                       .dump();
        std::string got;
        // Returning false makes httplib give up the request, which stands for a client that goes
        // away. Data comes in pieces of any size, so the result may hold more than cut events and
        // may end in the middle of one.
        req.content_receiver = [&](const char * d, size_t n, uint64_t, uint64_t) {
            got.append(d, n);
            if (cut <= 0) return true;
            size_t events = 0;
            // Counts from the start of the collected text on every call, since a blank line may be
            // split between two pieces and would be missed by looking at the new piece alone.
            for (size_t p = got.find("\n\n"); p != std::string::npos; p = got.find("\n\n", p + 2)) ++events;
            return events < (size_t) cut;
        };
        // A cut ends send with an error on purpose, so neither its return value nor err is looked
        // at; the callers judge by the bytes they got.
        c.send(req, res, err);
        return got;
    }
    // Returns the sessions visible to this key, one entry for each. A braced argument such as {
    // "c1" } becomes a JSON array with one id.
    static json lookup(const char * key, const json & ids) {
        httplib::Client c = client(srv->port);
        auto r = c.Post("/v1/streams/lookup", auth(key), json{ { "conversation_ids", ids } }.dump(), "application/json");
        // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
        // function that returns json. Without a response the caller gets a null value, whose size
        // is 0.
        EXPECT_TRUE(r);
        return r ? json::parse(r->body) : json();
    }
    // Reduces a raw stream to its answer text, so that two runs can be compared even if their
    // chunks differ in ids or timings.
    static std::string joined_content(const std::string & events) {
        std::string out;
        for (const auto & d : read_sse(events).data) {
            if (d == "[DONE]") continue;
            const json c = json::parse(d);
            if (c.at("choices").empty()) continue;
            const json & delta = c.at("choices").at(0).at("delta");
            if (delta.contains("content") && delta.at("content").is_string()) out += delta.at("content").get<std::string>();
        }
        return out;
    }
    static server_process * srv;
};

server_process * server_stream::srv = nullptr;

} // namespace

TEST_F(server_stream, a_cut_stream_resumes_from_the_bytes_received) {
    // The uncut reference with the same token count, sent without a conversation id so that it
    // does not mix with session c1.
    const std::string whole = stream_chat(auth("key-a"), 24);
    ASSERT_NE(whole.find("data: [DONE]"), std::string::npos) << whole;

    // Breaks off after the first complete event. 24 tokens leave enough of the answer to come, so
    // that there is something to resume.
    const std::string head = stream_chat(auth("key-a", "c1"), 24, 1);
    ASSERT_FALSE(head.empty());
    ASSERT_EQ(head.find("[DONE]"), std::string::npos) << "the cut came before the end";

    // the generation goes on without the client: wait until its session is done
    bool done = false;
    // Polls up to 600 times with 100 ms between, at least a minute before giving up. The size is
    // checked before at(0), which would throw on an empty list.
    for (int i = 0; i < 600 && !done; ++i) {
        const json l = lookup("key-a", { "c1" });
        done         = l.size() == 1 && l.at(0).at("is_done") == true;
        if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(done);

    httplib::Client c    = client(srv->port);
    // from is an offset in bytes, not in events: after 210 bytes received, from=210 asks for the
    // byte right after them. That is why it works even when the cut fell inside an event.
    auto            rest = c.Get(("/v1/stream?conv_id=c1&from=" + std::to_string(head.size())).c_str(), auth("key-a"));
    ASSERT_TRUE(rest);
    ASSERT_EQ(rest->status, 200) << rest->body;
    EXPECT_EQ(rest->get_header_value("Content-Type"), "text/event-stream");
    const std::string resumed = head + rest->body;
    // Joining the two parts tests the seam: a byte lost or sent twice there would break the
    // framing or the text.
    EXPECT_TRUE(read_sse(resumed).well_framed) << resumed;
    EXPECT_EQ(resumed.substr(resumed.size() - 14), "data: [DONE]\n\n");
    // Only the text is compared with the uncut run, as that was a separate generation whose chunks
    // may carry other ids and times.
    EXPECT_EQ(joined_content(resumed), joined_content(whole));

    // from the start again, the replay is the very same bytes
    auto again = c.Get("/v1/stream?conv_id=c1&from=0", auth("key-a"));
    ASSERT_TRUE(again);
    // Reading does not use the session up. A second read from 0 returns the part the first client
    // had received as well as the rest.
    EXPECT_EQ(again->body, resumed);

    // another key sees nothing, reads nothing and cancels nothing
    auto other = c.Get("/v1/stream?conv_id=c1&from=0", auth("key-b"));
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 404);
    EXPECT_EQ(lookup("key-b", { "c1" }), json::array());
    auto del = c.Delete("/v1/stream?conv_id=c1", auth("key-b"));
    ASSERT_TRUE(del);
    // The foreign delete is answered with 204 although it removes nothing, so the status proves
    // little. The lookup with the owner's key on the next line shows that the session is still
    // there.
    EXPECT_EQ(del->status, 204);
    EXPECT_EQ(lookup("key-a", { "c1" }).size(), 1u);
    auto no_key = c.Get("/v1/stream?conv_id=c1&from=0");
    ASSERT_TRUE(no_key);
    // A missing key is refused with 401, unlike a valid key asking for a session of another, which
    // gets 404 as if there were none.
    EXPECT_EQ(no_key->status, 401);
}

// Opens three sessions whose ids share a beginning. A lookup of "L1" must find "L1" and "L1::1",
// where "::" marks a sub id, but not "L1x", which a plain prefix match would return too.
TEST_F(server_stream, lookup_matches_the_id_and_its_sub_ids) {
    for (const char * id : { "L1", "L1::1", "L1x" }) {
        // Read without a cut, so each stream reaches [DONE] and its session can be expected as
        // done in the lookup.
        const std::string s = stream_chat(auth("key-a", id), 2);
        EXPECT_NE(s.find("[DONE]"), std::string::npos) << id;
    }
    std::vector<std::string> found;
    for (const auto & e : lookup("key-a", { "L1" })) {
        found.push_back(e.at("conversation_id"));
        EXPECT_EQ(e.at("is_done"), true);
        EXPECT_GT(e.at("total_bytes").get<int>(), 0);
    }
    // Sorted because the order in which the server lists sessions is not part of what is tested.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{ "L1", "L1::1" }));

    httplib::Client c = client(srv->port);
    // Deleting takes the id literally, unlike lookup: removing "L1" leaves its sub id "L1::1" in
    // place.
    auto            del = c.Delete("/v1/stream?conv_id=L1", auth("key-a"));
    ASSERT_TRUE(del);
    EXPECT_EQ(del->status, 204);
    EXPECT_EQ(lookup("key-a", { "L1" }).size(), 1u) << "only L1::1 is left";

    // a whole answer with a conversation id leaves no session behind
    auto r = c.Post("/v1/chat/completions", auth("key-a", "W1"),
                    json{ { "messages", user("hi") }, { "max_tokens", 2 } }.dump(), "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // Nothing is kept for an answer that was not streamed, so its conversation id finds no
    // session, even for the key that sent it.
    EXPECT_EQ(lookup("key-a", { "W1" }), json::array());
}
