// Structured answers through the real vomba-server, for a byte-level and a SentencePiece vocabulary: the
// bodies are those the OpenAI and Anthropic client libraries write, and the answers are read as those
// libraries read them. A grammar that starts on the generation prompt must leave the model a whole object
// or call to write within max_tokens. The limits leave room for the most white space the grammars allow
// (the random model likes it), so an answer cut by the limit is a fault.

#include "server-fixture.h"
#include "chat-family-templates.h"
#include "server-test-templates.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

using json = nlohmann::ordered_json;

namespace {

// Posts requests with a schema or a forced tool choice to a running server and checks the shape of
// the JSON that comes back. The parameterized fixture starts one server per test and vocabulary,
// its post() returns the parsed body, and the expect_ helpers judge the part that holds the object
// or the call. Tests assert that the body is an object before they use at(), which throws on a
// missing key. The schemas here go into the requests while the helpers hard-code the same keys and
// values, so both must change together. Two tests outside the fixture start servers of their own,
// because each needs another chat template.
const json k_number_schema = { { "type", "object" },
                               { "properties", { { "n", { { "type", "integer" } } } } },
                               { "required", { "n" } },
                               { "additionalProperties", false } };

// The enum values are repeated in expect_tz_arguments. nlohmann turns a braced list into an object
// only when each element is a pair that starts with a string, so { "UTC", "CET" } and { "tz" }
// become arrays as a schema needs.
const json k_tz_schema = { { "type", "object" },
                           { "properties", { { "tz", { { "type", "string" }, { "enum", { "UTC", "CET" } } } } } },
                           { "required", { "tz" } },
                           { "additionalProperties", false } };

// json::array states the list form outright, so the single message stays wrapped in an array
// whatever the brace rules would make of it.
json user(const char * text) {
    return json::array({ { { "role", "user" }, { "content", text } } });
}

// Both tools take the same parameters, so expect_tz_arguments can judge the call whichever tool
// the model picks.
json openai_tools() {
    return json::array({ { { "type", "function" },
                           { "function", { { "name", "get_time" }, { "description", "the time" }, { "parameters", k_tz_schema } } } },
                         { { "type", "function" },
                           { "function", { { "name", "get_date" }, { "description", "the date" }, { "parameters", k_tz_schema } } } } });
}

// The same two tools in the Messages form: no "function" wrapper, and the schema sits under
// input_schema instead of parameters.
json anthropic_tools() {
    return json::array({ { { "name", "get_time" }, { "description", "the time" }, { "input_schema", k_tz_schema } },
                         { { "name", "get_date" }, { "description", "the date" }, { "input_schema", k_tz_schema } } });
}

// What a reader of the number schema accepts: one integer under "n", nothing else.
void expect_number_object(const std::string & text) {
    // With exceptions off, broken JSON becomes a discarded value. That is not an object, so the
    // next check fails and shows the text instead of throwing.
    const json v = json::parse(text, nullptr, false);
    ASSERT_TRUE(v.is_object()) << text;
    // The size is checked before the key: { "n": 1, "m": 2 } fails here, while { "m": 1 } passes
    // here and makes at("n") throw, which gtest also reports as a failure.
    ASSERT_EQ(v.size(), 1u) << text;
    // Only a number written as an integer passes: 3 does, 3.0 is parsed as a float and does not.
    EXPECT_TRUE(v.at("n").is_number_integer()) << text;
}

// Takes parsed arguments, so it serves both the OpenAI form, whose string the caller parses first,
// and the Anthropic form, which is already an object.
void expect_tz_arguments(const json & args) {
    ASSERT_TRUE(args.is_object()) << args.dump();
    ASSERT_EQ(args.size(), 1u) << args.dump();
    EXPECT_TRUE(args.at("tz") == "UTC" || args.at("tz") == "CET") << args.dump();
}

// A chat answer that is exactly one call of `name` (or of either tool when null) with JSON arguments.
void expect_one_call(const json & j, const char * name) {
    const json & c = j.at("choices").at(0);
    // Not fatal, so an answer that ended for another reason still has its calls examined below.
    EXPECT_EQ(c.at("finish_reason"), "tool_calls") << j.dump();
    ASSERT_TRUE(c.at("message").contains("tool_calls")) << j.dump();
    const json & calls = c.at("message").at("tool_calls");
    // The requests that lead here turn parallel calls off, so a second call is as wrong as none.
    ASSERT_EQ(calls.size(), 1u) << j.dump();
    const std::string got = calls.at(0).at("function").at("name");
    if (name) {
        EXPECT_EQ(got, name);
    } else {
        EXPECT_TRUE(got == "get_time" || got == "get_date") << got;
    }
    // The arguments arrive as JSON text inside a JSON string and need a second parse. Text that
    // does not parse gives a discarded value, which expect_tz_arguments refuses at its first
    // check.
    expect_tz_arguments(json::parse(calls.at(0).at("function").at("arguments").get<std::string>(), nullptr, false));
}

// One parameter of the suite. The model is a function and not a path, so server_test_model_files()
// is first called for it in SetUp and not while the static table is built before main.
struct vocab_row {
    const char * name;
    std::string (*model)();
};

// the row's name, not its bytes: the test names that list it stay the same from build to build
void PrintTo(const vocab_row & r, std::ostream * os) { *os << r.name; }

// The order matters: the name generator at the end of the suite calls index 0 "bpe" and every
// other index "spm".
const vocab_row k_vocabs[] = {
    { "byte-level BPE with ChatML tokens", [] { return server_test_model_files().chat; } },
    { "SentencePiece, ChatML markers as text", [] { return server_test_model_files().chat_spm; } },
};

// gtest builds a new fixture object for each test and vocabulary, so each one talks to a freshly
// started server and sees no state left by another.
class server_structured : public testing::TestWithParam<vocab_row> {
  protected:
    void SetUp() override {
        srv = std::make_unique<server_process>(std::vector<std::string>{ "-m", GetParam().model(), "--port", "0", "-t", "2",
                                                                         "-c", "2048", "-np", "2", "--chat-template",
                                                                         k_server_test_tool_template });
        // A fatal failure in SetUp makes gtest skip the test body, so post() is not reached with a
        // server that does not listen.
        ASSERT_TRUE(srv->wait_listening()) << srv->log();
    }
    // Returns the parsed body, a null value when no answer came, or a discarded value when the
    // body is not JSON. Neither of the last two is an object, which is what the callers assert
    // first.
    json post(const char * path, const json & body) {
        httplib::Client c = server_test_client(srv->port);
        auto            r = c.Post(path, body.dump(), "application/json");
        if (!r) {
            // The ASSERT macros return without a value and so cannot be used in a function that
            // returns json; the failure is recorded by hand and a null value returned.
            ADD_FAILURE() << "no answer from " << path;
            return json();
        }
        // A wrong status is recorded with the server's log, and the body is still returned for the
        // caller's own checks.
        EXPECT_EQ(r->status, 200) << r->body << "\n" << srv->log();
        return json::parse(r->body, nullptr, false);
    }
    std::unique_ptr<server_process> srv;
};

} // namespace

