// Learning a template's output syntax from probe renderings, and the parser, grammar and triggers
// generated from it; the JSON, marker and Python-style tool-call parsers of the chat builder.

#include "chat-auto-parser.h"
#include "chat-diff-fixtures.h"
#include "chat-family-templates.h"
#include "chat-test-util.h"
#include "chat.h"
#include "peg-fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using json = nlohmann::ordered_json;
using namespace autoparser;

namespace {

// One turn per message; reasoning in think tags, tool calls as JSON objects inside tool_call tags.
const char * k_qwen_like =
    "{%- if tools %}<|im_start|>system\nTools:{% for t in tools %} {{ t.function.name }}{% endfor %}<|im_end|>\n{% endif %}"
    "{%- for m in messages %}<|im_start|>{{ m.role }}\n"
    "{% if m.reasoning_content %}<think>\n{{ m.reasoning_content }}\n</think>\n\n{% endif %}"
    "{% if m.content %}{{ m.content }}{% endif %}"
    "{% if m.tool_calls %}{% for tc in m.tool_calls %}"
    "<tool_call>\n{\"name\": \"{{ tc.function.name }}\", \"arguments\": {{ tc.function.arguments | tojson }}}\n</tool_call>"
    "{% endfor %}{% endif %}<|im_end|>\n{% endfor %}"
    "{% if add_generation_prompt %}<|im_start|>assistant\n{% endif %}";

// The minus signs strip the newlines written before endfor and endif, so one user turn "hi" with a
// generation prompt renders as "<|im_start|>user\nhi<|im_end|><|im_start|>assistant". Neither
// reasoning nor tool calls are written, so the tests use it for what an analysis reports when it
// finds none.
const char * k_chatml =
    "{%- for m in messages -%}<|im_start|>{{ m.role }}\n{{ m.content }}<|im_end|>\n{%- endfor -%}"
    "{%- if add_generation_prompt -%}<|im_start|>assistant\n{%- endif -%}";

// Only assistant content gets the response tags: an answer "a" renders as
// "<|assistant|><response>a</response><|end|>", a user turn stays bare. The tags don't depend on
// reasoning, which this template doesn't write at all.
const char * k_response_wrapped =
    "{%- for m in messages -%}<|{{ m.role }}|>"
    "{%- if m.content -%}{%- if m.role == 'assistant' -%}<response>{{ m.content }}</response>"
    "{%- else -%}{{ m.content }}{%- endif -%}{%- endif -%}<|end|>{%- endfor -%}"
    "{%- if add_generation_prompt -%}<|assistant|>{%- endif -%}";

// The opener and the brackets stand outside the inner loop, so several calls share one
// "[TOOL_CALLS]" and one JSON array. The minus signs also eat the space after the separating
// comma. When a message has calls, its content is not rendered.
const char * k_mistral_like =
    "{%- for m in messages -%}"
    "{%- if m.role == 'user' -%}[INST]{{ m.content }}[/INST]"
    "{%- elif m.tool_calls -%}[TOOL_CALLS][{%- for tc in m.tool_calls -%}"
    "{\"name\": \"{{ tc.function.name }}\", \"arguments\": {{ tc.function.arguments | tojson }}}"
    "{%- if not loop.last -%}, {%- endif -%}{%- endfor -%}]</s>"
    "{%- else -%}{{ m.content }}</s>{%- endif -%}{%- endfor -%}";

// Here the opener is inside the loop and repeats for each call. A call to f with id c1 renders as
// "[TOOL_CALLS]f[CALL_ID]c1[ARGS]" and then the arguments as JSON, so "[ARGS]" both ends the id
// and introduces the arguments.
const char * k_call_id_between =
    "{%- for m in messages -%}"
    "{%- if m.role == 'user' -%}[INST]{{ m.content }}[/INST]"
    "{%- elif m.tool_calls -%}{%- for tc in m.tool_calls -%}"
    "[TOOL_CALLS]{{ tc.function.name }}[CALL_ID]{{ tc.id }}[ARGS]{{ tc.function.arguments | tojson }}"
    "{%- endfor -%}</s>"
    "{%- else -%}{{ m.content }}</s>{%- endif -%}{%- endfor -%}";

const char * k_function_tags =
    "{%- for m in messages %}<|im_start|>{{ m.role }}\n"
    "{% if m.content %}{{ m.content }}{% endif %}"
    "{% if m.tool_calls %}{% for tc in m.tool_calls %}<tool_call>\n<function={{ tc.function.name }}>\n"
    "{% for k, v in tc.function.arguments | items %}<parameter={{ k }}>\n{{ v }}\n</parameter>\n{% endfor %}"
    "</function>\n</tool_call>{% endfor %}{% endif %}<|im_end|>\n{% endfor %}"
    "{% if add_generation_prompt %}<|im_start|>assistant\n{% endif %}";

common_chat_template make(const std::string & src) {
    return common_chat_template(src, "", "");
}

::autoparser::autoparser analyse(const std::string & src) {
    // The template is a local and is gone when the function returns, so callers use the result for
    // what the analysis learned and not to render again.
    const common_chat_template t = make(src);
    ::autoparser::autoparser     a;
    a.analyze_template(t);
    return a;
}

// Loads the parser from its serialised form, as carried in the generated parameters. Format,
// generation prompt and parser must come from the same parameters, because the parser expects the
// text that this prompt has already begun. Output that doesn't fit raises an exception, which the
// argument order test relies on.
common_chat_msg parse_with(const common_chat_params & p, const std::string & output, bool partial = false) {
    common_chat_parser_params pp;
    pp.format            = p.format;
    pp.generation_prompt = p.generation_prompt;
    pp.parser.load(p.parser);
    // Whoever parses through this helper gets the streaming check for the same output too. It has
    // to be EXPECT: the ASSERT macros return without a value and so don't compile in a function
    // that returns a message. After a mismatch the parse below still runs.
    EXPECT_EQ(chat_stream_mismatch(p.format, p.generation_prompt, p.parser, output), "");
    return common_chat_parse(output, partial, pp);
}

// One function with one required string argument. The expected calls in the tests below spell out
// the names get_weather and city, so a change here has to be carried over to them.
json weather_tools() {
    return json::parse(R"([{"type":"function","function":{"name":"get_weather","description":"d",
        "parameters":{"type":"object","properties":{"city":{"type":"string"}},"required":["city"]}}}])");
}

