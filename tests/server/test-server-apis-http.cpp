// The Responses, Anthropic Messages and transcription routes and the token-count, control and template
// routes against the real vomba-server, with an API key: streams read by a strict event-stream reader.

#include "server-fixture.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

using json = nlohmann::ordered_json;

namespace {

// The server is started with this key, and the x-api-key headers use it too. The bearer headers
// spell the same value out as "Bearer k", so a change here has to be made in those literals as
// well.
const char * k_key = "k";

struct sse_event {
    std::string name; // empty for an event without a name
    std::string data;
};

// Every event of a stream; fails the test on anything a strict reader would not take: lines other than
// "event: " and "data: ", an event without data, a stream that does not end with a blank line.
std::vector<sse_event> sse_events(const std::string & body) {
    // An empty body gives an empty list and no failure, so a caller that needs events has to check
    // the count itself.
    std::vector<sse_event> out;
    size_t                 pos = 0;
    while (pos < body.size()) {
        // An event ends at the first blank line, that is two newlines in a row. If the tail has
        // none, the failure is recorded and the events read so far are still returned.
        const size_t end = body.find("\n\n", pos);
        if (end == std::string::npos) {
            ADD_FAILURE() << "the stream does not end with a blank line: " << body.substr(pos);
            break;
        }
        sse_event   ev;
        bool        has_data = false;
        std::string block    = body.substr(pos, end - pos);
        size_t      lp       = 0;
        // The bound is <= so that an empty block is still looked at once. Three or four newlines
        // in a row leave an empty line here, which is reported as unexpected instead of being
        // skipped.
        while (lp <= block.size()) {
            size_t            le   = block.find('\n', lp);
            const std::string line = block.substr(lp, le == std::string::npos ? std::string::npos : le - lp);
            // rfind with position 0 can match just at the start of the line, which makes it a
            // prefix test. The 7 and the 6 below are the lengths of "event: " and "data: ", space
            // included.
            if (line.rfind("event: ", 0) == 0) {
                EXPECT_FALSE(has_data) << "the name comes before the data";
                ev.name = line.substr(7);
            } else if (line.rfind("data: ", 0) == 0) {
                EXPECT_FALSE(has_data) << "one data line per event";
                ev.data  = line.substr(6);
                has_data = true;
            } else if (line != ":") {
                // A line that is a lone colon is a comment in the event-stream format, so it
                // passes. A block holding nothing else leaves has_data false and adds no event.
                ADD_FAILURE() << "unexpected line: " << line;
            }
            if (le == std::string::npos) break;
            lp = le + 1;
        }
        if (has_data) {
            out.push_back(ev);
        }
        pos = end + 2;
    }
    return out;
}

// The tests in this suite talk to one server process, started before the first and deleted after
// the last. What a request leaves behind in the server is therefore still there for later tests.
class server_apis : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Port 0 lets the system pick a free port, so the tests must take the number from
        // srv->port and never assume one. It is read after wait_listening has succeeded, and the
        // server's log goes into the message if it has not.
        srv = new server_process({ "-m", server_test_model_files().chat, "--port", "0", "-t", "2", "-c", "1024", "-np", "2",
                                   "-n", "12", "--api-key", k_key });
        ASSERT_TRUE(srv->wait_listening()) << srv->log();
    }
    static void TearDownTestSuite() {
        delete srv;
        // Resetting the pointer leaves no dangling address behind, and a repeated run of the suite
        // assigns a new process in the setup.
        srv = nullptr;
    }
    // Headers given by the caller replace the default ones completely, so a request with x-api-key
    // carries no bearer key. A transport failure comes back as a Result that tests false, which is
    // why callers assert it before reading the status. The body arrives whole, so streams are
    // examined after they have ended.
    static httplib::Result post(const char * path, const json & body, const httplib::Headers & headers = { { "Authorization", "Bearer k" } }) {
        httplib::Client c("127.0.0.1", srv->port);
        c.set_connection_timeout(5);
        c.set_read_timeout(120);
        return c.Post(path, headers, body.dump(), "application/json");
    }
    // Static because the suite setup is static and GoogleTest builds a new fixture object for each
    // test.
    static server_process * srv;
};

