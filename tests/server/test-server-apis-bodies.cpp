// Anthropic Messages, Responses and transcription bodies without a server: the objects, and the event
// sequences of whole streams, chunk by chunk through the per-task state the reader keeps.

#include "server-routes.h"
#include "server-task.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// This builder and the next two fill one kind of delta each and leave the rest at its default, so
// a chunk in the tables below reads as the list of what was added.
common_chat_msg_diff reasoning(const char * t) {
    common_chat_msg_diff d;
    d.reasoning_content_delta = t;
    return d;
}

common_chat_msg_diff text(const char * t) {
    common_chat_msg_diff d;
    d.content_delta = t;
    return d;
}

// k tells parallel calls apart. The delta that opens a call carries its name and id; later ones
// pass "" for both and only add arguments, as call(0, "", "", ":1}") does.
common_chat_msg_diff call(size_t k, const char * name, const char * id, const char * args) {
    common_chat_msg_diff d;
    d.tool_call_index           = k;
    d.tool_call_delta.name      = name;
    d.tool_call_delta.id        = id;
    d.tool_call_delta.arguments = args;
    return d;
}

// The whole message as the final parse would give it, in contrast to the deltas above; without
// calls the list stays empty.
common_chat_msg message(const char * r, const char * c, std::vector<common_chat_tool_call> calls = {}) {
    common_chat_msg m;
    m.role              = "assistant";
    m.reasoning_content = r;
    m.content           = c;
    m.tool_calls        = std::move(calls);
    return m;
}

// The state's random item ids by their prefix.
std::string short_id(const json & id) {
    const std::string s = id.get<std::string>();
    // The ids change from run to run, so only the prefix can be compared. The length is checked
    // along with it: "rs_" plus 32 characters is 35, "msg_" plus 32 is 36. An id of another length
    // comes back whole and makes the comparison fail, and "fc_X", which is built from the call's
    // id, passes through unchanged.
    if (s.rfind("rs_", 0) == 0 && s.size() == 35) return "rs";
    if (s.rfind("msg_", 0) == 0 && s.size() == 36) return "msg";
    return s;
}

// One event as "name index kind" (Anthropic) or "name item-type item-id" (Responses).
std::string summary(const json & e) {
    const json & d = e.at("data");
    // run_stream passes each rendered event through here, so this rule is checked for every event
    // of every case, whatever the case lists.
    EXPECT_EQ(d.at("type"), e.at("event")) << "the payload repeats the event name first";
    std::string s = e.at("event").get<std::string>();
    // The parts are appended in a fixed order, each only when present: a content_block_start with
    // index 0 and a thinking block becomes "content_block_start 0 thinking".
    if (d.contains("index")) {
        s += " " + std::to_string(d.at("index").get<int>());
    }
    if (d.contains("content_block")) {
        s += " " + d.at("content_block").at("type").get<std::string>();
    }
    // The delta is an object in Anthropic events but a plain string in Responses events, which is
    // why its kind is tested first. An object without a type has to be a message_delta, whose
    // stop_reason is shown instead; if that is absent too, at() throws and the test fails.
    if (d.contains("delta") && d.at("delta").is_object()) {
        if (d.at("delta").contains("type")) {
            s += " " + d.at("delta").at("type").get<std::string>();
        } else {
            s += " " + d.at("delta").at("stop_reason").get<std::string>();
        }
    }
    // Events that open or close an item hold the item itself, while the deltas between them name
    // it by item_id only; the next check covers those.
    if (d.contains("item")) {
        s += " " + d.at("item").at("type").get<std::string>() + " " + short_id(d.at("item").at("id"));
    }
    if (d.contains("item_id")) {
        s += " " + short_id(d.at("item_id"));
    }
    // Tells "response.completed completed" from "response.completed incomplete", where the event
    // name alone is the same.
    if (d.contains("response") && d.at("response").contains("status")) {
        s += " " + d.at("response").at("status").get<std::string>();
    }
    return s;
}

// One step of a stream: the differences that go in and the event summaries that must come out,
// where an empty list means that nothing is rendered.
struct chunk {
    std::vector<common_chat_msg_diff> diffs;
    std::vector<std::string>          events;
    bool                              progress = false;
};

// final_msg is the complete message and final_diffs holds only what the final result adds to the
// chunks. For text "h" followed by a final "i", final_msg has "hi" and final_diffs has "i".
struct stream_case {
    task_response_type                res_type;
    std::vector<chunk>                chunks;
    common_chat_msg                   final_msg;
    std::vector<common_chat_msg_diff> final_diffs;
    stop_type                         stop;
    std::vector<std::string>          final_events;
    const char *                      why;
    int32_t                           first_n_decoded = 1; // 2: the first token's chunk was held back
};