TEST_P(server_structured, openai_response_formats_give_objects) {
    struct row {
        json         response_format;
        bool         number_schema; // else any object
        const char * why;
    };
    const row rows[] = {
        { { { "type", "json_schema" }, { "json_schema", { { "name", "number" }, { "schema", k_number_schema }, { "strict", true } } } },
          true, "a named strict schema" },
        { { { "type", "json_object" } }, false, "json_object: any object" },
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.why);
        const json j = post("/v1/chat/completions", { { "messages", user("a number") },
                                                      { "model", "tiny" },
                                                      { "max_tokens", 200 },
                                                      { "response_format", r.response_format },
                                                      { "temperature", 0 } });
        ASSERT_TRUE(j.is_object());
        const json & c = j.at("choices").at(0);
        // An answer that ran into max_tokens would report "length" here. The check is not fatal,
        // so the content is still parsed and shown.
        EXPECT_EQ(c.at("finish_reason"), "stop") << j.dump();
        const std::string content = c.at("message").at("content");
        if (r.number_schema) {
            expect_number_object(content);
        } else {
            // json_object promises no keys, so even {} passes.
            EXPECT_TRUE(json::parse(content, nullptr, false).is_object()) << content;
        }
    }
}

TEST_P(server_structured, responses_text_format_gives_an_object) {
    // In this API the name, the schema and strict stand directly in the format object, without the
    // json_schema wrapper of the chat request.
    const json j = post("/v1/responses",
                        { { "model", "tiny" },
                          { "input", "a number" },
                          { "text", { { "format", { { "type", "json_schema" }, { "name", "number" }, { "schema", k_number_schema }, { "strict", true } } } } },
                          { "max_output_tokens", 200 },
                          { "temperature", 0 } });
    ASSERT_TRUE(j.is_object());
    std::string text;
    // The output is a list of typed items and a message holds a list of typed parts. The text
    // parts are joined in order and parsed once; if there are none, the empty text fails in
    // expect_number_object.
    for (const auto & item : j.at("output")) {
        if (item.at("type") != "message") continue;
        for (const auto & part : item.at("content")) {
            if (part.at("type") == "output_text") text += part.at("text").get<std::string>();
        }
    }
    expect_number_object(text);
}

