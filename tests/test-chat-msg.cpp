// Chat messages and tools in OpenAI form, streaming differences, role delimiters and message spans.

#include "chat-test-util.h"
#include "chat.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using json = nlohmann::ordered_json;


// ---------------------------------------------------------------------------------------------------------------
// messages

TEST(chat_msgs, round_trip_keeps_member_order_and_writes_null_content_as_empty) {
    struct rt_case {
        const char * in;
        const char * out;
        const char * why;
    };
    // Each input is parsed and written again, and the result is compared as text, so the order of
    // members is part of the check. The last case gives tool_call_id before reasoning_content and
    // gets them back in the writer's own order, not in that of the input.
    const rt_case cases[] = {
        { R"([{"role":"assistant","tool_calls":null}])", R"([{"role":"assistant","content":""}])",
          "null tool calls: no content, no calls" },
        { R"([{"role":"assistant","content":null,"tool_calls":[{"type":"function","id":"c1","function":{"name":"f","arguments":{"a":1}}}],"name":"n"}])",
          R"([{"role":"assistant","content":"","name":"n","tool_calls":[{"type":"function","function":{"name":"f","arguments":"{\"a\":1}"},"id":"c1"}]}])",
          "object arguments stored as their text; calls after the optional members" },
        { R"([{"role":"user","content":[{"type":"text","text":"A"},{"type":"text","text":"B"}]}])",
          R"([{"role":"user","content":[{"type":"text","text":"A"},{"type":"text","text":"B"}]}])",
          "typed parts kept as parts" },
        { R"([{"role":"user","content":[{"type":"text","text":"A"},{"type":"media_marker","text":"M"},{"type":"text","text":"B"}]}])",
          R"([{"role":"user","content":"AMB"}])", "a media marker joins its neighbours without separators" },
        { R"([{"role":"tool","content":"r","tool_call_id":"c1","reasoning_content":"why"}])",
          R"([{"role":"tool","content":"r","reasoning_content":"why","tool_call_id":"c1"}])", "optional members" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        const auto msgs = common_chat_msgs_parse_oaicompat(json::parse(c.in));
        EXPECT_EQ(common_chat_msgs_to_json_oaicompat(msgs).dump(), c.out);
    }

    // With the second argument true, the parts are joined into one text with a line feed between
    // them, giving "A\nB". The loop above leaves that argument out and gets the same two parts
    // back as an array.
    const auto two = common_chat_msgs_parse_oaicompat(
        json::parse(R"([{"role":"user","content":[{"type":"text","text":"A"},{"type":"text","text":"B"}]}])"));
    EXPECT_EQ(common_chat_msgs_to_json_oaicompat(two, true).dump(), R"([{"role":"user","content":"A\nB"}])");
}

TEST(chat_msgs, malformed_messages_are_refused_with_the_cause) {
    struct err_case {
        const char * in;
        const char * want;
    };
    // Messages are compared whole, so both the shared prefix and the wording are fixed here. A
    // value at fault is quoted as compact JSON; the row with neither content nor calls is the one
    // that quotes nothing.
    const err_case cases[] = {
        { R"({"role":"user"})", R"(Failed to parse messages: Expected 'messages' to be an array, got {"role":"user"})" },
        { R"([1])", "Failed to parse messages: Expected 'message' to be an object, got 1" },
        { R"([{"content":"x"}])", R"(Failed to parse messages: Missing 'role' in message: {"content":"x"})" },
        { R"([{"role":"user"}])", "Failed to parse messages: Expected 'content' or 'tool_calls'" },
        { R"([{"role":"user","content":5}])",
          "Failed to parse messages: Invalid 'content' type: expected string or array, got 5" },
        { R"([{"role":"user","content":[{"type":"image_url","image_url":{}}]}])",
          "Failed to parse messages: Unsupported content part type: \"image_url\"" },
        { R"([{"role":"user","content":[{"text":"x"}]}])",
          R"(Failed to parse messages: Missing content part type: {"text":"x"})" },
        { R"([{"role":"assistant","tool_calls":[{"type":"code"}]}])",
          R"(Failed to parse messages: Unsupported tool call type: {"type":"code"})" },
        { R"([{"role":"assistant","tool_calls":[{"type":"function","function":{}}]}])",
          R"(Failed to parse messages: Missing tool call name: {"type":"function","function":{}})" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.in);
        // chat_error_of gives the text of the exception, or "(no error)" when the call returns, so
        // an input that is suddenly accepted shows up as a readable difference.
        EXPECT_EQ(chat_error_of([&] { common_chat_msgs_parse_oaicompat(json::parse(c.in)); }), c.want);
    }
}