// Runs the chunks and the final result through one state, as a reader does.
void run_stream(const stream_case & c) {
    SCOPED_TRACE(c.why);
    // One state lives for the whole stream and carries the ids and what has already been opened
    // from one result to the next; a new one per case keeps the cases independent.
    task_result_state st;
    int32_t           n_decoded = c.first_n_decoded;
    for (size_t i = 0; i < c.chunks.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "chunk " << i);
        server_task_result_cmpl_partial p;
        p.res_type            = c.res_type;
        p.is_progress         = c.chunks[i].progress;
        // A progress chunk gets 0 and does not advance the counter, so the first token after it
        // still gets 1. With first_n_decoded = 2 no chunk ever has 1, so a start event tied to
        // that number alone would be lost.
        p.n_decoded           = p.is_progress ? 0 : n_decoded++;
        p.oaicompat_msg_diffs = c.chunks[i].diffs;
        p.resp_id             = st.resp_id; // the ids and flags update takes over, after the differences
        p.resp_reasoning_id   = st.resp_reasoning_id;
        p.resp_message_id     = st.resp_message_id;
        // The differences come straight from the case, so no parser runs here. The state must be
        // handed over in stream order, once per result, because each result starts from what the
        // earlier ones left in it.
        p.take_stream_state(st);
        p.is_updated = true;
        std::vector<std::string> got;
        for (const json & e : p.to_json()) {
            got.push_back(summary(e));
        }
        EXPECT_EQ(got, c.chunks[i].events);
    }
    server_task_result_cmpl_final f;
    f.res_type            = c.res_type;
    // Makes to_json return the list of closing events; without it the same result renders as one
    // message object, as the object tests further down rely on.
    f.stream              = true;
    f.stop                = c.stop;
    f.oaicompat_msg       = c.final_msg;
    f.oaicompat_msg_diffs = c.final_diffs;
    f.resp_id             = st.resp_id;
    f.resp_reasoning_id   = st.resp_reasoning_id;
    f.resp_message_id     = st.resp_message_id;
    f.take_stream_state(st);
    f.is_updated = true;
    std::vector<std::string> got;
    for (const json & e : f.to_json()) {
        got.push_back(summary(e));
    }
    EXPECT_EQ(got, c.final_events);
}

} // namespace