TEST_P(server_structured, openai_forced_tool_choices_give_one_call) {
    struct row {
        json         tool_choice;
        const char * name; // the call expected; null: either tool
        const char * why;
    };
    // tool_choice is a plain string in one row and an object in the other, hence the json field.
    const row rows[] = {
        { "required", nullptr, "required, one call" },
        { { { "type", "function" }, { "function", { { "name", "get_date" } } } }, "get_date", "a named function" },
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.why);
        const json j = post("/v1/chat/completions", { { "messages", user("time?") },
                                                      { "model", "tiny" },
                                                      { "max_tokens", 512 },
                                                      { "parallel_tool_calls", false },
                                                      { "temperature", 0 },
                                                      { "tool_choice", r.tool_choice },
                                                      { "tools", openai_tools() } });
        ASSERT_TRUE(j.is_object());
        expect_one_call(j, r.name);
    }
}

TEST_P(server_structured, anthropic_forced_tool_choices_give_a_tool_use_block) {
    struct row {
        json         tool_choice;
        const char * name;
        const char * why;
    };
    // Here the switch against parallel calls is part of tool_choice and not a field of the
    // request.
    const row rows[] = {
        { { { "type", "any" }, { "disable_parallel_tool_use", true } }, nullptr, "any tool, one call" },
        { { { "type", "tool" }, { "name", "get_time" }, { "disable_parallel_tool_use", true } }, "get_time", "a named tool, one call" },
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.why);
        const json j = post("/v1/messages", { { "max_tokens", 512 },
                                              { "messages", user("time?") },
                                              { "model", "tiny" },
                                              { "temperature", 0 },
                                              { "tool_choice", r.tool_choice },
                                              { "tools", anthropic_tools() } });
        ASSERT_TRUE(j.is_object());
        EXPECT_EQ(j.at("stop_reason"), "tool_use") << j.dump();
        // Without the count, an answer made of text blocks alone would pass the loop with nothing
        // checked.
        int n_calls = 0;
        for (const auto & block : j.at("content")) {
            if (block.at("type") != "tool_use") continue;
            ++n_calls;
            if (r.name) {
                EXPECT_EQ(block.at("name"), r.name);
            }
            // The input is already a JSON object in this API, so there is no second parse.
            expect_tz_arguments(block.at("input"));
        }
        EXPECT_GE(n_calls, 1) << j.dump();
    }
}

INSTANTIATE_TEST_SUITE_P(vocabularies, server_structured, testing::ValuesIn(k_vocabs),
                         [](const testing::TestParamInfo<vocab_row> & i) {
                             // The names become part of the test names and must be unique within
                             // the suite, so a third row in k_vocabs needs a name of its own here.
                             return i.index == 0 ? std::string("bpe") : std::string("spm");
                         });