server_process * server_apis::srv = nullptr;

// Named events whose payload repeats the name as its "type"; their names in order.
std::vector<std::string> named_events(const std::string & body, std::vector<json> * payloads = nullptr) {
    // Names and payloads are pushed together, so with an empty vector passed in, names[i] and
    // (*payloads)[i] belong to the same event. The vector is appended to, not cleared.
    std::vector<std::string> names;
    for (const auto & ev : sse_events(body)) {
        EXPECT_FALSE(ev.name.empty()) << "every event is named: " << ev.data;
        // Data that is not JSON throws here and fails the calling test, so a plain-text end marker
        // in the stream would not get through.
        const json d = json::parse(ev.data);
        EXPECT_EQ(d.value("type", ""), ev.name);
        names.push_back(ev.name);
        if (payloads) payloads->push_back(d);
    }
    return names;
}

} // namespace

// A stop sequence taken from the model's own answer ends the next answer there: the reason says so, whole
// and streamed, and the message id has the Messages API's prefix.
TEST_F(server_apis, anthropic_stop_sequence_and_message_id) {
    const httplib::Headers h    = { { "x-api-key", k_key }, { "anthropic-version", "2023-06-01" } };
    // Temperature 0 makes the answer repeatable. The test depends on it: the stop sequence is cut
    // from the first answer and must turn up again in the next two.
    json                   body = json::parse(R"({"max_tokens":12,"temperature":0,"messages":[{"role":"user","content":"hi"}]})");
    auto first = post("/v1/messages", body, h);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->status, 200) << first->body;
    const json        j    = json::parse(first->body);
    EXPECT_EQ(j.at("id").get<std::string>().rfind("msg_", 0), 0u) << first->body;
    const std::string text = j.at("content").at(0).value("text", "");
    // The cut below takes bytes 2 and 3, so it needs at least four bytes of text. With less there
    // would be no full sequence to stop at, and the test is skipped instead of failed.
    if (text.size() < 4) {
        GTEST_SKIP() << "the tiny model's answer is too short to cut: " << first->body;
    }
    // For an answer "hello" the stop is "ll". The repeated answer then has to end at byte 2 or
    // earlier, if the same pair already occurs before it, and so ahead of the token limit.
    const std::string stop = text.substr(2, 2);
    body["stop_sequences"] = json::array({ stop });

    auto whole = post("/v1/messages", body, h);
    ASSERT_TRUE(whole);
    ASSERT_EQ(whole->status, 200) << whole->body;
    const json w = json::parse(whole->body);
    EXPECT_EQ(w.at("stop_reason"), "stop_sequence") << whole->body;
    EXPECT_EQ(w.at("stop_sequence"), stop) << whole->body;

    // The body still holds the stop sequence, so this is the same request as before with streaming
    // as the one difference.
    body["stream"] = true;
    auto streamed  = post("/v1/messages", body, h);
    ASSERT_TRUE(streamed);
    ASSERT_EQ(streamed->status, 200) << streamed->body;
    std::vector<json>              data;
    const std::vector<std::string> names = named_events(streamed->body, &data);
    // The checks on the stop reason sit inside a condition. Without this flag a stream that has no
    // message_delta at all would pass.
    bool                           seen  = false;
    for (size_t i = 0; i < names.size(); ++i) {
        if (names[i] == "message_start") {
            EXPECT_EQ(data[i].at("message").at("id").get<std::string>().rfind("msg_", 0), 0u);
        }
        if (names[i] == "message_delta") {
            seen = true;
            EXPECT_EQ(data[i].at("delta").at("stop_reason"), "stop_sequence") << streamed->body;
            EXPECT_EQ(data[i].at("delta").at("stop_sequence"), stop);
        }
    }
    EXPECT_TRUE(seen) << streamed->body;
}