TEST(server_anthropic, stream_events) {
    // The fields are name, arguments and id. The first case sends the arguments of f in two
    // pieces, {"a" and :1}.
    const common_chat_tool_call f{ "f", "{\"a\":1}", "X" };
    const common_chat_tool_call g{ "g", "{}", "Y" };
    // Blocks are numbered in the order they open and closed by rising number. In the second case
    // text takes 0 and reasoning 1, and the later text "U" goes back to 0, so several blocks stay
    // open until the final result. A thinking block gets a signature_delta just before its stop.
    // Calls make the stop reason tool_use, except where the limit was hit.
    const stream_case cases[] = {
        { TASK_RESPONSE_TYPE_ANTHROPIC,
          {
              { { reasoning("R1") },
                { "message_start", "content_block_start 0 thinking", "content_block_delta 0 thinking_delta" } },
              { { reasoning("R2") }, { "content_block_delta 0 thinking_delta" } },
              { { text("T") }, { "content_block_start 1 text", "content_block_delta 1 text_delta" } },
              { { call(0, "f", "X", "{\"a\"") }, { "content_block_start 2 tool_use", "content_block_delta 2 input_json_delta" } },
              { { call(0, "", "", ":1}") }, { "content_block_delta 2 input_json_delta" } },
              { {}, {} },
          },
          message("R1R2", "T", { f }), {}, STOP_TYPE_EOS,
          { "content_block_delta 0 signature_delta", "content_block_stop 0", "content_block_stop 1", "content_block_stop 2",
            "message_delta tool_use", "message_stop" },
          "reasoning, text and a call take 0 to 2 and close in that order" },
        { TASK_RESPONSE_TYPE_ANTHROPIC,
          {
              { { text("T") }, { "message_start", "content_block_start 0 text", "content_block_delta 0 text_delta" } },
              { { reasoning("R") }, { "content_block_start 1 thinking", "content_block_delta 1 thinking_delta" } },
              { { text("U") }, { "content_block_delta 0 text_delta" } },
          },
          message("R", "TU"), {}, STOP_TYPE_WORD,
          { "content_block_stop 0", "content_block_delta 1 signature_delta", "content_block_stop 1", "message_delta stop_sequence",
            "message_stop" },
          "reasoning after text opens its own block instead of reusing 0" },
        { TASK_RESPONSE_TYPE_ANTHROPIC,
          {
              { { text("a"), call(0, "f", "X", ""), call(1, "g", "Y", "{}") },
                { "message_start", "content_block_start 0 text", "content_block_delta 0 text_delta",
                  "content_block_start 1 tool_use", "content_block_start 2 tool_use", "content_block_delta 2 input_json_delta" } },
          },
          message("", "a", { f, g }), { call(0, "", "", "{\"a\":1}") }, STOP_TYPE_LIMIT,
          { "content_block_delta 1 input_json_delta", "content_block_stop 0", "content_block_stop 1", "content_block_stop 2",
            "message_delta max_tokens", "message_stop" },
          "a call opened without arguments, and arguments only the final parse adds" },
        { TASK_RESPONSE_TYPE_ANTHROPIC,
          {
              { {}, { "message_start" } },
              { {}, {} },
          },
          message("", ""), {}, STOP_TYPE_EOS, { "message_delta end_turn", "message_stop" },
          "a first chunk without differences still starts the message; an empty message just ends" },
        { TASK_RESPONSE_TYPE_ANTHROPIC,
          {
              { {}, {}, true },
              { { text("h") }, { "message_start", "content_block_start 0 text", "content_block_delta 0 text_delta" } },
          },
          message("", "hi"), { text("i") }, STOP_TYPE_EOS,
          { "content_block_delta 0 text_delta", "content_block_stop 0", "message_delta end_turn", "message_stop" },
          "a progress chunk renders nothing and does not start the message" },
        { TASK_RESPONSE_TYPE_ANTHROPIC,
          {
              { { text("\xc3\xa9") }, { "message_start", "content_block_start 0 text", "content_block_delta 0 text_delta" } },
              { { text("x") }, { "content_block_delta 0 text_delta" } },
          },
          message("", "\xc3\xa9x"), {}, STOP_TYPE_EOS, { "content_block_stop 0", "message_delta end_turn", "message_stop" },
          "a first token split inside UTF-8 (its chunk never sent): one message_start", 2 },
        { TASK_RESPONSE_TYPE_ANTHROPIC, {}, message("", "hi", { g }), { text("hi"), call(0, "g", "Y", "{}") }, STOP_TYPE_EOS,
          { "message_start", "content_block_start 0 text", "content_block_delta 0 text_delta", "content_block_start 1 tool_use",
            "content_block_delta 1 input_json_delta", "content_block_stop 0", "content_block_stop 1", "message_delta tool_use",
            "message_stop" },
          "a stream whose only result is the final one still starts and opens what it closes" },
    };
    for (const auto & c : cases) {
        run_stream(c);
    }
}