// Passing a null JSON value as tools asks for a parser without tool calls. Fields not set here
// keep their defaults, so a test that needs several calls in one answer must set
// parallel_tool_calls on the result itself.
generation_params request(const common_chat_template & t, const json & tools,
                          common_chat_tool_choice choice = COMMON_CHAT_TOOL_CHOICE_AUTO) {
    generation_params gp;
    gp.messages              = json::array({ { { "role", "user" }, { "content", "hi" } } });
    gp.tools                 = tools;
    gp.tool_choice           = choice;
    gp.add_generation_prompt = true;
    gp.reasoning_format      = COMMON_REASONING_FORMAT_DEEPSEEK;
    (void) t;
    return gp;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// probing helpers

TEST(autoparser_diff, splits_keep_markers_whole) {
    // The expected split lists the common prefix, the common suffix, what only the left text has
    // and what only the right text has. "A<b>C" against "A<b>D<e>C" thus gives "A<b>", "C",
    // nothing and "D<e>".
    struct split_case {
        const char * a;
        const char * b;
        diff_split   want;
        const char * why;
    };
    // Plain text is split at any byte, so "say hi" and "say ho" share "say h". A marker counts as
    // one unit, so "<think>" and "<thought>" share nothing although both begin with "<th". In the
    // last row the second "<b>" shows up on neither side, so the parts of a split need not add up
    // to the inputs.
    const split_case cases[] = {
        { "", "x", { "", "", "", "x" }, "empty left" },
        { "x", "", { "", "", "x", "" }, "empty right" },
        { "same", "same", { "same", "", "", "" }, "identical" },
        { "A<b>C", "A<b>D<e>C", { "A<b>", "C", "", "D<e>" }, "inserted marker" },
        { "<x>", "<y>", { "", "", "<x>", "<y>" }, "two different markers" },
        { "say hi", "say ho", { "say h", "", "i", "o" }, "text shares bytes" },
        { "<think>", "<thought>", { "", "", "<think>", "<thought>" }, "markers are never cut" },
        { "a<b>", "a<b><b>", { "a<b>", "", "", "" }, "repeated final marker" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(calculate_diff_split(c.a, c.b), c.want);
    }
    EXPECT_EQ(segmentize_markers("x<abc").back().type, segment_type::TEXT) << "an unclosed marker is text";
    // The second and third texts share the prefix "ABC", and the result is what precedes it in the
    // first. The next line does the mirror image with the shared suffix "END" and cuts after its
    // last occurrence; cutting after the first would give "2END3".
    EXPECT_EQ(until_common_prefix("xxABC", "ABC1", "ABC2"), "xx");
    EXPECT_EQ(after_common_suffix("1END2END3", "aEND", "bEND"), "3");
    // "a" and "b" have no common prefix, so there is no place to cut, and the result is empty
    // instead of the whole first text.
    EXPECT_EQ(until_common_prefix("xx", "a", "b"), "");
    // Only line feeds are removed from the end. The carriage return stops the trimming and stays.
    EXPECT_EQ(trim_trailing_newlines("a\r\n\n"), "a\r");
    // Matches don't overlap: "aa" is found at offsets 0 and 2. Counting overlaps would give 3.
    EXPECT_EQ(count_occurrences("aaaa", "aa"), 2u);
    EXPECT_EQ(last_marker("a <x> b <y> c"), "<y>");
    EXPECT_EQ(first_marker("a <x> b <y> c"), "<x>");
    EXPECT_EQ(first_marker("plain"), "");
    // The text comparison also fixes the order of the members, which the ordered JSON type keeps
    // as inserted. The arguments stay an object here and are not turned into a string.
    EXPECT_EQ(build_tool_call("f", { { "x", 1 } }, "call00001").dump(),
              R"({"id":"call00001","type":"function","function":{"name":"f","arguments":{"x":1}}})");
}

TEST(autoparser_diff, a_probe_that_throws_becomes_the_sentinel_and_the_analysis_goes_on) {
    // The template renders the first message's content and raises an exception as soon as there
    // are two messages. The first parameter set below therefore renders as "u", and the second one
    // can't be rendered.
    const auto      t = make("{%- if messages | length > 1 -%}{{ raise_exception('two') }}{%- endif -%}{{ messages[0].content }}");
    template_params one;
    one.messages = json::array({ { { "role", "user" }, { "content", "u" } } });
    template_params two = one;
    two.messages.push_back({ { "role", "assistant" }, { "content", "a" } });
    EXPECT_EQ(apply_template(t, two), ERR_TMPL);
    // The change replaces the whole parameter set by the one that raises. A comparison with a
    // failed rendering has no value, which keeps the sentinel text from being taken for template
    // output.
    EXPECT_FALSE(compare_variants(t, one, [&two](template_params & p) { p = two; }).has_value());
    // With no change given, the template is compared with itself, so the complete rendering "u"
    // ends up as the common prefix.
    const auto same = compare_variants(t, one, nullptr);
    ASSERT_TRUE(same.has_value());
    EXPECT_EQ(same->diff.prefix, "u");

    ::autoparser::autoparser a;
    // An analysis has to get through a template that raises for any conversation of two or more
    // messages, and must still mark itself complete.
    EXPECT_NO_THROW(a.analyze_template(t));
    EXPECT_TRUE(a.analysis_complete);
}

TEST(autoparser_tagged, scans_for_the_first_position) {
    const auto parser = build_tagged_peg_parser([](common_peg_parser_builder & p) { return p.tag("t", p.literal("c")); });
    const auto hit    = parser.parse_anywhere_and_extract("abc");
    EXPECT_TRUE(hit.result.success());
    // The start is the offset in the searched text: "c" stands after two other bytes in "abc".
    EXPECT_EQ(hit.result.start, 2u);
    EXPECT_EQ(hit.tag("t"), "c");
    const auto miss = parser.parse_anywhere_and_extract("abd");
    EXPECT_TRUE(miss.result.fail());
    EXPECT_TRUE(miss.tags.empty());

    // the last node with a tag wins: a nested one over its parent, a later sibling over an earlier one
    const auto nested = build_tagged_peg_parser([](common_peg_parser_builder & p) {
        // On "<in>ab" the tag x is on two nodes, the outer one covering "<in>" and the inner one
        // covering "in". The tag y is on the siblings "a" and "b". Each tag can thus show which of
        // its two nodes is kept.
        return p.tag("x", p.literal("<") + p.tag("x", p.literal("in")) + p.literal(">")) + p.tag("y", p.literal("a")) +
               p.tag("y", p.literal("b"));
    });
    const auto r = nested.parse_and_extract("<in>ab");
    EXPECT_EQ(r.tag("x"), "in");
    EXPECT_EQ(r.tag("y"), "b");
}

// ---------------------------------------------------------------------------------------------------------------
// analysis of synthetic templates

TEST(autoparser_analysis, turn_reasoning_and_content_markers) {
    const auto chatml = analyse(k_chatml);
    // The role name belongs to the marker, since it is what tells a user turn from an assistant
    // turn. The newline after it is left out.
    EXPECT_EQ(chatml.user_msg_start, "<|im_start|>user");
    EXPECT_EQ(chatml.assistant_msg_start, "<|im_start|>assistant");
    EXPECT_EQ(chatml.reasoning.mode, reasoning_mode::NONE);
    EXPECT_EQ(chatml.content.mode, content_mode::PLAIN);

    const auto think = analyse(k_qwen_like);
    EXPECT_EQ(think.reasoning.mode, reasoning_mode::TAG_BASED);
    // Unlike the turn markers, the reasoning markers keep the white space the template writes
    // around them: one newline after the opening tag, and one before and two after the closing
    // tag.
    EXPECT_EQ(think.reasoning.start, "<think>\n");
    EXPECT_EQ(think.reasoning.end, "\n</think>\n\n");
    EXPECT_EQ(think.assistant_msg_start, "<|im_start|>assistant");

    const auto wrapped = analyse(k_response_wrapped);
    // The tags appear without any reasoning in the message, which sets this mode apart from
    // WRAPPED_WITH_REASONING, where the answer is wrapped in company with reasoning.
    EXPECT_EQ(wrapped.content.mode, content_mode::ALWAYS_WRAPPED);
    EXPECT_EQ(wrapped.content.start, "<response>");
    EXPECT_EQ(wrapped.content.end, "</response>");
    EXPECT_TRUE(wrapped.content.is_always_wrapped());
}

TEST(autoparser_analysis, tool_call_formats) {
    const auto qwen = analyse(k_qwen_like);
    EXPECT_EQ(qwen.tools.format.mode, tool_format::JSON_NATIVE);
    EXPECT_EQ(qwen.tools.format.name_field, "name");
    EXPECT_EQ(qwen.tools.format.args_field, "arguments");
    EXPECT_EQ(qwen.tools.format.parameter_order, (std::vector<std::string>{ "name", "arguments" }));
    // The opener could be learned as the start of the section or of the single call. Joining both
    // fields pins the text of the opener and leaves open which field holds it.
    const std::string starts = qwen.tools.format.section_start + qwen.tools.format.per_call_start;
    EXPECT_EQ(starts, "<tool_call>\n");

    const auto mistral = analyse(k_mistral_like);
    EXPECT_EQ(mistral.tools.format.mode, tool_format::JSON_NATIVE);
    // The array brackets are expressed by this flag, so "[" is not part of section_start. The
    // template closes the calls with "]</s>", yet neither piece is expected in section_end.
    EXPECT_TRUE(mistral.tools.format.tools_array_wrapped);
    EXPECT_EQ(mistral.tools.format.section_start, "[TOOL_CALLS]");
    EXPECT_EQ(mistral.tools.format.section_end, "");

    const auto ids = analyse(k_call_id_between);
    EXPECT_EQ(ids.tools.call_id.pos, call_id_position::BETWEEN_FUNC_AND_ARGS);
    EXPECT_EQ(ids.tools.call_id.prefix, "[CALL_ID]");
    // The text that introduces the arguments is recorded as the end of the id, because it is the
    // first thing the template writes after it.
    EXPECT_EQ(ids.tools.call_id.suffix, "[ARGS]");

    const auto tagged = analyse(k_function_tags);
    EXPECT_EQ(tagged.tools.format.mode, tool_format::TAG_WITH_TAGGED);
    EXPECT_EQ(tagged.tools.arguments.name_prefix, "<parameter=");
    // Offset 1 means that exactly one character, the newline the template writes after the value,
    // stands before the closing tag. What follows the tag is left open.
    EXPECT_EQ(tagged.tools.arguments.value_suffix.find("</parameter>"), 1u) << tagged.tools.arguments.value_suffix;

    const auto none = analyse(k_chatml);
    EXPECT_EQ(none.tools.format.mode, tool_format::NONE);
    EXPECT_EQ(none.tools.format.name_field, "name") << "defaults kept without tool-call support";
}

TEST(autoparser_analysis, preserved_tokens_are_trimmed_and_unique) {
    ::autoparser::autoparser a;
    // Trimming turns the first two values into the same "</think>", which is kept once. The value
    // of two spaces trims to nothing and is dropped. "<A>" and "<a>" differ in case and so are two
    // tokens.
    a.reasoning.end               = "</think>\n";
    a.tools.format.section_start  = "\n</think>";
    a.content.start               = "  ";
    a.tools.format.per_call_start = "<A>";
    a.tools.format.per_call_end   = "<a>";
    a.collect_preserved_tokens();
    EXPECT_EQ(a.preserved_tokens, (std::vector<std::string>{ "</think>", "<A>", "<a>" }));
}

// The sources below are Jinja comments followed by "x", so they render as plain "x" whatever the
// conversation is, and probing can learn no markers from them. The settings checked here can
// therefore only come from patches that look for known phrases in the template's source text.
TEST(autoparser_analysis, known_family_patches) {
    struct patch_case {
        const char *                                  src;
        std::function<void(const ::autoparser::autoparser &)> check;
        const char *                                  why;
    };
    // Some rows are counterparts that must not match: one adds "reasoning_content" to the old
    // thinking phrase, one lacks the fourth marker of its family, one has only the first of two
    // required phrases. They guard against a patch that reaches templates it wasn't meant for.
    const patch_case cases[] = {
        { "{# content.split('</think>') #}x",
          [](const auto & a) {
              EXPECT_EQ(a.reasoning.mode, reasoning_mode::TAG_BASED);
              EXPECT_EQ(a.reasoning.end, "</think>");
          },
          "old thinking template" },
        { "{# content.split('</think>') reasoning_content #}x",
          [](const auto & a) { EXPECT_EQ(a.reasoning.mode, reasoning_mode::NONE); }, "mentions reasoning_content" },
        { "{# Write your thoughts between <think></think> and write your response between <response></response> #}x",
          [](const auto & a) {
              EXPECT_EQ(a.content.mode, content_mode::WRAPPED_WITH_REASONING);
              EXPECT_EQ(a.content.start, "<response>");
          },
          "Granite" },
        { "{# <|CHATBOT_TOKEN|><|END_OF_TURN_TOKEN|> #}x",
          [](const auto & a) {
              EXPECT_EQ(a.content.start, "<|CHATBOT_TOKEN|>");
              EXPECT_EQ(a.user_msg_start, "<|START_OF_TURN_TOKEN|><|USER_TOKEN|>");
          },
          "Cohere" },
        { "{# set has_code_interpreter = tools | selectattr(\"type\", \"equalto\", \"code_interpreter\") | list | length > 0 #}x",
          [](const auto & a) {
              EXPECT_EQ(a.tools.format.per_call_start, "<function=");
              // The list is compared as a whole, so a further token, a missing one or another
              // order fails the row. Even the single ">" that ends the function opener belongs to
              // it.
              EXPECT_EQ(a.preserved_tokens,
                        (std::vector<std::string>{ "<|eot_id|>", "<|eom_id|>", "<function=", ">", "</function>" }));
          },
          "Functionary" },
        { "{# {{'<\xEF\xBD\x9C" "Assistant\xEF\xBD\x9C><\xEF\xBD\x9Ctool\xE2\x96\x81" "calls\xE2\x96\x81" "begin\xEF\xBD\x9C>"
          "<\xEF\xBD\x9Ctool\xE2\x96\x81" "call\xE2\x96\x81" "begin\xEF\xBD\x9C>' + tool['type'] + '<\xEF\xBD\x9Ctool"
          "\xE2\x96\x81sep\xEF\xBD\x9C>' #}x",
          [](const auto & a) { EXPECT_EQ(a.tools.function.close, "```"); }, "DeepSeek distill" },
        { "{# <SPECIAL_10><SPECIAL_11><SPECIAL_12><TOOL_RESPONSE> #}x",
          [](const auto & a) {
              EXPECT_EQ(a.tools.format.mode, tool_format::JSON_NATIVE);
              EXPECT_EQ(a.tools.format.per_call_start, "<TOOLCALL>");
              EXPECT_EQ(a.reasoning.start, "<think>\n");
          },
          "Nemotron" },
        { "{# <SPECIAL_10><SPECIAL_11><SPECIAL_12> #}x",
          [](const auto & a) { EXPECT_EQ(a.tools.format.per_call_start, ""); }, "Nemotron needs all four" },
        { "{# {%- set system_prompt = '<|start_header_id|>' + 'system' + '<|end_header_id|>\\n\\n' + message['content'] | trim "
          "+ '\\n' + system_prompt_suffix + '<|eot_id|>' -%} #}x",
          [](const auto & a) { EXPECT_EQ(a.user_msg_start, "<|start_header_id|>user<|end_header_id|>"); }, "Fireworks" },
        { "{# <|begin|>assistant<|think|><|end|> #}x",
          [](const auto & a) { EXPECT_EQ(a.assistant_msg_start, "<|begin|>assistant"); }, "Solar" },
        { "{# if not loop.last and '[BEGIN FINAL RESPONSE]' in asst_text #}x",
          [](const auto & a) { EXPECT_EQ(a.user_msg_start, "<|begin_user|>"); }, "Apriel" },
        { "{# Respond in the format {\"name\": function name Do not use variables. #}x",
          [](const auto & a) { EXPECT_TRUE(a.tools.format.name_parameters_instruction); }, "name/parameters" },
        { "{# Respond in the format {\"name\": function name #}x",
          [](const auto & a) { EXPECT_FALSE(a.tools.format.name_parameters_instruction); }, "needs both texts" },
        { "{# laguna_glm_thinking #}x",
          [](const auto & a) {
              EXPECT_TRUE(a.tools.arguments.markers_trimmed);
              EXPECT_EQ(a.additional_stops, (std::vector<std::string>{ "</assistant>" }));
          },
          "Laguna" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        // Each row goes through the complete analysis and not just the patch step, so a patch
        // whose result is overwritten later in the analysis would be noticed.
        c.check(analyse(c.src));
    }
}

// ---------------------------------------------------------------------------------------------------------------
// generated parameters

TEST(autoparser_generate, content_and_reasoning_without_tools) {
    const auto t = make(k_qwen_like);
    // The null tools value means that no call can be made. There is nothing to constrain then,
    // hence the empty grammar, but a parser is still needed to separate reasoning from content.
    auto       p = peg_generator::generate_parser(t, request(t, json()));
    EXPECT_TRUE(p.grammar.empty());
    EXPECT_EQ(p.format, COMMON_CHAT_FORMAT_PEG_NATIVE);
    EXPECT_EQ(parse_with(p, "Hello").content, "Hello");
    const auto m = parse_with(p, "<think>\nr\n</think>\n\nHi");
    // the reasoning runs up to the end marker without its surrounding white space
    EXPECT_EQ(m.reasoning_content, "r\n");
    EXPECT_EQ(m.content, "Hi");

    const auto chatml = make(k_chatml);
    // The same request on the template without reasoning markers shows that a parser is generated
    // when none of them were learned.
    EXPECT_EQ(parse_with(peg_generator::generate_parser(chatml, request(chatml, json())), "Hello").content, "Hello");
}

TEST(autoparser_generate, tool_calls_with_lazy_and_required_grammars) {
    const auto t    = make(k_qwen_like);
    // With the choice left to the model, the grammar must not block an ordinary answer. It is
    // therefore lazy and sleeps until the single trigger word, the call opener, appears in the
    // output.
    const auto autp = peg_generator::generate_parser(t, request(t, weather_tools()));
    EXPECT_TRUE(autp.grammar_lazy);
    ASSERT_EQ(autp.grammar_triggers.size(), 1u);
    EXPECT_EQ(autp.grammar_triggers[0].value, "<tool_call>\n") << "the opener as the template writes it";
    EXPECT_EQ(autp.grammar_triggers[0].type, COMMON_GRAMMAR_TRIGGER_TYPE_WORD);
    EXPECT_TRUE(zbnf_parses(autp.grammar)) << autp.grammar;

    const std::string call = "<tool_call>\n{\"name\": \"get_weather\", \"arguments\": {\"city\": \"Paris\"}}\n</tool_call>";
    const auto        m    = parse_with(autp, call);
    ASSERT_EQ(m.tool_calls.size(), 1u);
    EXPECT_EQ(m.tool_calls[0].name, "get_weather");
    // Comparing parsed JSON makes the check independent of the spacing, which the expected text
    // and the model's output write differently.
    EXPECT_EQ(json::parse(m.tool_calls[0].arguments), json::parse(R"({"city":"Paris"})"));
    EXPECT_EQ(parse_with(autp, "Just text").content, "Just text");
    EXPECT_TRUE(zbnf_accepts(autp.grammar, call)) << "a lazy grammar starts at its trigger";

    // A required call leaves no room for free text, so the grammar applies from the start and
    // needs no trigger. This is why the checks below put the generation prompt in front of the
    // call, while the lazy grammar above took the call alone.
    const auto req = peg_generator::generate_parser(t, request(t, weather_tools(), COMMON_CHAT_TOOL_CHOICE_REQUIRED));
    EXPECT_FALSE(req.grammar_lazy);
    EXPECT_TRUE(req.grammar_triggers.empty());
    EXPECT_TRUE(zbnf_parses(req.grammar)) << req.grammar;
    // the grammar, like the parser, starts with what the generation prompt already wrote
    EXPECT_TRUE(zbnf_accepts(req.grammar, req.generation_prompt + call)) << req.grammar;
    EXPECT_FALSE(zbnf_accepts(req.grammar, req.generation_prompt + "Just text"));

    // The tools are still passed, but the choice forbids calling them, and that alone is enough to
    // leave the grammar out.
    const auto none = peg_generator::generate_parser(t, request(t, weather_tools(), COMMON_CHAT_TOOL_CHOICE_NONE));
    EXPECT_TRUE(none.grammar.empty());
}

TEST(autoparser_generate, tagged_arguments_in_order_then_optional_ones) {
    const auto t     = make(k_function_tags);
    // a and b are required and c is optional. The declared types matter as well, because the tag
    // syntax carries bare text: b is an integer, so its "2" must come back as a number.
    const json tools = json::parse(R"([{"type":"function","function":{"name":"f","parameters":{"type":"object",
        "properties":{"a":{"type":"string"},"b":{"type":"integer"},"c":{"type":"string"}},"required":["a","b"]}}}])");
    const auto p = peg_generator::generate_parser(t, request(t, tools, COMMON_CHAT_TOOL_CHOICE_REQUIRED));
    // Writes a call in the syntax that k_function_tags renders, with the arguments in the order
    // given. That lets the test produce orders the template itself would not be asked for.
    auto call = [](const std::vector<std::pair<std::string, std::string>> & args) {
        std::string s = "<tool_call>\n<function=f>\n";
        for (const auto & [k, v] : args) s += "<parameter=" + k + ">\n" + v + "\n</parameter>\n";
        return s + "</function>\n</tool_call>";
    };
    // The required a and b come in their declared order and the optional c follows twice. Both the
    // parser and the grammar take the repetition; neither limits an optional argument to one use.
    const std::string good = call({ { "a", "x" }, { "b", "2" }, { "c", "y" }, { "c", "z" } });
    const auto        m    = parse_with(p, good);
    ASSERT_EQ(m.tool_calls.size(), 1u);
    EXPECT_EQ(m.tool_calls[0].name, "f");
    EXPECT_EQ(json::parse(m.tool_calls[0].arguments)["b"], 2);
    EXPECT_TRUE(zbnf_accepts(p.grammar, p.generation_prompt + good)) << p.grammar;
    // b before a breaks the declared order of the required arguments. The grammar refuses it, and
    // the parser does so too, by throwing, so the two agree on what a valid call is.
    EXPECT_FALSE(zbnf_accepts(p.grammar, p.generation_prompt + call({ { "b", "2" }, { "a", "x" } })))
        << "required arguments in order";
    EXPECT_THROW(parse_with(p, call({ { "b", "2" }, { "a", "x" } })), std::runtime_error);
}