// A template that writes no tool calls and refuses a conversation whose roles do not alternate: what it
// cannot do is a client error with its own words, and plain chat goes on.
TEST(server_structured_refusals, template_faults_are_client_errors) {
    // The length test comes first so that a single message never reads messages[1]. Only the first
    // two roles are compared, and the template never mentions tools, which is what the
    // required-call row relies on.
    const std::string tmpl = "{%- if messages|length > 1 and messages[0].role == messages[1].role %}"
                             "{{ raise_exception('Conversation roles must alternate') }}{% endif %}"
                             "{%- for m in messages %}<|im_start|>{{ m.role }}\n{{ m.content }}<|im_end|>\n{% endfor %}"
                             "{% if add_generation_prompt %}<|im_start|>assistant\n{% endif %}";
    server_process srv({ "-m", server_test_model_files().chat, "--port", "0", "-t", "2", "-c", "1024", "-np", "1",
                         "--chat-template", tmpl });
    ASSERT_TRUE(srv.wait_listening()) << srv.log();
    const json tool = { { "type", "function" },
                        { "function", { { "name", "get_time" }, { "description", "the time" }, { "parameters", k_tz_schema } } } };
    // A null message means that only the status is checked.
    struct row {
        json         body;
        int          status;
        const char * message; // start of the error message
        const char * why;
    };
    // 513 copies are one more than the limit of 512 that the message names. The empty list is
    // spelled json::array() because empty braces would not give an array.
    const row rows[] = {
        { { { "messages", user("hi") }, { "max_tokens", 2 } }, 200, nullptr, "plain chat" },
        { { { "messages", json::array({ { { "role", "user" }, { "content", "a" } }, { { "role", "user" }, { "content", "b" } } }) },
            { "max_tokens", 2 } },
          400, "Jinja Exception: Conversation roles must alternate", "the template's raise_exception" },
        { { { "messages", user("hi") }, { "tools", { tool } }, { "tool_choice", "required" }, { "max_tokens", 2 } }, 400,
          "tool_choice requires a tool call, but this model's chat template cannot write tool calls",
          "a required call on a template without calls" },
        { { { "messages", user("hi") }, { "tools", json::array() }, { "max_tokens", 2 } }, 200, nullptr, "an empty tool list" },
        { { { "messages", user("hi") }, { "tools", json(std::vector<json>(513, tool)) }, { "max_tokens", 2 } }, 400,
          "too many tools: 513 (at most 512)", "the tools are counted before any parser is built" },
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.why);
        // The client is used directly because these rows expect statuses other than 200, which the
        // fixture's post() records as failures.
        httplib::Client c   = server_test_client(srv.port);
        auto            res = c.Post("/v1/chat/completions", r.body.dump(), "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, r.status) << res->body;
        if (r.message) {
            const json j = json::parse(res->body, nullptr, false);
            ASSERT_TRUE(j.is_object()) << res->body;
            // rfind with position 0 can match only at the start, so 0 means the message begins
            // with the expected words and may go on after them.
            EXPECT_EQ(j.at("error").at("message").get<std::string>().rfind(r.message, 0), 0u) << res->body;
            EXPECT_EQ(j.at("error").at("type"), "invalid_request_error");
        }
    }
}

// DeepSeek V3's template writes calls only in a message without content, between its own markers: a
// required or named call still comes back in tool_calls with JSON arguments.
TEST(server_structured_families, deepseek_v3_forced_calls_come_back_as_tool_calls) {
    server_process srv({ "-m", server_test_model_files().chat, "--port", "0", "-t", "2", "-c", "2048", "-np", "1",
                         "--chat-template", k_family_deepseek_v3 });
    ASSERT_TRUE(srv.wait_listening()) << srv.log();
    struct row {
        json         tool_choice;
        const char * name; // the call expected; null: either tool
        const char * why;
    };
    const row rows[] = {
        { "required", nullptr, "required, one call" },
        { { { "type", "function" }, { "function", { { "name", "get_date" } } } }, "get_date", "a named function" },
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.why);
        const json      body = { { "messages", user("time?") },     { "model", "tiny" },
                                 { "max_tokens", 1024 },            { "parallel_tool_calls", false },
                                 { "temperature", 0 },              { "tool_choice", r.tool_choice },
                                 { "tools", openai_tools() } };
        httplib::Client c    = server_test_client(srv.port);
        auto            res  = c.Post("/v1/chat/completions", body.dump(), "application/json");
        ASSERT_TRUE(res);
        // Fatal, unlike in post(), so an error body is never taken for a chat answer.
        ASSERT_EQ(res->status, 200) << res->body << "\n" << srv.log();
        const json j = json::parse(res->body, nullptr, false);
        ASSERT_TRUE(j.is_object()) << res->body;
        // The same check as for the ChatML template: the client sees one form of call whatever
        // markers the model wrote.
        expect_one_call(j, r.name);
    }
}