TEST(chat_msgs, render_content_and_the_content_invariant) {
    common_chat_msg m;
    // The empty text and the media marker add nothing, not even a delimiter. Four parts therefore
    // give "x\n\ny", with one delimiter between the two texts that remain.
    m.content_parts = { { "text", "" }, { "text", "x" }, { "media_marker", "M" }, { "text", "y" } };
    EXPECT_EQ(m.render_content("\n\n"), "x\n\ny");
    // content_parts is still filled here, so the message now holds both forms. Rendering and
    // writing each refuse it instead of choosing one of them.
    m.content = "c";
    EXPECT_EQ(chat_error_of([&] { m.render_content(""); }), "Cannot specify both content and content_parts");
    EXPECT_EQ(chat_error_of([&] { m.to_json_oaicompat(false); }), "Cannot specify both content and content_parts");
}

TEST(chat_tools, parse_and_write) {
    const auto tools = common_chat_tools_parse_oaicompat(
        json::parse(R"([{"type":"function","function":{"name":"f"}},{"type":"function","function":{"name":"g","description":"d","parameters":{"type":"object"}}}])"));
    ASSERT_EQ(tools.size(), 2u);
    // Parameters are held as JSON text, and a tool without any gets "{}". The writer turns that
    // text back into an object and also writes an empty description, so the first tool comes back
    // with more members than it had.
    EXPECT_EQ(tools[0].parameters, "{}");
    EXPECT_EQ(common_chat_tools_to_json_oaicompat(tools).dump(),
              R"([{"type":"function","function":{"name":"f","description":"","parameters":{}}},)"
              R"({"type":"function","function":{"name":"g","description":"d","parameters":{"type":"object"}}}])");

    // Null and the empty list stand for each other in both directions: writing an empty list gives
    // null, and reading null gives an empty list. An empty object is not taken for either and is
    // an error.
    EXPECT_TRUE(common_chat_tools_to_json_oaicompat({}).is_null()) << "an empty list is written as null";
    EXPECT_TRUE(common_chat_tools_parse_oaicompat(json()).empty());
    EXPECT_EQ(chat_error_of([] { common_chat_tools_parse_oaicompat(json::object()); }),
              "Failed to parse tools: Expected 'tools' to be an array, got {}; tools = {}");
    // The cause quotes the faulty tool as compact JSON, and the whole list follows, indented by
    // two. For the empty object above both forms look the same, so this case is the one that tells
    // them apart.
    EXPECT_EQ(chat_error_of([] { common_chat_tools_parse_oaicompat(json::parse(R"([{"type":"x"}])")); }),
              "Failed to parse tools: Unsupported tool type: {\"type\":\"x\"}; tools = [\n  {\n    \"type\": \"x\"\n  }\n]");
}