TEST(autoparser_generate, templates_that_defeat_the_marker_cuts_keep_the_answer) {
    // Puts a snippet that writes one call into an otherwise ordinary chat template, so the cases
    // differ in nothing but their call syntax.
    auto shell = [](const std::string & call) {
        return "{%- for m in messages %}<|im_start|>{{ m.role }}\n{% if m.content %}{{ m.content }}{% endif %}"
               "{% if m.tool_calls %}{% for tc in m.tool_calls %}" + call + "{% endfor %}{% endif %}<|im_end|>\n"
               "{% endfor %}{% if add_generation_prompt %}<|im_start|>assistant\n{% endif %}";
    };
    struct defeat_case {
        std::string  src;
        tool_format  want_mode;
        const char * why;
    };
    // In the second case the number of arguments is printed before the opener. Probes with one and
    // two arguments write "[1]<tool_call>" and "[2]<tool_call>", so their common text ends at "["
    // and the opener lies beyond it. In the third case the value is tested by an if but not
    // printed, so no text marks where a value would stand.
    const defeat_case cases[] = {
        { shell("call: \"{{ tc.function.name }}\""), tool_format::NONE,
          "the name is quoted JSON but no object is written: no call format" },
        { shell("[{{ tc.function.arguments | length }}]<tool_call>{\"name\": \"{{ tc.function.name }}\", "
                "\"arguments\": {{ tc.function.arguments | tojson }}}</tool_call>"),
          tool_format::JSON_NATIVE, "the call opener is not in the text both argument probes share" },
        { shell("<call {{ tc.function.name }}>{% for k, v in tc.function.arguments | items %}<{{ k }}>{% if v %}{% endif %}"
                "{% endfor %}"),
          tool_format::TAG_WITH_TAGGED, "no closer and no argument value to read one after" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        const auto             t = make(c.src);
        ::autoparser::autoparser a;
        ASSERT_NO_THROW(a.analyze_template(t));
        EXPECT_EQ(a.tools.format.mode, c.want_mode);
        // Declared outside the macro because a variable declared in its statement would not be
        // visible after it.
        common_chat_params p;
        // The analysis made above is handed over, so the parser is built from the very result
        // whose mode was just checked.
        ASSERT_NO_THROW(p = peg_generator::generate_parser(t, request(t, weather_tools()), a));
        common_chat_msg m;
        ASSERT_NO_THROW(m = parse_with(p, "the answer"));
        // Whatever was learned about the calls, an answer without any call must come through
        // whole, even though tools were offered.
        EXPECT_EQ(m.content, "the answer");
    }
}

TEST(autoparser_generate, continuation_rewrites_the_generation_prompt) {
    const auto t  = make(k_qwen_like);
    auto       gp = request(t, json());
    gp.continue_final_message           = COMMON_CHAT_CONTINUATION_CONTENT;
    gp.continued_message.role           = "assistant";
    gp.continued_message.reasoning_content = "r";
    gp.continued_message.content        = "c";
    // The assistant turn is already open and is to be continued, so the template isn't asked to
    // open a new one.
    gp.add_generation_prompt            = false;
    ::autoparser::autoparser a;
    a.analyze_template(t);
    const auto p = peg_generator::generate_parser(t, gp, a);
    // The prompt is put together from learned pieces: the assistant opener, then "r" between the
    // reasoning markers with their newlines, then the content "c". No end of turn follows, so the
    // model goes on right after "c".
    EXPECT_EQ(p.generation_prompt, "<|im_start|>assistant\n<think>\nr\n</think>\n\nc");

    ::autoparser::autoparser fresh;
    // build_parser relies on a finished analysis. Called on an object that has not analysed a
    // template, it throws and does not build from default values.
    EXPECT_THROW(fresh.build_parser(gp, ""), std::invalid_argument);
}

// ---------------------------------------------------------------------------------------------------------------
// chat builder tool-call parsers


TEST(chat_peg_tools, json_call_layouts) {
    const json tools = weather_tools();
    struct layout_case {
        std::function<common_peg_parser(common_chat_peg_builder &)> build;
        const char *                                                 text;
        bool                                                         want;
        const char *                                                 why;
    };
    // The returned function runs only later, when a row's parser is built, and by then the
    // parameters of this lambda are gone. The inner lambda therefore captures by copy.
    auto flat = [&](std::vector<std::string> order, std::string id = "", bool type_prefix = false) {
        return [=](common_chat_peg_builder & b) {
            // The end parser makes a match cover the whole text. Without it, a text whose
            // beginning is a valid call would be accepted and several of the refusing rows would
            // lose their meaning.
            return b.standard_json_tools("", "", tools, false, true, "", "", false, false, id, "", order, type_prefix) + b.end();
        };
    };
    // The same call with its two members swapped, so that a row using one or the other tests
    // nothing but the order.
    const std::string na = R"({"name": "get_weather", "arguments": {"city": "x"}})";
    const std::string an = R"({"arguments": {"city": "x"}, "name": "get_weather"})";
    auto nested = [&](common_chat_peg_builder & b) {
        // A dotted name is a path: the name is looked up inside the object under "function", next
        // to an id that stays at the outer level.
        return b.standard_json_tools("", "", tools, false, true, "function.name", "function.arguments", false, false, "id",
                                     "", {}, false) + b.end();
    };
    auto by_key = [&](common_chat_peg_builder & b) {
        // In this layout the tool's name is itself the member key and the arguments are its value,
        // so there is no separate name or arguments member.
        return b.standard_json_tools("", "", tools, false, true, "", "", false, true, "", "", {}, false) + b.end();
    };
    auto wrapped = [&](common_chat_peg_builder & b) {
        return b.standard_json_tools("[TOOL_CALLS]", "", tools, false, true, "", "", true, false, "", "", {}, false) + b.end();
    };
    const layout_case cases[] = {
        { flat({}), na.c_str(), true, "default keys, name first" },
        { flat({}), an.c_str(), false, "arguments first refused without an order" },
        { flat({ "arguments", "name" }), an.c_str(), true, "the order puts arguments first" },
        { flat({ "arguments", "name" }), na.c_str(), false, "and refuses the other order" },
        { flat({}, "", true), R"({"type": "function", "name": "get_weather", "arguments": {}})", true, "type member" },
        { flat({}, "id"), R"({"name": "get_weather", "arguments": {}, "id": 7})", true, "numeric id" },
        { flat({}, "id"), na.c_str(), false, "the comma before an id is required" },
        { nested, R"({"id": "c1", "function": {"name": "get_weather", "arguments": {}}})", true, "nested keys" },
        { by_key, R"({"get_weather": {"city": "x"}})", true, "name as key" },
        { wrapped, R"([TOOL_CALLS][{"name": "get_weather", "arguments": {}}])", true, "array wrapped" },
        { wrapped, R"([TOOL_CALLS][{"name": "get_weather", "arguments": {}}, {"name": "get_weather", "arguments": {}}])",
          false, "one call without parallel calls" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(std::string(c.why) + ": " + c.text);
        const auto arena = common_build_chat_peg_parser(c.build);
        EXPECT_EQ(chat_arena_accepts(arena, c.text), c.want);
        // Checked for refusing rows as well: the rule has to be registered whatever the layout is
        // and whether or not the text matches.
        EXPECT_EQ(arena.rules.count("tool-call"), 1u);
    }
}

TEST(chat_peg_tools, python_style_and_constructed_calls) {
    const json tools = json::parse(R"([{"type":"function","function":{"name":"f","parameters":{"type":"object",
        "properties":{"s":{"type":"string"},"n":{"type":"number"}}}}}])");
    const auto py = common_build_chat_peg_parser(
        [&](common_chat_peg_builder & b) { return b.python_style_tool_calls(tools, false, false) + b.end(); });
    // Arguments may come in either order, and the space after the comma is optional. n is declared
    // a number and still takes True, so the declared type does not restrict such a value.
    for (const char * ok : { "[f(s='x', n=2)]", "[f(n=2,s='x')]", "[f(n=True)]" }) {
        EXPECT_TRUE(chat_arena_accepts(py, ok)) << ok;
    }
    // These mark the limits: no space around the equals sign or before the comma, at least one
    // argument, Python's True and not JSON's true, and a single call when parallel calls are off.
    for (const char * bad : { "[f(s = 'x')]", "[f(s='x' , n=2)]", "[f()]", "[f(n=true)]", "[f(s='x'), f(s='y')]" }) {
        EXPECT_FALSE(chat_arena_accepts(py, bad)) << bad;
    }

    const auto cons = common_build_chat_peg_parser([&](common_chat_peg_builder & b) {
        // The empty marker map selects the default tags that the two texts below are written with.
        return b.standard_constructed_tools({}, tools, false, true) + b.end();
    });
    // The value of s contains a newline and is still accepted. The next line shows that the
    // newlines between the tags are optional and that a call may have no arguments, since the tool
    // declares none as required.
    EXPECT_TRUE(chat_arena_accepts(cons, "<tool_call>\n<function=f>\n<param=n>2</param>\n<param=s>a\nb</param>\n</function>\n</tool_call>"));
    EXPECT_TRUE(chat_arena_accepts(cons, "<tool_call><function=f></function></tool_call>"));

    // the mapper assembles the arguments from the argument nodes
    common_chat_parser_params pp;
    pp.parser = common_build_chat_peg_parser(
        [&](common_chat_peg_builder & b) { return b.python_style_tool_calls(tools, false, false) + b.end(); });
    const auto m = common_chat_parse("[f(s='x', n=2)]", false, pp);
    ASSERT_EQ(m.tool_calls.size(), 1u);
    // Compared as text, because the string is assembled piece by piece: the Python quotes become
    // JSON quotes, the arguments keep the order of the call, and no spaces are added.
    EXPECT_EQ(m.tool_calls[0].arguments, R"({"s":"x","n":2})");
}