TEST_F(server_apis, anthropic_stream_with_either_key_header) {
    const json body = json::parse(R"({"max_tokens":8,"stream":true,"temperature":0,"messages":[{"role":"user","content":"hi"}]})");
    // Each set carries the same key in a different header, and the version values differ as well.
    // Both must be accepted and give the same text.
    const httplib::Headers header_sets[] = {
        { { "x-api-key", k_key }, { "anthropic-version", "2023-06-01" } },
        { { "Authorization", "Bearer k" }, { "anthropic-version", "2026-10-21" } },
    };
    // Text of the first stream. The second stream and the unstreamed answer are compared with it.
    std::string first;
    for (const auto & h : header_sets) {
        SCOPED_TRACE(h.begin()->first);
        auto r = post("/v1/messages", body, h);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200) << r->body;
        EXPECT_EQ(r->get_header_value("Content-Type").rfind("text/event-stream", 0), 0u);
        std::vector<json>        data;
        std::vector<std::string> names = named_events(r->body, &data);
        // Five events are fixed and at least one delta is expected, which makes six. This has to
        // be an assert: the indexes below count back from the end, and size() - 3 on a shorter
        // list would wrap around.
        ASSERT_GE(names.size(), 6u) << r->body;
        EXPECT_EQ(names.front(), "message_start");
        EXPECT_EQ(names[1], "content_block_start");
        EXPECT_EQ(names[names.size() - 3], "content_block_stop");
        EXPECT_EQ(data[names.size() - 3]["index"], 0);
        EXPECT_EQ(names[names.size() - 2], "message_delta");
        // The request allows 8 tokens and the answer is expected to use them up, hence this reason
        // and a count of exactly 8. Changing max_tokens in the body means changing the count too.
        EXPECT_EQ(data[names.size() - 2]["delta"]["stop_reason"], "max_tokens");
        EXPECT_EQ(data[names.size() - 2]["usage"]["output_tokens"], 8);
        EXPECT_EQ(names.back(), "message_stop");
        std::string text;
        // With 9 events the deltas are indexes 2 to 5, and 6, 7 and 8 are the closing three.
        // Writing i + 3 < size avoids an unsigned subtraction.
        for (size_t i = 2; i + 3 < names.size(); ++i) {
            EXPECT_EQ(names[i], "content_block_delta");
            text += data[i]["delta"]["text"].get<std::string>();
        }
        EXPECT_EQ(std::count(names.begin(), names.end(), "message_start"), 1);
        if (first.empty()) {
            first = text;
        } else {
            EXPECT_EQ(text, first) << "greedy: the same text with either header";
        }
    }
    json whole      = body;
    whole["stream"] = false;
    auto r          = post("/v1/messages", whole, header_sets[0]);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    const json m = json::parse(r->body);
    EXPECT_EQ(m["type"], "message");
    EXPECT_EQ(m["content"][0]["text"], first) << "the streamed text joins to the whole answer";
    EXPECT_EQ(m["stop_reason"], "max_tokens");

    // The wrong key is the only credential sent, since these headers replace the default. The body
    // asks for a stream, yet the refusal has to be a plain 401 status.
    auto denied = post("/v1/messages", body, { { "x-api-key", "wrong" } });
    ASSERT_TRUE(denied);
    EXPECT_EQ(denied->status, 401);
}