TEST(chat_enums, names_and_lenient_readers) {
    EXPECT_EQ(common_chat_role_from_string("assistant"), COMMON_CHAT_ROLE_ASSISTANT);
    // Names are matched with their case, so "User" is unknown. An unknown role is a value and no
    // error, unlike an unknown tool choice below, which throws.
    EXPECT_EQ(common_chat_role_from_string("User"), COMMON_CHAT_ROLE_UNKNOWN);
    EXPECT_EQ(common_chat_role_to_string((common_chat_role) 7), "");
    EXPECT_EQ(common_chat_tool_choice_parse_oaicompat("required"), COMMON_CHAT_TOOL_CHOICE_REQUIRED);
    EXPECT_EQ(chat_error_of([] { common_chat_tool_choice_parse_oaicompat("any"); }), "Invalid tool_choice: any");

    // A continuation may come as a boolean or as a string. What fits neither reads as no
    // continuation: "Content" fails on its case, and the number 1 is not taken for true.
    const std::pair<json, common_chat_continuation> conts[] = {
        { true, COMMON_CHAT_CONTINUATION_FINAL_MESSAGE },
        { false, COMMON_CHAT_CONTINUATION_NONE },
        { "reasoning_content", COMMON_CHAT_CONTINUATION_REASONING_CONTENT },
        { "content", COMMON_CHAT_CONTINUATION_CONTENT },
        { "Content", COMMON_CHAT_CONTINUATION_NONE },
        { 1, COMMON_CHAT_CONTINUATION_NONE },
    };
    for (const auto & [v, want] : conts) {
        EXPECT_EQ(common_chat_continuation_parse(v), want) << v.dump();
    }
}

// ---------------------------------------------------------------------------------------------------------------
// differences

TEST(chat_diff, text_deltas) {
    struct diff_case {
        const char * prev;
        const char * cur;
        const char * want; // null: no difference
    };
    // The delta is what remains of the current text once the previous one is cut off its front:
    // "Hello" without "Hel" leaves "lo". Text that shrank to its own beginning still counts as a
    // change and gives one entry with an empty delta, while equal texts give no entry.
    const diff_case cases[] = {
        { "Hel", "Hello", "lo" },
        { "Hello", "Hel", "" },
        { "", "Hi", "Hi" },
        { "same", "same", nullptr },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(std::string(c.prev) + " -> " + c.cur);
        const auto diffs = common_chat_msg_diff::compute_diffs(chat_text_msg("assistant", c.prev), chat_text_msg("assistant", c.cur));
        if (!c.want) {
            EXPECT_TRUE(diffs.empty());
            continue;
        }
        ASSERT_EQ(diffs.size(), 1u);
        EXPECT_EQ(diffs[0].content_delta, c.want);
        // npos marks a difference that carries text and belongs to no tool call; the indices in
        // the next test start at 0.
        EXPECT_EQ(diffs[0].tool_call_index, std::string::npos);
    }

    common_chat_msg r = chat_text_msg("assistant", "");
    r.reasoning_content = "think";
    const auto d = common_chat_msg_diff::compute_diffs(chat_text_msg("assistant", ""), r);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].reasoning_content_delta, "think");

    // The two texts share "ab", but neither starts with the other. A delta can only add to what
    // was sent, so there is none that would turn "abc" into "abd", and the call throws.
    EXPECT_EQ(chat_error_of([] {
                  common_chat_msg_diff::compute_diffs(chat_text_msg("assistant", "abc"), chat_text_msg("assistant", "abd"));
              }),
              "Invalid diff: 'abc' not found at start of 'abd'");
}