// Markers are found by the probes' text around them; one that still holds probe text (a probe name, a
// call id, a probe argument value) is no text of the template and must not be preserved.
TEST(autoparser_analysis, preserved_tokens_hold_no_probe_text) {
    struct row {
        std::string marker;
        bool        kept;
        const char * why;
    };
    // The name and the id are built from the probe constants, so these rows follow a change of
    // those values. The argument value is spelled out and has to be kept in step by hand.
    const row rows[] = {
        { "<tool_call>", true, "a marker of the template" },
        { "<fn name=\"" + ::autoparser::probe::FUN_FIRST + "\">", false, "a probe function name" },
        { "[" + ::autoparser::probe::ID_001 + "]", false, "a probe call id" },
        { "=XXXX>", false, "a probe argument value" },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.why);
        ::autoparser::autoparser a;
        a.tools.format.per_call_start = r.marker;
        a.collect_preserved_tokens();
        EXPECT_EQ(a.preserved_tokens == std::vector<std::string>{ r.marker }, r.kept);
        // Together with the line above this leaves two outcomes, the exact marker or nothing. A
        // marker cut down to the part without probe text would fail here.
        EXPECT_EQ(a.preserved_tokens.empty(), !r.kept);
    }
}

// The message rebuilt from the differences a client receives while the output arrives byte by byte.
static common_chat_msg rebuilt_from_diffs(const common_chat_params & p, const std::string & output) {
    common_chat_parser_params pp;
    pp.format            = p.format;
    pp.generation_prompt = p.generation_prompt;
    pp.parser.load(p.parser);
    common_chat_msg last;
    common_chat_msg built;
    // The count includes both ends: "ab" is parsed as "" and "a", both partial, and then as "ab",
    // the only complete parse. The cuts go by bytes, so a prefix can end in the middle of a
    // multi-byte character, as in the row with the accented city name.
    for (size_t n = 0; n <= output.size(); ++n) {
        const bool      partial = n < output.size();
        common_chat_msg cur     = common_chat_parse(output.substr(0, n), partial, pp);
        // The whole prefix is parsed anew each time, and a difference describes only what was
        // added since the previous prefix. If a later parse took back text that was already sent,
        // the sum would no longer equal the whole parse.
        for (const auto & d : common_chat_msg_diff::compute_diffs(last, cur)) {
            built.reasoning_content += d.reasoning_content_delta;
            built.content += d.content_delta;
            // An index of npos marks a difference that carries only reasoning or content.
            if (d.tool_call_index != std::string::npos) {
                if (d.tool_call_index >= built.tool_calls.size()) {
                    // A new call shows up first as an index one past the known ones, so the list
                    // grows before the entry is used.
                    built.tool_calls.resize(d.tool_call_index + 1);
                }
                auto & tc = built.tool_calls[d.tool_call_index];
                // Name and id are appended like the arguments, not assigned. One that is sent
                // twice would appear doubled and fail the comparison with the whole parse.
                tc.name += d.tool_call_delta.name;
                tc.arguments += d.tool_call_delta.arguments;
                tc.id += d.tool_call_delta.id;
            }
        }
        last = std::move(cur);
    }
    return built;
}