TEST(server_responses, stream_events) {
    // summary drops the argument text, so pieces such as "A1" and "A2" in the chunks need not add
    // up to these arguments.
    const common_chat_tool_call f{ "f", "{\"a\":1}", "X" };
    const common_chat_tool_call g{ "g", "{}", "Y" };
    // The first result gives created and in_progress, and a later progress chunk repeats
    // in_progress alone. Items are closed as reasoning, message, then calls, whatever order they
    // opened in: in the second case the message opens first, yet the reasoning is done first.
    // Resumed reasoning goes on in its open item, and a call that only the final message holds is
    // added and done in one go. Hitting the limit changes the status, not the name of the last
    // event.
    const stream_case cases[] = {
        { TASK_RESPONSE_TYPE_OAI_RESP,
          {
              { { reasoning("R1") },
                { "response.created in_progress", "response.in_progress in_progress", "response.output_item.added reasoning rs",
                  "response.reasoning_text.delta rs" } },
              { { reasoning("R2") }, { "response.reasoning_text.delta rs" } },
              { { text("T1") },
                { "response.output_item.added message msg", "response.content_part.added msg", "response.output_text.delta msg" } },
              { { call(0, "f", "X", "A1") },
                { "response.output_item.added function_call fc_X", "response.function_call_arguments.delta fc_X" } },
              { { call(0, "", "", "A2") }, { "response.function_call_arguments.delta fc_X" } },
          },
          message("R1R2", "T1", { f }), {}, STOP_TYPE_EOS,
          { "response.output_item.done reasoning rs", "response.output_text.done msg", "response.content_part.done msg",
            "response.output_item.done message msg", "response.output_item.done function_call fc_X",
            "response.completed completed" },
          "reasoning, text and a call: each item added once, then done" },
        { TASK_RESPONSE_TYPE_OAI_RESP,
          {
              { { text("a") },
                { "response.created in_progress", "response.in_progress in_progress", "response.output_item.added message msg",
                  "response.content_part.added msg", "response.output_text.delta msg" } },
              { {}, { "response.in_progress in_progress" }, true },
              { {}, {} },
              { { reasoning("r") }, { "response.output_item.added reasoning rs", "response.reasoning_text.delta rs" } },
              { { reasoning("s") }, { "response.reasoning_text.delta rs" } },
          },
          message("rs", "a", { g }), {}, STOP_TYPE_EOS,
          { "response.output_item.done reasoning rs", "response.output_text.done msg", "response.content_part.done msg",
            "response.output_item.done message msg", "response.output_item.added function_call fc_Y",
            "response.output_item.done function_call fc_Y", "response.completed completed" },
          "a later progress chunk, an empty chunk, resumed reasoning, a call only the final parse finds" },
        { TASK_RESPONSE_TYPE_OAI_RESP,
          {
              { { text("\xc3\xa9"), call(0, "f", "X", "A"), call(1, "g", "Y", "B") },
                { "response.created in_progress", "response.in_progress in_progress", "response.output_item.added message msg",
                  "response.content_part.added msg", "response.output_text.delta msg",
                  "response.output_item.added function_call fc_X", "response.function_call_arguments.delta fc_X",
                  "response.output_item.added function_call fc_Y", "response.function_call_arguments.delta fc_Y" } },
              { { call(0, "", "", "C") }, { "response.function_call_arguments.delta fc_X" } },
          },
          message("", "", { f, g }), {}, STOP_TYPE_LIMIT,
          { "response.output_text.done msg", "response.content_part.done msg", "response.output_item.done message msg",
            "response.output_item.done function_call fc_X", "response.output_item.done function_call fc_Y",
            "response.completed incomplete" },
          "split first token: one created; an item opened but empty at the end is still closed; arguments name their own call",
          2 },
        { TASK_RESPONSE_TYPE_OAI_RESP, {}, message("", ""), {}, STOP_TYPE_EOS,
          { "response.created in_progress", "response.in_progress in_progress", "response.completed completed" },
          "a stream whose only result is the final one" },
    };
    for (const auto & c : cases) {
        run_stream(c);
    }
}

namespace {

// The counts are chosen so that each sum is recognizable: 100 prompt tokens with 40 cached appear
// as 60 + 40 in Anthropic bodies and as 100, with a total of 107, in the others. raw is the
// unparsed output, which is separate from msg. stream stays off, so to_json gives one object
// unless a test turns it on.
server_task_result_cmpl_final final_result(task_response_type res_type, common_chat_msg msg, const char * raw = "") {
    server_task_result_cmpl_final f;
    f.res_type              = res_type;
    f.oaicompat_msg         = std::move(msg);
    f.content               = raw;
    f.oaicompat_cmpl_id     = "chatcmpl-1";
    f.oaicompat_model       = "m";
    f.resp_id               = "resp_1";
    f.n_prompt_tokens       = 100;
    f.n_prompt_tokens_cache = 40;
    f.n_decoded             = 7;
    f.stop                  = STOP_TYPE_EOS;
    f.is_updated            = true;
    return f;
}

} // namespace

TEST(server_anthropic, message_object) {
    // Four kinds of arguments. Empty text and text that does not parse both become the input {},
    // while an array and an object are passed on as JSON values.
    const common_chat_tool_call a{ "a", "", "1" };
    const common_chat_tool_call b{ "b", "[1,2]", "2" };
    const common_chat_tool_call c{ "c", "{\"x\":true}", "3" };
    const common_chat_tool_call d{ "d", "{bad /* no */", "4" };
    auto                        f = final_result(TASK_RESPONSE_TYPE_ANTHROPIC, message("R", "T", { a, b, c, d }));
    // The stop word is still reported in stop_sequence although the calls make the stop reason
    // tool_use.
    f.stopping_word               = "END";
    f.stop                        = STOP_TYPE_WORD;
    // Comparing the dumped text checks the order of the keys as well as their values.
    EXPECT_EQ(f.to_json().dump(),
              R"({"id":"chatcmpl-1","type":"message","role":"assistant","content":[)"
              R"({"type":"thinking","thinking":"R","signature":""},{"type":"text","text":"T"},)"
              R"({"type":"tool_use","id":"1","name":"a","input":{}},{"type":"tool_use","id":"2","name":"b","input":[1,2]},)"
              R"({"type":"tool_use","id":"3","name":"c","input":{"x":true}},{"type":"tool_use","id":"4","name":"d","input":{}}],)"
              R"("model":"m","stop_reason":"tool_use","stop_sequence":"END",)"
              R"("usage":{"cache_read_input_tokens":40,"input_tokens":60,"output_tokens":7}})");

    struct raw_case {
        const char * raw;
        const char * content;
        const char * why;
    };
    const raw_case raws[] = {
        { "hi", R"([{"type":"text","text":"hi"}])", "an empty parse falls back to the raw text" },
        { "", "[]", "nothing at all" },
    };
    for (const auto & r : raws) {
        SCOPED_TRACE(r.why);
        // The parsed message is left empty here, so the raw text is the only possible source of
        // content.
        auto e = final_result(TASK_RESPONSE_TYPE_ANTHROPIC, common_chat_msg(), r.raw);
        EXPECT_EQ(e.to_json().at("content").dump(), r.content);
        // final_result sets no stopping word, and the key is then present with null rather than
        // left out.
        EXPECT_TRUE(e.to_json().at("stop_sequence").is_null());
    }
}