TEST(chat_diff, tool_call_deltas) {
    common_chat_msg prev = chat_text_msg("assistant", "");
    common_chat_msg cur  = prev;
    // Both calls are new against an empty previous message, so each is sent whole under its own
    // index, even the second one, whose arguments are still cut in the middle of the object.
    cur.tool_calls = { { "a", "{}", "1" }, { "b", "{\"x\"", "2" } };
    auto diffs     = common_chat_msg_diff::compute_diffs(prev, cur);
    ASSERT_EQ(diffs.size(), 2u);
    EXPECT_EQ(diffs[0].tool_call_index, 0u);
    EXPECT_EQ(diffs[1].tool_call_index, 1u);
    EXPECT_EQ(diffs[1].tool_call_delta, cur.tool_calls[1]);

    EXPECT_TRUE(common_chat_msg_diff::compute_diffs(cur, cur).empty()) << "unchanged last call";

    // a name that grew is sent again whole, with the id and only the new argument text
    prev.tool_calls = { { "get_wea", "{\"ci", "x" } };
    // The previous arguments are the four characters {"ci, so the new argument text is ty" and
    // nothing before it. The equal id "x" goes along with the whole name.
    cur.tool_calls  = { { "get_weather", "{\"city\"", "x" } };
    diffs           = common_chat_msg_diff::compute_diffs(prev, cur);
    ASSERT_EQ(diffs.size(), 1u);
    EXPECT_EQ(diffs[0].tool_call_index, 0u);
    EXPECT_EQ(diffs[0].tool_call_delta, (common_chat_tool_call{ "get_weather", "ty\"", "x" }));

    // "bar" does not start with "foo", so this is another call in the same place and not a name
    // that grew. A call already sent cannot be replaced, hence the error.
    prev.tool_calls = { { "foo", "{}", "" } };
    cur.tool_calls  = { { "bar", "{}", "" } };
    EXPECT_EQ(chat_error_of([&] { common_chat_msg_diff::compute_diffs(prev, cur); }), "Invalid diff: tool call mismatch!");

    // The previous message has two calls and the current one has one. The error lists both sides
    // with names and arguments and adds the current text, which shows where the lost call may have
    // gone.
    prev.tool_calls = { { "f", "{\"a\":1}", "" }, { "g", "{}", "" } };
    cur.tool_calls  = { { "f", "{\"a\":1}", "" } };
    cur.content     = "text";
    EXPECT_EQ(chat_error_of([&] { common_chat_msg_diff::compute_diffs(prev, cur); }),
              "Invalid diff: now finding less tool calls!\n"
              "  Previous (2):\n"
              "    - name: 'f', args: '{\"a\":1}'\n"
              "    - name: 'g', args: '{}'\n"
              "  Current (1):\n"
              "    - name: 'f', args: '{\"a\":1}'\n"
              "  Current msg text content:\n"
              "text\n");
}

// ---------------------------------------------------------------------------------------------------------------
// delimiters and spans