TEST_F(server_apis, responses_stream_and_limit) {
    auto r = post("/v1/responses", json::parse(R"({"input":"hi","stream":true,"temperature":0})"));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    std::vector<json>              data;
    const std::vector<std::string> names = named_events(r->body, &data);
    // Four opening and four closing events make eight, which also keeps the iterator ranges below
    // inside the list. A stream of exactly eight would have output_text.done at index 4, so the
    // check there demands at least one delta.
    ASSERT_GE(names.size(), 8u) << r->body;
    const std::vector<std::string> head(names.begin(), names.begin() + 4);
    EXPECT_EQ(head, (std::vector<std::string>{ "response.created", "response.in_progress", "response.output_item.added",
                                               "response.content_part.added" }));
    EXPECT_EQ(names[4], "response.output_text.delta");
    const std::vector<std::string> tail(names.end() - 4, names.end());
    EXPECT_EQ(tail, (std::vector<std::string>{ "response.output_text.done", "response.content_part.done",
                                               "response.output_item.done", "response.completed" }));
    EXPECT_EQ(std::count(names.begin(), names.end(), "response.created"), 1);
    // A Responses stream is ended by its response.completed event, not by the marker that closes a
    // chat completions stream.
    EXPECT_EQ(r->body.find("[DONE]"), std::string::npos);
    EXPECT_EQ(data.back()["response"]["id"], data.front()["response"]["id"]);

    // One token is too few for the answer, so the limit cuts it. That is not a request error: the
    // HTTP status stays 200 and the body's own status says incomplete.
    auto limited = post("/v1/responses", json::parse(R"({"input":"hi","max_output_tokens":1,"temperature":0})"));
    ASSERT_TRUE(limited);
    ASSERT_EQ(limited->status, 200) << limited->body;
    const json o = json::parse(limited->body);
    EXPECT_EQ(o["object"], "response");
    EXPECT_EQ(o["status"], "incomplete");
    // o is const, and operator[] on a const object must not be given an absent key. The assert
    // protects the line after it.
    ASSERT_TRUE(o.contains("incomplete_details")) << o.dump();
    EXPECT_EQ(o["incomplete_details"]["reason"], "max_output_tokens");
    EXPECT_EQ(o["usage"]["output_tokens"], 1);
}