TEST(autoparser_families, each_family_call_syntax_parses_whole_and_streamed) {
    // The literals are split because a hexadecimal escape takes in all hexadecimal digits after
    // it: the c of "calls", the b of "begin" and the e of "end" would be read as part of the
    // preceding byte. "tool" and "sep" begin with other letters and need no split.
    const std::string ds_calls_begin = "<\xEF\xBD\x9Ctool\xE2\x96\x81" "calls\xE2\x96\x81" "begin\xEF\xBD\x9C>";
    const std::string ds_calls_end   = "<\xEF\xBD\x9Ctool\xE2\x96\x81" "calls\xE2\x96\x81" "end\xEF\xBD\x9C>";
    const std::string ds_call_begin  = "<\xEF\xBD\x9Ctool\xE2\x96\x81" "call\xE2\x96\x81" "begin\xEF\xBD\x9C>";
    const std::string ds_call_end    = "<\xEF\xBD\x9Ctool\xE2\x96\x81" "call\xE2\x96\x81" "end\xEF\xBD\x9C>";
    const std::string ds_sep         = "<\xEF\xBD\x9Ctool\xE2\x96\x81sep\xEF\xBD\x9C>";
    // The word "function", the separator and the name come first, and the arguments follow in a
    // fenced JSON block. The closing marker comes directly after the fence, without a newline.
    const auto        ds_call        = [&](const std::string & name, const std::string & args) {
        return ds_call_begin + "function" + ds_sep + name + "\n```json\n" + args + "\n```" + ds_call_end;
    };
    struct row {
        const char *                                     why;
        const char *                                     tmpl;
        std::string                                      output;
        std::string                                      content;
        std::vector<std::pair<std::string, std::string>> calls; // name, arguments as JSON text
    };
    // In the row with text before the calls, the newline ahead of the opener stays in the content.
    // The expected accented name is a raw string, so its escape is left for the JSON parser to
    // decode, while the output holds the letter itself.
    const std::vector<row> rows = {
        { "qwen: one call in tool_call tags", k_family_qwen,
          "<tool_call>\n{\"name\": \"get_weather\", \"arguments\": {\"city\": \"Paris\"}}\n</tool_call>", "",
          { { "get_weather", R"({"city":"Paris"})" } } },
        { "qwen: text first, then two calls", k_family_qwen,
          "Let me check.\n<tool_call>\n{\"name\": \"get_weather\", \"arguments\": {\"city\": \"Paris\"}}\n</tool_call>"
          "<tool_call>\n{\"name\": \"get_weather\", \"arguments\": {\"city\": \"K\u00f6ln\"}}\n</tool_call>",
          "Let me check.\n", { { "get_weather", R"({"city":"Paris"})" }, { "get_weather", R"({"city":"K\u00f6ln"})" } } },
        { "qwen: plain text stays content", k_family_qwen, "No call needed.", "No call needed.", {} },
        { "llama 3.1: JSON call after the python tag", k_family_python_tag,
          "<|python_tag|>{\"name\": \"get_weather\", \"parameters\": {\"city\": \"Paris\"}}", "",
          { { "get_weather", R"({"city":"Paris"})" } } },
        { "llama 3.2: a bare JSON object is a call", k_family_bare_json,
          "{\"name\": \"get_weather\", \"parameters\": {\"city\": \"Paris\"}}", "",
          { { "get_weather", R"({"city":"Paris"})" } } },
        { "deepseek v3: one call between the markers", k_family_deepseek_v3,
          ds_calls_begin + ds_call("get_weather", R"({"city": "Paris"})") + ds_calls_end, "",
          { { "get_weather", R"({"city":"Paris"})" } } },
        { "deepseek v3: text, then two calls a line apart", k_family_deepseek_v3,
          "Checking." + ds_calls_begin + ds_call("get_weather", R"({"city": "Paris"})") + "\n" +
              ds_call("get_weather", R"({"city": "Oslo"})") + ds_calls_end,
          "Checking.", { { "get_weather", R"({"city":"Paris"})" }, { "get_weather", R"({"city":"Oslo"})" } } },
        { "mistral: calls as one array after the marker", k_family_mistral,
          "[TOOL_CALLS][{\"name\": \"get_weather\", \"arguments\": {\"city\": \"Paris\"}}, "
          "{\"name\": \"get_weather\", \"arguments\": {\"city\": \"Rome\"}}]",
          "", { { "get_weather", R"({"city":"Paris"})" }, { "get_weather", R"({"city":"Rome"})" } } },
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.why);
        const auto t  = make(r.tmpl);
        auto       gp = request(t, weather_tools());
        // Some rows contain two calls, and without this the parser would take only one. The rows
        // with one call or none must parse under the same setting.
        gp.parallel_tool_calls = true;
        const auto p = peg_generator::generate_parser(t, gp);
        ASSERT_NE(p.parser, "") << "no parser learned";
        const common_chat_msg m = parse_with(p, r.output);
        EXPECT_EQ(m.content, r.content);
        // Fatal on purpose: the loop below indexes both lists with the same counter.
        ASSERT_EQ(m.tool_calls.size(), r.calls.size());
        for (size_t i = 0; i < r.calls.size(); ++i) {
            EXPECT_EQ(m.tool_calls[i].name, r.calls[i].first);
            EXPECT_EQ(json::parse(m.tool_calls[i].arguments), json::parse(r.calls[i].second));
        }
        const common_chat_msg built = rebuilt_from_diffs(p, r.output);
        EXPECT_EQ(built.content, m.content) << "the streamed content deltas add up to the whole parse";
        ASSERT_EQ(built.tool_calls.size(), m.tool_calls.size());
        for (size_t i = 0; i < m.tool_calls.size(); ++i) {
            EXPECT_EQ(built.tool_calls[i].name, m.tool_calls[i].name);
            // Here the argument text is compared exactly, not as parsed JSON as above. The pieces
            // a client joins must give the same bytes as the whole parse, spacing included.
            EXPECT_EQ(built.tool_calls[i].arguments, m.tool_calls[i].arguments);
            EXPECT_EQ(built.tool_calls[i].id, m.tool_calls[i].id);
        }
    }
}