TEST(chat_spans, split_by_markers_with_skipped_ranges) {
    // tokens: x U a b A c d U e with U = 10, A = 20
    const std::vector<vomba_token> toks = { 1, 10, 2, 3, 20, 4, 5, 10, 6 };
    // Matching goes by the tokens of a delimiter and not by its text: the last test of this file
    // gives the text "U" without tokens and gets no span.
    common_chat_msg_delimiters     d;
    d.delimiters = { { COMMON_CHAT_ROLE_USER, "U", { 10 } }, { COMMON_CHAT_ROLE_ASSISTANT, "A", { 20 } } };

    using span = common_chat_msg_span;
    // skip maps the start of a range to its length, so { 4, 2 } covers positions 4 and 5.
    struct split_case {
        std::vector<vomba_token> tokens;
        std::map<size_t, size_t> skip;
        std::vector<span>        want;
        const char *             why;
    };
    // A span is a role, a start and a length. It begins at its marker and runs to the next marker
    // or the end, so the nine tokens split into 1 to 3, 4 to 6 and 7 to 8. With the marker at 4
    // skipped, the first user span runs on over positions 1 to 6.
    const split_case cases[] = {
        { toks, {}, { { COMMON_CHAT_ROLE_USER, 1, 3 }, { COMMON_CHAT_ROLE_ASSISTANT, 4, 3 }, { COMMON_CHAT_ROLE_USER, 7, 2 } },
          "position 0 belongs to no span" },
        { toks, { { 4, 2 } }, { { COMMON_CHAT_ROLE_USER, 1, 6 }, { COMMON_CHAT_ROLE_USER, 7, 2 } },
          "the marker inside a skipped range is not seen" },
        { {}, {}, {}, "no tokens, no spans" },
        { { 10 }, { { 0, 5 } }, {}, "a skip past the end" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(d.split(c.tokens, c.skip).spans, c.want);
    }

    common_chat_msg_delimiters pair;
    // A match does not use up its tokens, as the search goes on at the next position. The markers
    // at 0 and 1 overlap, which leaves the first span one token long, shorter than the marker that
    // opened it.
    pair.delimiters = { { COMMON_CHAT_ROLE_USER, "XX", { 7, 7 } } };
    EXPECT_EQ(pair.split({ 7, 7, 7 }, {}).spans,
              (std::vector<span>{ { COMMON_CHAT_ROLE_USER, 0, 1 }, { COMMON_CHAT_ROLE_USER, 1, 2 } }))
        << "a marker found inside an earlier one; none reaches past the end at 2";

    common_chat_msg_delimiters both;
    // The longer marker fits at position 0 too, but list order decides and not length. A marker
    // that begins with another one has to stand before it to be found.
    both.delimiters = { { COMMON_CHAT_ROLE_SYSTEM, "X", { 7 } }, { COMMON_CHAT_ROLE_USER, "XY", { 7, 8 } } };
    EXPECT_EQ(both.split({ 7, 8 }, {}).spans, (std::vector<span>{ { COMMON_CHAT_ROLE_SYSTEM, 0, 2 } }))
        << "the earlier delimiter wins where both match";
}

TEST(chat_spans, delimiters_json) {
    // The entry 5 is no object and is passed over. An entry without a role is kept as unknown and
    // is written back with an empty role.
    const auto d = common_chat_msg_delimiters_parse(
        json::parse(R"([5, {"role":"user","delimiter":"U"}, {"delimiter":"V"}])"));
    ASSERT_EQ(d.delimiters.size(), 2u);
    EXPECT_EQ(d.delimiters[0].role, COMMON_CHAT_ROLE_USER);
    EXPECT_EQ(d.delimiters[1].role, COMMON_CHAT_ROLE_UNKNOWN);
    EXPECT_EQ(d.to_json().dump(), R"([{"role":"user","delimiter":"U"},{"role":"","delimiter":"V"}])");
    EXPECT_TRUE(common_chat_msg_delimiters_parse(json::object()).delimiters.empty());
    EXPECT_TRUE(common_chat_msg_delimiters_parse(json()).delimiters.empty());
    // A role of the wrong type is not passed over like the bare number above: the JSON library's
    // type error reaches the caller.
    EXPECT_THROW(common_chat_msg_delimiters_parse(json::parse(R"([{"role":1,"delimiter":"U"}])")), json::type_error);
}

TEST(chat_spans, request_delimiters_that_would_match_everywhere_or_without_bound_are_refused) {
    EXPECT_THROW(common_chat_msg_delimiters_parse(json::parse(R"([{"role":"user","delimiter":""}])")),
                 std::invalid_argument);
    EXPECT_THROW(common_chat_msg_delimiters_parse(json::parse(R"([{"role":"user"}])")), std::invalid_argument);

    json many = json::array();
    // The limit itself is still accepted and one more is refused. The numbered texts keep all
    // entries different, so the count alone decides.
    for (size_t i = 0; i < COMMON_CHAT_MAX_MSG_DELIMITERS; i++) {
        many.push_back({ { "role", "user" }, { "delimiter", "U" + std::to_string(i) } });
    }
    EXPECT_EQ(common_chat_msg_delimiters_parse(many).delimiters.size(), COMMON_CHAT_MAX_MSG_DELIMITERS);
    many.push_back({ { "role", "user" }, { "delimiter", "one too many" } });
    EXPECT_THROW(common_chat_msg_delimiters_parse(many), std::invalid_argument);

    // a marker whose tokens are empty never opens a span
    common_chat_msg_delimiters d;
    // The delimiter is set here directly, past the checks of the parser, so split has to deal with
    // an empty token list by itself. Compared naively, an empty list would match at every
    // position.
    d.delimiters = { { COMMON_CHAT_ROLE_USER, "U", {} } };
    EXPECT_TRUE(d.split({ 1, 2, 3 }, {}).spans.empty());
}