TEST_F(server_apis, request_errors) {
    struct error_case {
        const char * path;
        const char * body;
        int          status;
        const char * message;
    };
    // These messages are compared in full, so rewording one in the server breaks its row. The two
    // control rows each have a single fault: an empty id with a valid action, then a filled id
    // with an unknown action.
    const error_case cases[] = {
        { "/v1/messages", R"({"max_tokens":8})", 400, "'messages' is required" },
        { "/v1/responses", R"({"model":"m"})", 400, "'input' is required" },
        { "/v1/responses", R"({"input":"x","previous_response_id":"r"})", 400,
          "vombakit does not support 'previous_response_id'." },
        { "/v1/chat/completions/control", R"({"id":"","action":"reasoning_end"})", 400, "missing completion id" },
        { "/v1/chat/completions/control", R"({"id":"chatcmpl-x","action":"pause"})", 400, "unknown control action" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(testing::Message() << c.path << " " << c.body);
        auto r = post(c.path, json::parse(c.body));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << r->body;
        EXPECT_EQ(json::parse(r->body)["error"]["message"], c.message);
    }
    // A well-formed request for an id that is not running is no HTTP error. It answers 200 with
    // success false, and the body is compared byte for byte, so key order and spacing count.
    auto r = post("/v1/chat/completions/control", json::parse(R"({"id":"chatcmpl-nobody","action":"reasoning_end"})"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(r->body, R"({"success":false,"message":"no active completion for this id"})");
}

TEST_F(server_apis, token_counts_and_template) {
    const json chat = json::parse(R"({"messages":[{"role":"user","content":"hello there"}]})");
    auto       tpl  = post("/apply-template", chat);
    ASSERT_TRUE(tpl);
    ASSERT_EQ(tpl->status, 200) << tpl->body;
    const json t = json::parse(tpl->body);
    ASSERT_EQ(t.size(), 1u);
    const std::string prompt = t["prompt"];
    EXPECT_NE(prompt.find("hello there"), std::string::npos) << prompt;
    EXPECT_NE(prompt.find("<|im_start|>assistant"), std::string::npos) << "the generation prompt of the chat route";

    struct count_case {
        const char * path;
        json         body;
        // The expected keys in order, each followed by a space, as the loop below joins them.
        const char * want_keys;
    };
    // One user message in the forms of three APIs, with the chat route under both of its paths.
    // The count must not depend on the form.
    const count_case cases[] = {
        { "/v1/chat/completions/input_tokens", chat, "input_tokens object " },
        { "/chat/completions/input_tokens", chat, "input_tokens object " },
        { "/v1/responses/input_tokens", json::parse(R"({"input":"hello there"})"), "input_tokens object " },
        { "/v1/messages/count_tokens", json::parse(R"({"messages":[{"role":"user","content":"hello there"}]})"), "input_tokens " },
    };
    // -1 means no count yet. The first row sets the value and the later rows are held to it.
    int64_t n = -1;
    for (const auto & c : cases) {
        SCOPED_TRACE(c.path);
        auto r = post(c.path, c.body);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200) << r->body;
        const json  j = json::parse(r->body);
        std::string keys;
        // The ordered JSON type keeps keys as they came in the text, so this checks their order as
        // well as their names, and an extra key fails.
        for (const auto & [k, v] : j.items()) keys += k + " ";
        EXPECT_EQ(keys, c.want_keys);
        if (j.contains("object")) {
            EXPECT_EQ(j["object"], "response.input_tokens");
        }
        if (n < 0) {
            n = j["input_tokens"];
        }
        EXPECT_EQ(j["input_tokens"], n) << "one conversation in any form counts the same";
    }
    // Equal counts alone would also pass if every route answered 0, so the number itself needs a
    // lower bound.
    EXPECT_GT(n, 2);
}

TEST_F(server_apis, transcription_is_refused_by_a_text_only_model) {
    // The shared post helper sends JSON, and this route is sent a multipart form, so the test uses
    // its own client.
    httplib::Client c("127.0.0.1", srv->port);
    c.set_read_timeout(30);
    // The upload is just the four bytes "RIFF", not a usable recording. The expected refusal is
    // about the model, not about the file.
    httplib::MultipartFormDataItems items = { { "file", "RIFF", "a.wav", "audio/wav" }, { "model", "w", "", "" } };
    auto r = c.Post("/v1/audio/transcriptions", { { "Authorization", "Bearer k" } }, items);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 501) << r->body;
    EXPECT_EQ(json::parse(r->body)["error"]["message"], "The current model does not support audio input.");
}

// Malformed requests answer 4xx in the error shape of their API, never 500, and the server keeps serving.
TEST_F(server_apis, malformed_bodies_answer_in_their_apis_error_shape) {
    // The two error bodies differ at the top level: the Anthropic one has a "type" of "error"
    // beside the error object, the OpenAI one has no top-level type but a numeric code inside the
    // error.
    enum shape { openai, anthropic };
    struct bad_case {
        const char * method;
        const char * path;
        // Sent as raw text and not built from a JSON value, so that rows can hold bodies that do
        // not parse.
        std::string  body;
        bool         with_key;
        int          status;
        shape        form;
        const char * message_has; // part of the message, e.g. the value the client sent; may be empty
        const char * why;
    };
    // A fragment without its braces, so a row can append one more field: "{" + chat_msgs +
    // ",\"temperature\":-1}" is a valid chat request but for that field.
    const char * chat_msgs = R"("messages":[{"role":"user","content":"hi"}])";
    const std::string bogus_chat = std::string("{") + chat_msgs + R"(,"reasoning_format":"bogus"})";
    // The large numbers are chosen by their low 32 bits: 4294967297 and -4294967295 both truncate
    // to 1, which would look like a valid request and answer 200. Messages must show the number
    // itself; 1e30 is expected as 1e+30, the way the JSON library prints it.
    const bad_case cases[] = {
        { "POST", "/detokenize", R"({"tokens":[99999]})", true, 400, openai, "99999", "id past the vocabulary" },
        { "POST", "/detokenize", R"({"tokens":[-1]})", true, 400, openai, "-1", "negative id" },
        { "POST", "/detokenize", R"({"tokens":"abc"})", true, 400, openai, "", "tokens not a list" },
        { "POST", "/detokenize", R"({"tokens":[4294967297]})", true, 400, openai, "4294967297", "id past 32 bits" },
        { "POST", "/tokenize", R"({"content":123})", true, 400, openai, "", "content a number" },
        { "POST", "/completion", R"({"prompt":123})", true, 400, openai, "", "native prompt a number" },
        { "POST", "/completion", R"({"prompt":{"a":1}})", true, 400, openai, "", "native prompt an object" },
        { "POST", "/v1/completions", R"({"prompt":123})", true, 400, openai, "", "completions prompt a number" },
        { "POST", "/v1/completions", R"({"prompt":{"a":1}})", true, 400, openai, "", "completions prompt an object" },
        { "POST", "/v1/chat/completions", bogus_chat, true, 400, openai, "bogus", "unknown reasoning format" },
        { "POST", "/apply-template", bogus_chat, true, 400, openai, "bogus", "unknown reasoning format" },
        { "POST", "/v1/responses", R"({"input":"hi","reasoning_format":"bogus"})", true, 400, openai, "bogus",
          "unknown reasoning format on Responses" },
        { "POST", "/v1/completions", R"({"prompt":"a","max_tokens":4294967297})", true, 400, openai, "4294967297",
          "2^32+1 must not wrap to 1" },
        { "POST", "/v1/completions", R"({"prompt":"a","max_tokens":-4294967295})", true, 400, openai, "-4294967295",
          "-(2^32-1) must not wrap to 1" },
        { "POST", "/v1/completions", R"({"prompt":"a","max_tokens":9223372036854775808})", true, 400, openai,
          "9223372036854775808", "2^63 past any signed integer" },
        { "POST", "/v1/completions", R"({"prompt":"a","max_tokens":2147483648})", true, 400, openai, "2147483648",
          "2^31 reported as sent, not as -2^31" },
        { "POST", "/v1/completions", R"({"prompt":"a","n":1e30})", true, 400, openai, "1e+30", "a huge float count" },
        { "POST", "/v1/chat/completions", R"({"messages":[]})", true, 400, openai, "", "no messages" },
        { "POST", "/v1/chat/completions", (std::string("{") + chat_msgs + R"(,"temperature":-1})"), true, 400,
          openai, "-1", "negative temperature" },
        { "POST", "/v1/chat/completions", (std::string("{") + chat_msgs + R"(,"logit_bias":{"999999":1}})"), true,
          400, openai, "999999", "logit bias id past the vocabulary" },
        { "POST", "/v1/chat/completions", (std::string("{") + chat_msgs + R"(,"logprobs":true,"top_logprobs":21})"),
          true, 400, openai, "21", "top_logprobs past 20" },
        { "POST", "/v1/messages", R"({"messages":[{"role":"user","content":"hi"}]})", true, 400, anthropic, "max_tokens",
          "max_tokens is required" },
        { "POST", "/v1/messages", R"({"max_tokens":8,"messages":"hi"})", true, 400, anthropic, "messages",
          "messages not a list" },
        { "POST", "/v1/messages", R"({"max_tokens":8,"stream":true,"messages":"hi"})", true, 400, anthropic, "messages",
          "a streamed request is refused before the stream starts" },
        { "POST", "/v1/messages", R"({"max_tokens":8,"messages":[{"role":"system","content":"be brief"}]})", true, 400,
          anthropic, "system", "system is a top-level field, not a role" },
        { "POST", "/v1/messages",
          R"({"max_tokens":8,"messages":[{"role":"user","content":[{"type":"hologram","text":"x"}]}]})", true, 400,
          anthropic, "hologram", "unknown content block type" },
        { "POST", "/v1/messages", R"({"max_tokens":8,"messages":[{"role":"user","content":"hi"}]})", false, 401,
          anthropic, "", "a missing key in the Anthropic shape" },
        { "POST", "/v1/messages/count_tokens", R"({"messages":"hi"})", true, 400, anthropic, "messages",
          "token counting in the Anthropic shape" },
        { "POST", "/v1/messages/count_tokens", R"({"messages":[]})", false, 401, anthropic, "",
          "token counting without a key" },
        { "POST", "/v1/messages", "{not json", true, 400, anthropic, "", "a body that is not JSON, Anthropic shape" },
        { "POST", "/v1/responses", "{not json", true, 400, openai, "", "a body that is not JSON, OpenAI shape" },
        { "POST", "/v1/chat/completions", "[1,2]", true, 400, openai, "messages", "a body that is a list" },
        { "POST", "/v1/completions", R"({"prompt":"a","stream":"yes"})", true, 400, openai, "stream",
          "a flag that is not a boolean" },
        { "POST", "/v1/completions", R"({"prompt":"a","temperature":"hot"})", true, 400, openai, "temperature",
          "a number field given text" },
        { "POST", "/v1/completions", R"({"prompt":[[1,"a",{}]]})", true, 400, openai, "", "an object inside a prompt list" },
        { "POST", "/tokenize", R"({"content":[1.5]})", true, 400, openai, "", "a fractional token id" },
        { "GET", "/v1/chat/completions", "", true, 405, openai, "GET", "a known path with the wrong method" },
        { "DELETE", "/health", "", true, 405, openai, "DELETE", "a GET path asked to delete" },
        { "GET", "/v1/messages", "", true, 405, anthropic, "GET", "wrong method on an Anthropic path" },
    };
    httplib::Client c("127.0.0.1", srv->port);
    c.set_connection_timeout(5);
    c.set_read_timeout(120);
    for (const bad_case & b : cases) {
        SCOPED_TRACE(testing::Message() << b.method << " " << b.path << " " << b.body << ": " << b.why);
        httplib::Headers h;
        if (b.with_key) h.insert({ "Authorization", "Bearer k" });
        // Copied to a string so that == compares the text; on two char pointers it would compare
        // addresses.
        const std::string m = b.method;
        // Whatever is neither POST nor GET goes out as DELETE, so a row with another method needs
        // a branch here. The body column is used for POST alone.
        httplib::Result   r = m == "POST" ? c.Post(b.path, h, b.body, "application/json")
                              : m == "GET" ? c.Get(b.path, h)
                                           : c.Delete(b.path, h);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, b.status) << r->body;
        EXPECT_EQ(r->get_header_value("Content-Type").rfind("application/json", 0), 0u) << r->body;
        // With exceptions off, a body that is not JSON gives a discarded value. That is not an
        // object, so the row is reported with its body and the loop goes on to the next one.
        const json j = json::parse(r->body, nullptr, false);
        if (!j.is_object() || !j.contains("error") || !j.at("error").is_object()) {
            ADD_FAILURE() << "not an error body: " << r->body;
            continue;
        }
        std::string message;
        if (b.form == openai) {
            EXPECT_FALSE(j.contains("type")) << r->body;
            EXPECT_TRUE(j.at("error").at("type").is_string()) << r->body;
            // An absent code reads as 0, which equals none of the expected statuses.
            EXPECT_EQ(j.at("error").value("code", 0), b.status) << r->body;
            message = j.at("error").value("message", "");
        } else {
            EXPECT_EQ(j.value("type", ""), "error") << r->body;
            const std::string type = j.at("error").value("type", "");
            // Of the statuses in the table, 401 has its own type, while 400 and 405 share
            // invalid_request_error.
            EXPECT_EQ(type, b.status == 401 ? "authentication_error" : "invalid_request_error") << r->body;
            message = j.at("error").value("message", "");
        }
        EXPECT_FALSE(message.empty()) << r->body;
        // An empty message_has is found at position 0, so such rows only require that there is a
        // message.
        EXPECT_NE(message.find(b.message_has), std::string::npos) << r->body;
        if (b.status == 405) {
            EXPECT_FALSE(r->get_header_value("Allow").empty());
        }
        // Asked after each row that gave an error body, so that a crash is pinned to the request
        // that caused it. No key is sent, so the health route has to answer without one.
        auto health = c.Get("/health");
        ASSERT_TRUE(health) << "the server stopped answering";
        EXPECT_EQ(health->status, 200);
    }
}