TEST(autoparser_families, calls_written_only_without_content_are_learned_and_can_be_required) {
    // This template writes calls only for messages without content, so the probes have to be
    // rendered with the content set to none before any call becomes visible.
    const auto a = analyse(k_family_deepseek_v3);
    EXPECT_TRUE(a.caps.supports_tool_calls);
    EXPECT_TRUE(a.caps.supports_parallel_tool_calls) << "two calls render once the content is none";
    EXPECT_EQ(a.tools.format.mode, tool_format::TAG_WITH_JSON) << "arguments reach the template as JSON text";

    const auto        t    = make(k_family_deepseek_v3);
    const std::string call = "<\xEF\xBD\x9Ctool\xE2\x96\x81" "calls\xE2\x96\x81" "begin\xEF\xBD\x9C>"
                             "<\xEF\xBD\x9Ctool\xE2\x96\x81" "call\xE2\x96\x81" "begin\xEF\xBD\x9C>function"
                             "<\xEF\xBD\x9Ctool\xE2\x96\x81sep\xEF\xBD\x9C>get_weather\n```json\n{\"city\": \"Paris\"}\n```"
                             "<\xEF\xBD\x9Ctool\xE2\x96\x81" "call\xE2\x96\x81" "end\xEF\xBD\x9C>"
                             "<\xEF\xBD\x9Ctool\xE2\x96\x81" "calls\xE2\x96\x81" "end\xEF\xBD\x9C>";
    // The same call text must pass under both choices; what differs is whether the grammar waits
    // for its trigger or applies from the generation prompt on.
    for (const auto choice : { COMMON_CHAT_TOOL_CHOICE_AUTO, COMMON_CHAT_TOOL_CHOICE_REQUIRED }) {
        SCOPED_TRACE(choice == COMMON_CHAT_TOOL_CHOICE_AUTO ? "auto" : "required");
        const auto p = peg_generator::generate_parser(t, request(t, weather_tools(), choice));
        // Fatal, because the acceptance checks below would say nothing about a grammar that can't
        // be read.
        ASSERT_TRUE(zbnf_parses(p.grammar)) << p.grammar;
        EXPECT_EQ(p.grammar_lazy, choice == COMMON_CHAT_TOOL_CHOICE_AUTO);
        if (choice == COMMON_CHAT_TOOL_CHOICE_REQUIRED) {
            EXPECT_TRUE(zbnf_accepts(p.grammar, p.generation_prompt + call)) << p.grammar;
            EXPECT_FALSE(zbnf_accepts(p.grammar, p.generation_prompt + "Just text")) << "required means a call";
        } else {
            EXPECT_TRUE(zbnf_accepts(p.grammar, call)) << "a lazy grammar starts at its trigger";
        }
        const auto m = parse_with(p, call);
        ASSERT_EQ(m.tool_calls.size(), 1u);
        EXPECT_EQ(m.tool_calls[0].name, "get_weather");
        EXPECT_EQ(json::parse(m.tool_calls[0].arguments), json::parse(R"({"city":"Paris"})"));
    }
}