TEST(server_anthropic, stop_reasons) {
    struct stop_case {
        stop_type    stop;
        bool         calls;
        const char * reason;
        const char * why;
    };
    // Calls take precedence over a stop word and over the end of the turn, but not over the limit:
    // a call cut short must not look complete. A result without a recorded stop is reported like
    // the limit.
    const stop_case cases[] = {
        { STOP_TYPE_WORD, true, "tool_use", "calls win over the stop word that ended them" },
        { STOP_TYPE_WORD, false, "stop_sequence", "a stop sequence ended the text" },
        { STOP_TYPE_EOS, false, "end_turn", "the model ended its turn" },
        { STOP_TYPE_EOS, true, "tool_use", "the turn ended with calls" },
        { STOP_TYPE_LIMIT, true, "max_tokens", "the limit cut calls short" },
        { STOP_TYPE_NONE, false, "max_tokens", "no stop recorded" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(testing::Message() << "stop " << c.stop << " calls " << c.calls << ": " << c.why);
        std::vector<common_chat_tool_call> calls;
        if (c.calls) {
            calls.push_back({ "f", "{}", "1" });
        }
        auto f = final_result(TASK_RESPONSE_TYPE_ANTHROPIC, message("", "x", calls));
        // Replaces the STOP_TYPE_EOS that final_result put there.
        f.stop = c.stop;
        EXPECT_EQ(f.to_json().at("stop_reason"), c.reason);
        f.stream = true;
        // The last event is message_stop and the one before it is message_delta, which carries the
        // reason; the streamed and the plain form have to agree on it.
        EXPECT_EQ(f.to_json_anthropic_stream().at(f.to_json_anthropic_stream().size() - 2).at("data").at("delta").at("stop_reason"),
                  c.reason);
    }
}

TEST(server_anthropic, message_start_counts_cached_tokens_apart) {
    server_task_result_cmpl_partial p;
    p.res_type              = TASK_RESPONSE_TYPE_ANTHROPIC;
    // The first token without differences, from a state never set, gives message_start and nothing
    // else. output_tokens is 0 there although one token has been decoded, and input_tokens is 100
    // - 40 = 60.
    p.n_decoded             = 1;
    p.n_prompt_tokens       = 100;
    p.n_prompt_tokens_cache = 40;
    p.oaicompat_cmpl_id     = "chatcmpl-1";
    p.oaicompat_model       = "m";
    p.is_updated            = true;
    EXPECT_EQ(p.to_json().dump(),
              R"([{"event":"message_start","data":{"type":"message_start","message":{"id":"chatcmpl-1","type":"message",)"
              R"("role":"assistant","content":[],"model":"m","stop_reason":null,"stop_sequence":null,)"
              R"("usage":{"cache_read_input_tokens":40,"input_tokens":60,"output_tokens":0}}}}])");
}

TEST(server_responses, response_object) {
    const common_chat_tool_call x{ "f", "not json", "call_X" };
    auto                        f = final_result(TASK_RESPONSE_TYPE_OAI_RESP, message("R", "C", { x }));
    // Rendered twice from the same result, to show that the ids of the reasoning and message items
    // are made while rendering and not stored in f.
    json                        r = f.to_json();
    json                        r2 = f.to_json();
    // Stops the test here on a wrong count, as the lines below index the items directly.
    ASSERT_EQ(r.at("output").size(), 3u);
    EXPECT_NE(r.at("output")[0].at("id"), r2.at("output")[0].at("id")) << "object items get fresh ids per rendering";
    EXPECT_NE(r.at("output")[1].at("id"), r2.at("output")[1].at("id"));
    // Random ids and clock times are overwritten with fixed values so that the rest can be
    // compared as text. The call's two ids are built from its own id and need no such step.
    r.at("output")[0]["id"] = "rs";
    r.at("output")[1]["id"] = "msg";
    r["completed_at"]       = 0;
    r["created_at"]         = 0;
    // Unlike the Anthropic body, arguments that are not JSON are kept as they are, because this
    // format carries them as a string. input_tokens includes the cached 40.
    EXPECT_EQ(r.dump(),
              R"({"completed_at":0,"created_at":0,"id":"resp_1","model":"m","object":"response","output":[)"
              R"({"id":"rs","summary":[],"type":"reasoning","content":[{"text":"R","type":"reasoning_text"}],"encrypted_content":"","status":"completed"},)"
              R"({"content":[{"type":"output_text","annotations":[],"logprobs":[],"text":"C"}],"id":"msg","role":"assistant","status":"completed","type":"message"},)"
              R"({"id":"fc_call_X","type":"function_call","status":"completed","arguments":"not json","call_id":"call_call_X","name":"f"}],)"
              R"("status":"completed","usage":{"input_tokens":100,"output_tokens":7,"total_tokens":107,"input_tokens_details":{"cached_tokens":40}}})");

    struct status_case {
        common_chat_msg msg;
        const char *    raw;
        stop_type       stop;
        // The item types in order, each followed by a blank: two calls give "function_call
        // function_call ", no output gives "".
        const char *    output_types;
        const char *    status;
        const char *    why;
    };
    const status_case cases[] = {
        { common_chat_msg(), "", STOP_TYPE_EOS, "", "completed", "nothing gives no output" },
        { common_chat_msg(), "raw", STOP_TYPE_WORD, "message ", "completed", "an empty parse falls back to the raw text" },
        { message("", "", { x, x }), "", STOP_TYPE_EOS, "function_call function_call ", "completed", "calls only" },
        { message("", "cut", {}), "", STOP_TYPE_LIMIT, "message ", "incomplete", "stopped by the token limit" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        auto        g = final_result(TASK_RESPONSE_TYPE_OAI_RESP, c.msg, c.raw);
        g.stop        = c.stop;
        const json  o = g.to_json();
        std::string types;
        for (const auto & it : o.at("output")) {
            types += it.at("type").get<std::string>() + " ";
        }
        EXPECT_EQ(types, c.output_types);
        EXPECT_EQ(o.at("status"), c.status);
        // The key must be absent, not null, for every stop other than the limit.
        EXPECT_EQ(o.contains("incomplete_details"), c.stop == STOP_TYPE_LIMIT);
        if (c.stop == STOP_TYPE_LIMIT) {
            EXPECT_EQ(o.at("incomplete_details").dump(), R"({"reason":"max_output_tokens"})");
        }
    }
}

TEST(server_responses, progress_and_timings_end_the_last_event) {
    task_result_state               st;
    server_task_result_cmpl_partial first;
    first.res_type = TASK_RESPONSE_TYPE_OAI_RESP;
    first.n_decoded = 1;
    first.take_stream_state(st);
    first.is_updated = true;
    // This result uses up the opening pair, created and in_progress. Without it the progress chunk
    // below would be the first of its stream and would not test a single event.
    EXPECT_EQ(first.to_json().size(), 2u);

    server_task_result_cmpl_partial p;
    p.res_type          = TASK_RESPONSE_TYPE_OAI_RESP;
    p.is_progress       = true;
    p.progress.total    = 9;
    // A set prompt_n is what marks timings as present; the final result below shows both sides,
    // first without it and then with 2.
    p.timings.prompt_n  = 3;
    p.take_stream_state(st);
    p.is_updated = true;
    const json ev = p.to_json();
    ASSERT_EQ(ev.size(), 1u);
    const json & d = ev[0].at("data");
    // Collects the keys in their stored order, so the check also proves that timings and progress
    // come after the event's own fields.
    std::string  keys;
    for (const auto & [k, v] : d.items()) {
        keys += k + " ";
    }
    EXPECT_EQ(keys, "type response timings prompt_progress ");

    auto f = final_result(TASK_RESPONSE_TYPE_OAI_RESP, common_chat_msg());
    f.stream = true;
    f.take_stream_state(st);
    f.is_updated = true;
    // back() is the closing event. f is rendered twice, but its stream state is taken only once.
    EXPECT_FALSE(f.to_json().back().at("data").contains("timings")) << "timings only when the result has them";
    f.timings.prompt_n = 2;
    EXPECT_TRUE(f.to_json().back().at("data").contains("timings"));
}

TEST(server_transcription, bodies) {
    // The raw text is not empty, yet the transcript is: the parse found reasoning, so it does not
    // count as an empty parse and the thinking is not passed off as spoken words.
    auto f = final_result(TASK_RESPONSE_TYPE_OAI_ASR, message("thought", ""), "<think>thought</think>");
    EXPECT_EQ(f.to_json().dump(),
              R"({"type":"transcript.text.done","text":"","usage":{"type":"tokens","input_tokens":100,"output_tokens":7,)"
              R"("total_tokens":107,"input_tokens_details":{"cached_tokens":40}}})");
    server_task_result_cmpl_partial p;
    p.res_type   = TASK_RESPONSE_TYPE_OAI_ASR;
    // An empty piece still gives a delta with "" instead of being dropped.
    p.content    = "";
    p.is_updated = true;
    EXPECT_EQ(p.to_json().dump(), R"({"type":"transcript.text.delta","delta":""})");
}

TEST(server_streams, framing_by_response_type) {
    auto f   = final_result(TASK_RESPONSE_TYPE_OAI_ASR, message("", "words"));
    f.stream = true;
    // A streamed transcription is a single object, framed as a data line without an event name,
    // and then the end marker.
    const std::string body = server_stream_frame(TASK_RESPONSE_TYPE_OAI_ASR, f.to_json()) +
                             server_stream_end(TASK_RESPONSE_TYPE_OAI_ASR);
    EXPECT_EQ(body, "data: " + f.to_json().dump() + "\n\ndata: [DONE]\n\n") << "transcript.text.done, then the end";
    // rfind with position 0 matches only at the start of the string, so this tests the prefix.
    EXPECT_EQ(body.rfind("data: {\"type\":\"transcript.text.done\"", 0), 0u);

    struct end_case {
        task_response_type type;
        const char *       end;
    };
    // Only the chat and completion streams in this table end with the [DONE] line. The Responses
    // and Anthropic streams end with an event of their own, response.completed and message_stop,
    // so nothing follows.
    const end_case ends[] = {
        { TASK_RESPONSE_TYPE_NONE, "" },           { TASK_RESPONSE_TYPE_OAI_CHAT, "data: [DONE]\n\n" },
        { TASK_RESPONSE_TYPE_OAI_RESP, "" },       { TASK_RESPONSE_TYPE_ANTHROPIC, "" },
        { TASK_RESPONSE_TYPE_OAI_CMPL, "data: [DONE]\n\n" },
    };
    for (const auto & e : ends) {
        EXPECT_EQ(server_stream_end(e.type), e.end) << e.type;
    }
    const json err = format_error_response("boom", ERROR_TYPE_SERVER);
    // an Anthropic client reads the class from error.type of an error-typed payload
    EXPECT_EQ(server_stream_error(TASK_RESPONSE_TYPE_ANTHROPIC, err),
              "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"api_error\",\"message\":\"boom\"}}\n\n");
    // Here the error is a plain data line with the whole error object nested under "error",
    // without the event name that the Anthropic form has.
    EXPECT_EQ(server_stream_error(TASK_RESPONSE_TYPE_OAI_RESP, err), "data: {\"error\":" + err.dump() + "}\n\n");

    // A list of events gives an event line and a data line for each entry, and server_stream_event
    // has put the name into the payload as its type. Both event-based formats are framed alike.
    json events = json::array({ server_stream_event("message_stop", json::object()) });
    EXPECT_EQ(server_stream_frame(TASK_RESPONSE_TYPE_ANTHROPIC, events),
              "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n");
    EXPECT_EQ(server_stream_frame(TASK_RESPONSE_TYPE_OAI_RESP, events),
              "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n");
}

// append_native_frame writes a token's event straight into a string, without building a JSON tree.
// The tree's output is the reference, so the two must agree byte for byte, escapes and replaced
// invalid UTF-8 included; a change to either writer has to keep them equal.
TEST(server_streams, a_native_token_event_is_written_as_the_tree_writes_it) {
    struct token_case {
        std::string              content;
        std::vector<vomba_token> tokens;
        int32_t                  id_slot;
        const char *             why;
    };
    // A hex escape takes in all the hex digits that follow, so "\x80" "b" is split to keep the b
    // out of it. The nul is added through a std::string with a length, because a plain literal
    // would end there.
    std::vector<token_case> cases = {
        { "Hello", { 9906 }, 0, "plain text" },
        { "", {}, -1, "no text, no tokens, no slot" },
        { "a\"b\\c/d", { 1, 2, 3 }, 7, "quote, backslash and slash" },
        { "\b\f\n\r\t", { 5 }, 1, "the short escapes" },
        { std::string("\x01\x1f\x7f", 3) + std::string(1, '\0'), { 0 }, 2, "other control bytes, a nul, DEL" },
        { "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf", { 40, 41 }, 3, "2, 3 and 4 byte sequences" },
        { "\xef\xbb\xbf\xed\x9f\xbf\xee\x80\x80", { 8 }, 4, "byte order mark, the edges around the surrogates" },
        // invalid UTF-8, replaced as the tree writer replaces it
        { "a\x80" "b\xff", { 9 }, 0, "bytes that lead nothing" },
        { "\xc0\x80\xc1\xbf", { 9 }, 0, "overlong 2-byte forms" },
        { "\xe0\x9f\xbf\xf0\x8f\xbf\xbf", { 9 }, 0, "overlong 3 and 4-byte forms" },
        { "\xed\xa0\x80\xed\xbf\xbf", { 9 }, 0, "surrogates" },
        { "\xf4\x90\x80\x80\xf5\x80", { 9 }, 0, "past U+10FFFF" },
        { "\xe2\x82" "A\xe2\xe2\x82\xac", { 9 }, 0, "sequences cut by the next character" },
        { "x\xf0\x9f\x98", { 9 }, 0, "a sequence cut by the end" },
        { "\xc3", { 9 }, 0, "only a lead byte" },
    };
    // short strings of bytes that make and break sequences, from a fixed seed
    const unsigned char alphabet[] = { 'a', '"', '\\', '\n', 0x01, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf,
                                       0xc0, 0xc2, 0xdf, 0xe0, 0xe1, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff };
    // A fixed start makes a failure repeatable. 12345 % 9 is 6, so the first string has six bytes;
    // lengths run from 0 to 8.
    uint32_t state = 12345;
    for (int k = 0; k < 2000; ++k) {
        std::string t;
        for (int len = (int) (state % 9); len > 0; --len) {
            state = state * 1664525u + 1013904223u;
            // Uses the upper bits, since the low bits of such a generator repeat after few steps.
            // The alphabet holds lead bytes and the edges of the ranges allowed after them, such
            // as 0x9f and 0xa0, so short strings often come close to valid sequences.
            t.push_back((char) alphabet[(state >> 16) % sizeof(alphabet)]);
        }
        // This step runs even for an empty string. Without it a state divisible by 9 would never
        // change again, and all the strings after it would be empty too.
        state = state * 1664525u + 1013904223u;
        cases.push_back({ t, { 1 }, 0, "random bytes" });
    }
    // every ASCII character on its own
    for (int c = 0; c < 128; ++c) {
        // The count constructor makes a string of length 1 even for character 0.
        cases.push_back({ std::string(1, (char) c), { c }, 0, "one ASCII character" });
    }
    for (const auto & tc : cases) {
        // PrintToString escapes unprintable bytes, so a failing random string can be read and
        // copied from the output.
        SCOPED_TRACE(testing::Message() << tc.why << " " << testing::PrintToString(tc.content));
        server_task_result_cmpl_partial p;
        p.index           = 1;
        p.content         = tc.content;
        p.tokens          = tc.tokens;
        p.id_slot         = tc.id_slot;
        p.n_decoded       = 12;
        p.n_prompt_tokens = 34;
        p.is_updated      = true;
        // Text already in the buffer must survive, as the frame is appended and does not replace
        // it.
        std::string out   = "kept|";
        // Returning false would mean that nothing was written, so there would be no frame to
        // compare.
        ASSERT_TRUE(p.append_native_frame(out));
        EXPECT_EQ(out, "kept|" + server_stream_frame(TASK_RESPONSE_TYPE_NONE, p.to_json()));
    }

    // chunks with more fields than a token's go through the tree
    struct tree_case {
        const char * why;
        // Changes one field of a chunk that would otherwise qualify for the direct writer, so the
        // refusal can only come from that field.
        std::function<void(server_task_result_cmpl_partial &)> set;
    };
    const tree_case tree_cases[] = {
        { "another response type", [](auto & p) { p.res_type = TASK_RESPONSE_TYPE_OAI_CMPL; } },
        { "an empty chunk", [](auto & p) { p.is_empty = true; } },
        { "prompt progress", [](auto & p) { p.is_progress = true; } },
        { "timings", [](auto & p) { p.timings.prompt_n = 3; } },
        { "probabilities", [](auto & p) { p.prob_output.probs.push_back({ 5, "x", 0.5f }); } },
    };
    for (const auto & tc : tree_cases) {
        SCOPED_TRACE(tc.why);
        server_task_result_cmpl_partial p;
        p.content    = "ok";
        p.tokens     = { 5 };
        p.is_updated = true;
        tc.set(p);
        std::string out = "kept|";
        EXPECT_FALSE(p.append_native_frame(out));
        // A refusal must leave the buffer untouched, so that the caller can append the tree's
        // frame instead.
        EXPECT_EQ(out, "kept|");
    }
}
