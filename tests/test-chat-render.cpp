// Chat templates, rendering a conversation on both roads, parsing model output, the chat PEG builder and
// the tree-to-message mapper.

#include "chat-peg-parser.h"
#include "chat-test-util.h"
#include "chat.h"
#include "common-fixture.h"
#include "peg-fixture.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

using json = nlohmann::ordered_json;

namespace {

// No model is given, so the source and the two marker texts "<s>" and "</s>" are all the templates
// know. The caller must hold the returned pointer for as long as it uses what get() gives.
common_chat_templates_ptr templates(const std::string & src) {
    return common_chat_templates_init(nullptr, src, "<s>", "</s>");
}

// Renders without tools, schema or grammar, so a test sees what happens to the messages alone. The
// templates are released on return; the result is used after that and so must not point into them.
common_chat_params render(const std::string & src, const std::vector<common_chat_msg> & msgs, bool gen_prompt = true) {
    auto                         t = templates(src);
    common_chat_templates_inputs in;
    in.messages              = msgs;
    in.add_generation_prompt = gen_prompt;
    in.force_pure_content    = true;
    return common_chat_templates_apply(t.get(), in);
}

// The line feeds are real ones, already inside the Jinja string literals when the template is
// read. The dashes in the tags strip white space around them, so the quoted pieces are all that
// gets written.
const char * k_chatml_src =
    "{%- for message in messages -%}{{- '<|im_start|>' + message.role + '\n' + message.content + '<|im_end|>\n' -}}"
    "{%- endfor -%}{%- if add_generation_prompt -%}{{- '<|im_start|>assistant\n' -}}{%- endif -%}";

// Writes only what it reads; never reads a system message, so it has no system role.
const char * k_no_system_src =
    "{%- for m in messages -%}{%- if m.role != 'system' -%}[{{ m.role }}:{{ m.content }}]{%- endif -%}{%- endfor -%}"
    "{%- if add_generation_prompt -%}[assistant:{%- endif -%}";

// This template never looks at add_generation_prompt, so its output is the same with and without
// it. The generation prompt test relies on that.
const char * k_roles_src = "{%- for m in messages -%}[{{ m.role }}:{{ m.content }}]{%- endfor -%}";

// Takes typed content only: a plain string makes it raise.
const char * k_typed_only_src =
    "{%- for m in messages -%}{%- set first = m.content[0] -%}"
    "{%- if m.content is string -%}{{ raise_exception('typed content only') }}{%- endif -%}"
    "<{{ m.role }}>{{ m.content | tojson }}{%- endfor -%}";

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// templates

TEST(chat_templates, a_model_without_a_template_falls_back_to_chatml) {
    // The model brings no template and the source is empty, so a default is used and the set does
    // not count as explicit. Asking for the "tool_use" variant gives an empty text and no error.
    auto t = common_chat_templates_init(common_shared_model().model, "");
    EXPECT_FALSE(common_chat_templates_was_explicit(t.get()));
    EXPECT_EQ(common_chat_templates_source(t.get(), "tool_use"), "");

    common_chat_templates_inputs in;
    in.messages = { chat_text_msg("user", "hi") };
    const auto p = common_chat_templates_apply(t.get(), in);
    // Neither the engine nor the generation prompt is set in the inputs. The open assistant turn
    // at the end shows that the generation prompt is on by default, so tests that don't want it
    // switch it off.
    EXPECT_EQ(p.prompt, "<|im_start|>user\nhi<|im_end|>\n<|im_start|>assistant\n");

    // A short name is accepted in place of a source. It ends in the same source text as the
    // fallback, but counts as explicit because the caller asked for it.
    auto named = templates("chatml");
    EXPECT_TRUE(common_chat_templates_was_explicit(named.get()));
    EXPECT_EQ(common_chat_templates_source(named.get()), common_chat_templates_source(t.get()));
}

TEST(chat_templates, init_source_fixes_and_failures) {
    // the ambiguous channel test is replaced; the rest of the source stays
    const std::string channel = "{%- if \"<|channel|>analysis<|message|>\" in message.content or "
                                "\"<|channel|>final<|message|>\" in message.content %}x{% endif %}";
    // Both halves of the condition, with the "or" between them, become one false. The tag around
    // it and the body stay, so the template still compiles and its branch is simply not taken.
    auto t = templates(channel);
    EXPECT_EQ(common_chat_templates_source(t.get()), "{%- if false %}x{% endif %}");

    // The channel marker alone is no reason to change the source; only the particular test above
    // is replaced.
    const std::string only_marker = "{# <|channel|> #}ok";
    EXPECT_EQ(common_chat_templates_source(templates(only_marker).get()), only_marker);

    EXPECT_THROW(templates("{% if %}"), std::exception);
    // Both list markers have to be present for a match; the opening one alone is not enough.
    EXPECT_TRUE(common_chat_is_lfm2_template("<|tool_list_start|><|tool_list_end|>"));
    EXPECT_FALSE(common_chat_is_lfm2_template("<|tool_list_start|>"));
    // Null templates are accepted here and give the default transcription prompt.
    EXPECT_EQ(common_chat_get_asr_prompt(nullptr).user, "Transcribe audio to text");
}

TEST(chat_templates, verify_reports_instead_of_throwing) {
    // The second argument picks the road: true takes the text as a Jinja template, false asks the
    // built-in formatter. The raising template is well formed and fails only when run, so
    // verifying must also render it and not just compile it.
    EXPECT_TRUE(common_chat_verify_template(k_chatml_src, true));
    EXPECT_TRUE(common_chat_verify_template("chatml", false));
    EXPECT_FALSE(common_chat_verify_template("{{ raise_exception('no') }}", true));
    EXPECT_FALSE(common_chat_verify_template("{% if %}", true));
    EXPECT_FALSE(common_chat_verify_template("not a known template", false));
}

// The output-format analysis runs once at init; each request then renders under a budget of its own.
// A template that spends the start-up budget is used without what the probes find: plain chat still
// renders, a required call is refused. Request faults carry the template's own words or the limit.
TEST(chat_templates, the_start_up_analysis_and_request_refusals) {
    // Writes each call as a JSON object between tool_call tags. Content is written only when there
    // is some, so a message that holds nothing but calls works as well.
    const std::string tool_src = std::string("{%- for m in messages %}<|im_start|>{{ m.role }}\n{% if m.content %}{{ m.content }}{% endif %}") +
                                 "{% if m.tool_calls %}{% for tc in m.tool_calls %}<tool_call>\n{\"name\": \"{{ tc.function.name }}\", "
                                 "\"arguments\": {{ tc.function.arguments | tojson }}}\n</tool_call>{% endfor %}{% endif %}<|im_end|>\n"
                                 "{% endfor %}{% if add_generation_prompt %}<|im_start|>assistant\n{% endif %}";
    // a few hundred thousand operations per rendering: one request's renderings fit, the probing does not
    const std::string slow_src = "{%- for i in range(200000) %}{% endfor %}" + std::string(k_chatml_src);
    // Raises only when the first two messages share a role. One message, or two of different
    // roles, renders as ChatML, so the template passes the start-up and fails on the request
    // below.
    const std::string alternate_src = "{%- if messages|length > 1 and messages[0].role == messages[1].role %}"
                                      "{{ raise_exception('Conversation roles must alternate') }}{% endif %}" +
                                      std::string(k_chatml_src);
    // The rows hold pointers to std::string, so the character array gets a string object of its
    // own to point at.
    const std::string chatml_src = k_chatml_src;
    common_chat_tool tool;
    tool.name       = "get_time";
    tool.parameters = R"({"type":"object","properties":{}})";

    struct row {
        // A pointer and not a copy, because its address is also the key under which a started set
        // is kept: rows naming the same source share one start-up.
        const std::string *            src;
        std::vector<common_chat_msg>   msgs;
        std::vector<common_chat_tool>  tools;
        common_chat_tool_choice        choice;
        bool                           analysed; // an analysis was kept at init
        const char *                   error;    // start of the request's error; null: it renders
        const char *                   why;
    };
    // One tool above the limit. The wanted text names 513, so 512 is the highest count that
    // passes.
    const std::vector<common_chat_tool> many(COMMON_CHAT_MAX_TOOLS + 1, tool);
    common_chat_tool big = tool;
    // The description alone fills the whole byte limit, so the name and the schema carry the sum
    // over it. One tool is enough, which keeps the count check out of this row.
    big.description      = std::string(COMMON_CHAT_MAX_TOOLS_BYTES, 'd');
    const row rows[] = {
        { &tool_src, { chat_text_msg("user", "hi") }, { tool }, COMMON_CHAT_TOOL_CHOICE_REQUIRED, true, nullptr,
          "a tool template: the analysis is kept and a required call renders" },
        { &slow_src, { chat_text_msg("user", "hi") }, {}, COMMON_CHAT_TOOL_CHOICE_AUTO, false, nullptr,
          "the probing spent its budget: plain chat still renders" },
        { &slow_src, { chat_text_msg("user", "hi") }, { tool }, COMMON_CHAT_TOOL_CHOICE_REQUIRED, false,
          "tool_choice requires a tool call, but this model's chat template cannot write tool calls",
          "no output format known: a required call is refused" },
        { &chatml_src, { chat_text_msg("user", "hi") }, { tool }, COMMON_CHAT_TOOL_CHOICE_REQUIRED, true,
          "tool_choice requires a tool call", "a template that writes no calls refuses a required one" },
        { &alternate_src, { chat_text_msg("user", "a"), chat_text_msg("user", "b") }, {}, COMMON_CHAT_TOOL_CHOICE_AUTO,
          true, "Jinja Exception: Conversation roles must alternate", "the template's own message" },
        { &tool_src, { chat_text_msg("user", "hi") }, many, COMMON_CHAT_TOOL_CHOICE_AUTO, true, "too many tools: 513",
          "tools are counted before any parser is built" },
        { &tool_src, { chat_text_msg("user", "hi") }, { big }, COMMON_CHAT_TOOL_CHOICE_AUTO, true,
          "the tools' names, descriptions and schemas are too large", "and their size" },
    };
    // one start-up per source: rendering reads the templates without changing them, and the slow
    // source's probing is the dearest step of the test (several minutes under the sanitizers)
    std::map<const std::string *, common_chat_templates_ptr> started;
    for (const row & r : rows) {
        SCOPED_TRACE(r.why);
        // The lookup adds a null pointer for a source not seen before, and the reference lets the
        // start-up fill that entry in place. Later rows with the same source find it set and skip
        // the cost.
        common_chat_templates_ptr & t = started[r.src];
        if (!t) {
            t = templates(*r.src);
        }
        // The flag says that the analysis was tried, the pointer whether it gave a result. The
        // slow template ends with the flag set and a null pointer, which is how a spent budget
        // differs from an analysis that has not run.
        EXPECT_TRUE(t->template_default->analysed);
        EXPECT_EQ(t->template_default->analysis != nullptr, r.analysed);
        common_chat_templates_inputs in;
        in.use_jinja             = true;
        in.messages              = r.msgs;
        in.tools                 = r.tools;
        in.tool_choice           = r.choice;
        in.add_generation_prompt = true;
        const std::string err    = chat_error_of([&] { common_chat_templates_apply(t.get(), in); });
        if (r.error) {
            // rfind with position 0 can match only at the very start, so this is a test for a
            // prefix. What follows the wanted text in the message is left open.
            EXPECT_EQ(err.rfind(r.error, 0), 0u) << err;
        } else {
            EXPECT_EQ(err, "(no error)");
        }
    }
}

// A message the client sent without content reaches the template as none, as the client wrote it: a
// template in the DeepSeek V3 manner writes tool calls only then, and its probe must see them.
TEST(chat_templates, content_left_out_stays_none_in_the_template) {
    const std::string deepseek =
        "{%- for m in messages %}{%- if m.role == 'user' %}<｜User｜>{{ m.content }}"
        "{%- elif m.role == 'assistant' and m.content is none %}<｜Assistant｜>"
        "{%- for tc in m.tool_calls %}<tc>{{ tc.function.name }}\n```json\n{{ tc.function.arguments }}\n```</tc>{%- endfor %}"
        "<eos>{%- elif m.role == 'assistant' %}<｜Assistant｜>{{ m.content }}<eos>"
        "{%- elif m.role == 'tool' %}<out>{{ m.content }}</out>{%- endif %}{%- endfor %}"
        "{%- if add_generation_prompt %}<｜Assistant｜>{% endif %}";
    // Writes one word per message for the kind of value the template sees, so none and an empty
    // text can be told apart, which printing the content itself would not show.
    const std::string kinds = "{%- for m in messages %}[{{ 'none' if m.content is none else ('text' if m.content is string else 'other') }}]"
                              "{%- endfor %}";
    struct row {
        const std::string * src;
        const char *        messages;
        const char *        prompt;
        const char *        why;
    };
    // The calls are written only in the branch where content is none. If null content arrived as
    // an empty text, the plain assistant branch would run instead and the call would vanish from
    // the prompt without an error.
    const row rows[] = {
        { &deepseek,
          R"([{"role":"user","content":"t?"},{"role":"assistant","content":null,"tool_calls":[{"type":"function","id":"c1","function":{"name":"get_time","arguments":"{\"tz\":\"UTC\"}"}}]},{"role":"tool","tool_call_id":"c1","content":"12:00"}])",
          "<｜User｜>t?<｜Assistant｜><tc>get_time\n```json\n{\"tz\":\"UTC\"}\n```</tc><eos><out>12:00</out>",
          "null content: the calls are written" },
        { &deepseek,
          R"([{"role":"user","content":"t?"},{"role":"assistant","tool_calls":[{"type":"function","id":"c1","function":{"name":"f","arguments":"{}"}}]}])",
          "<｜User｜>t?<｜Assistant｜><tc>f\n```json\n{}\n```</tc><eos>",
          "content left out: none as well" },
        { &kinds, R"([{"role":"user","content":""},{"role":"assistant","content":null,"tool_calls":[]},{"role":"user","content":"x"}])",
          "[text][none][text]", "an empty text stays a text" },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.why);
        auto t = templates(*r.src);
        common_chat_templates_inputs in;
        in.use_jinja             = true;
        // The messages come from JSON because it can leave content out or set it to null, while
        // the helper used elsewhere takes a content text. The parser has to carry that difference
        // on to the template.
        in.messages              = common_chat_msgs_parse_oaicompat(json::parse(r.messages));
        in.add_generation_prompt = false;
        EXPECT_EQ(common_chat_templates_apply(t.get(), in).prompt, r.prompt);
    }
    // The capability is found by rendering a sample with tool calls. It holds for this template
    // only if the sample leaves the content none, as any text would lead to the branch that writes
    // no calls.
    EXPECT_TRUE(templates(deepseek)->template_default->caps.supports_tool_calls);
}

// A conversation that ends in an assistant message is continued from the template's own rendering with
// the generation prompt, also where the rendering without it ends otherwise (Phi 3 writes its end of text).
TEST(chat_templates, prefill_follows_the_rendering_with_the_generation_prompt) {
    // With the generation prompt this template ends in an assistant header, without it in the
    // end-of-text marker. The two renderings of the user turn thus part after "<|end|>\n", and
    // only the first can be continued with "Hi".
    const std::string phi3 =
        "{% for message in messages %}{% if message['role'] == 'system' %}{{'<|system|>\n' + message['content'] + '<|end|>\n'}}"
        "{% elif message['role'] == 'user' %}{{'<|user|>\n' + message['content'] + '<|end|>\n'}}"
        "{% elif message['role'] == 'assistant' %}{{'<|assistant|>\n' + message['content'] + '<|end|>\n'}}{% endif %}{% endfor %}"
        "{% if add_generation_prompt %}{{ '<|assistant|>\n' }}{% else %}{{ eos_token }}{% endif %}";
    const std::string chatml = k_chatml_src;
    struct row {
        const std::string * src;
        const char *        prompt;
        const char *        generation_prompt;
        const char *        why;
    };
    // The last message is left open: its text follows the assistant header and no end marker comes
    // after it. The generation prompt includes the prefilled "Hi" as well as the header.
    const row rows[] = {
        { &phi3, "<|user|>\nHello<|end|>\n<|assistant|>\nHi", "<|assistant|>\nHi", "an end of text without the generation prompt" },
        { &chatml, "<|im_start|>user\nHello<|im_end|>\n<|im_start|>assistant\nHi", "<|im_start|>assistant\nHi",
          "the plain case stays as it was" },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.why);
        auto t = common_chat_templates_init(nullptr, *r.src, "<s>", "<|endoftext|>");
        common_chat_templates_inputs in;
        in.use_jinja              = true;
        in.messages               = { chat_text_msg("user", "Hello"), chat_text_msg("assistant", "Hi") };
        // The flag is off although the expected prompt has the assistant header in it. Continuing
        // the final message is what brings the header in, not this flag.
        in.add_generation_prompt  = false;
        in.continue_final_message = COMMON_CHAT_CONTINUATION_FINAL_MESSAGE;
        const common_chat_params p = common_chat_templates_apply(t.get(), in);
        EXPECT_EQ(p.prompt, r.prompt);
        EXPECT_EQ(p.generation_prompt, r.generation_prompt);
    }
}

// Typed parts reach a template that iterates them as a list, also when it tests for a string first
// (Gemma 3): joined into one text they would gain separators the template does not write.
TEST(chat_templates, typed_parts_reach_a_template_that_iterates_them) {
    // The test for a string comes before the loop over the parts, so looking at how the template
    // treats a string is not enough to learn that it takes lists too.
    const std::string gemma3 =
        "{{ bos_token }}{%- for message in messages -%}<start_of_turn>{{ 'model' if message['role'] == 'assistant' else message['role'] }}\n"
        "{% if message['content'] is string -%}{{ message['content'] | trim }}"
        "{%- else -%}{%- for item in message['content'] -%}{%- if item['type'] == 'image' -%}<start_of_image>"
        "{%- elif item['type'] == 'text' -%}{{ item['text'] | trim }}{%- endif -%}{%- endfor -%}{%- endif -%}"
        "<end_of_turn>\n{% endfor -%}{%- if add_generation_prompt -%}<start_of_turn>model\n{% endif -%}";
    struct row {
        const char * messages;
        const char * prompt;
        const char * why;
    };
    // In the first row each part is trimmed and written straight after the other, giving
    // "Describethis." with no blank. Had the parts been joined with a line feed beforehand, as a
    // plain text, the prompt would have one between the words.
    const row rows[] = {
        { R"([{"role":"user","content":[{"type":"text","text":"Describe"},{"type":"text","text":"this."}]}])",
          "<s><start_of_turn>user\nDescribethis.<end_of_turn>\n<start_of_turn>model\n", "parts as the template joins them" },
        { R"([{"role":"user","content":" Describe this. "}])", "<s><start_of_turn>user\nDescribe this.<end_of_turn>\n<start_of_turn>model\n",
          "a string takes the string branch" },
        { R"([{"role":"user","content":"hi"},{"role":"assistant","content":"héllo 世界"}])",
          "<s><start_of_turn>user\nhi<end_of_turn>\n<start_of_turn>model\nh\u00e9llo \u4e16\u754c<end_of_turn>\n<start_of_turn>model\n",
          "unicode is written as it came" },
    };
    auto t = templates(gemma3);
    // This capability decides whether the parts are passed on as a list, so it is checked before
    // the prompts that depend on it.
    EXPECT_TRUE(t->template_default->caps.supports_typed_content);
    for (const row & r : rows) {
        SCOPED_TRACE(r.why);
        common_chat_templates_inputs in;
        in.use_jinja             = true;
        in.messages              = common_chat_msgs_parse_oaicompat(json::parse(r.messages));
        in.add_generation_prompt = true;
        EXPECT_EQ(common_chat_templates_apply(t.get(), in).prompt, r.prompt);
    }
}

// The analysis kept at init gives what a fresh one per request gave, byte for byte.
TEST(chat_templates, the_kept_analysis_renders_as_a_fresh_one) {
    const std::string src = std::string("{%- for m in messages %}<|im_start|>{{ m.role }}\n{% if m.content %}{{ m.content }}{% endif %}") +
                            "{% if m.tool_calls %}{% for tc in m.tool_calls %}<tool_call>\n{\"name\": \"{{ tc.function.name }}\", "
                            "\"arguments\": {{ tc.function.arguments | tojson }}}\n</tool_call>{% endfor %}{% endif %}<|im_end|>\n"
                            "{% endfor %}{% if add_generation_prompt %}<|im_start|>assistant\n{% endif %}";
    common_chat_tool tool;
    tool.name       = "get_time";
    tool.parameters = R"({"type":"object","properties":{"tz":{"type":"string"}}})";
    auto kept  = templates(src);
    auto fresh = templates(src);
    // Both fields are cleared together. With the flag left set and the pointer null, the state
    // would be that of a template whose probing spent its budget, and the required call below
    // would be refused instead of analysed anew.
    fresh->template_default->analysed = false;
    fresh->template_default->analysis.reset();
    // The choice comes with the request and not from the template, so one kept analysis has to
    // serve both values. The same two sets are used in each round, which also shows that rendering
    // leaves the kept analysis usable.
    for (const common_chat_tool_choice choice : { COMMON_CHAT_TOOL_CHOICE_AUTO, COMMON_CHAT_TOOL_CHOICE_REQUIRED }) {
        common_chat_templates_inputs in;
        in.use_jinja   = true;
        in.messages    = { chat_text_msg("user", "time?") };
        in.tools       = { tool };
        in.tool_choice = choice;
        const common_chat_params a = common_chat_templates_apply(kept.get(), in);
        const common_chat_params b = common_chat_templates_apply(fresh.get(), in);
        EXPECT_EQ(a.prompt, b.prompt);
        EXPECT_EQ(a.grammar, b.grammar);
        // The parser is held as its saved text, so equal strings mean that both roads built the
        // same parser.
        EXPECT_EQ(a.parser, b.parser);
        EXPECT_EQ(a.preserved_tokens, b.preserved_tokens);
        EXPECT_EQ(a.grammar_lazy, b.grammar_lazy);
    }
}

// ---------------------------------------------------------------------------------------------------------------
// the template-engine road

TEST(chat_render, messages_are_adapted_to_the_template) {
    struct adapt_case {
        const char *                 src;
        std::vector<common_chat_msg> msgs;
        const char *                 want;
        const char *                 why;
    };
    // In the first row the system text goes in front of the user text with a line feed between
    // them. In the second no message follows that could take it, so nothing is written. The
    // channel marker in the fourth row sits in a Jinja comment and never reaches the output, so it
    // is the source text that decides whether the developer role is kept.
    const adapt_case cases[] = {
        { k_no_system_src, { chat_text_msg("system", "S"), chat_text_msg("user", "U") }, "[user:S\nU]", "system merged into the next message" },
        { k_no_system_src, { chat_text_msg("system", "S") }, "", "a lone system message is dropped" },
        { k_roles_src, { chat_text_msg("developer", "d") }, "[system:d]", "developer becomes system" },
        { "{# <|channel|> #}{%- for m in messages -%}[{{ m.role }}:{{ m.content }}]{%- endfor -%}",
          { chat_text_msg("developer", "d") }, "[developer:d]", "a channel template keeps developer" },
        { k_typed_only_src, { chat_text_msg("user", "hi") }, "<user>[{\"type\": \"text\", \"text\": \"hi\"}]",
          "string content becomes one text part" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(render(c.src, c.msgs, false).prompt, c.want);
    }
}

TEST(chat_render, generation_prompt_is_the_branch_the_template_adds) {
    const auto p = render(k_chatml_src, { chat_text_msg("user", "hi") });
    // The generation prompt is what the rendering gains when the flag is on: here the assistant
    // header, and for a template that ignores the flag an empty text.
    EXPECT_EQ(p.generation_prompt, "<|im_start|>assistant\n");
    EXPECT_EQ(p.format, COMMON_CHAT_FORMAT_PEG_NATIVE);
    // Without tools or a schema there is nothing to constrain, so no grammar is made, though the
    // result still comes with a parser.
    EXPECT_TRUE(p.grammar.empty());

    EXPECT_EQ(render(k_roles_src, { chat_text_msg("user", "hi") }).generation_prompt, "") << "nothing extra written";
}

TEST(chat_render, continuation_of_the_final_message) {
    auto                         t = templates(k_chatml_src);
    common_chat_templates_inputs in;
    common_chat_msg              asst = chat_text_msg("assistant", "");
    // The reasoning stays the same in both rounds and only the content changes, so the content
    // alone decides which part is continued.
    asst.reasoning_content            = "R";
    in.messages                       = { chat_text_msg("user", "u"), asst };
    in.continue_final_message         = COMMON_CHAT_CONTINUATION_FINAL_MESSAGE;

    struct cont_case {
        std::string              content;
        common_chat_continuation want;
    };
    // Asking for the final message is resolved to one part of it. With an empty content the
    // reasoning is still open and is continued; once there is content, as with "C", the reasoning
    // is finished and the content goes on.
    for (const auto & c : { cont_case{ "", COMMON_CHAT_CONTINUATION_REASONING_CONTENT },
                            cont_case{ "C", COMMON_CHAT_CONTINUATION_CONTENT } }) {
        SCOPED_TRACE(c.content);
        in.messages[1].content           = c.content;
        const common_chat_template * tpl = nullptr;
        const auto params = common_chat_templates_generation_params(t.get(), in, &tpl);
        EXPECT_EQ(params.continue_final_message, c.want);
        // The inputs leave this flag at its default, which is on. Continuing a message switches it
        // off, since no new assistant turn is to be opened.
        EXPECT_FALSE(params.add_generation_prompt);
        EXPECT_EQ(params.continued_message, in.messages[1]);
        EXPECT_EQ(params.messages.size(), 1u) << "the continued message is taken out";
    }
}

TEST(chat_render, template_variables_and_request_checks) {
    auto                         t = templates("{{ enable_thinking }}|{{ extra }}|{{ tools | length }}");
    common_chat_templates_inputs in;
    in.messages                     = { chat_text_msg("user", "u") };
    in.force_pure_content           = true;
    // The values are JSON texts, so a string needs quotes of its own inside the C++ literal.
    // "false" is read as a boolean and printed by the template as False, while x is printed
    // without its quotes.
    in.chat_template_kwargs["extra"] = "\"x\"";
    in.chat_template_kwargs["enable_thinking"] = "false";
    EXPECT_EQ(common_chat_templates_apply(t.get(), in).prompt, "False|x|0") << "kwargs come after the fixed variables";

    in.tools   = { { "f", "", "{}" } };
    // Tools bring their own grammar, so one from the request cannot stand beside them. With the
    // choice set to none further down, the tools ask for no grammar and the same request passes.
    in.grammar = "root ::= \"x\"";
    EXPECT_EQ(chat_error_of([&] { common_chat_templates_apply(t.get(), in); }), "Cannot specify grammar with tools");
    in.tool_choice = COMMON_CHAT_TOOL_CHOICE_NONE;
    EXPECT_NO_THROW(common_chat_templates_apply(t.get(), in));

    // A bad value is found when the template is applied and not when it is stored, and the error
    // of the JSON library is passed on as it is.
    in.chat_template_kwargs["extra"] = "not json";
    EXPECT_THROW(common_chat_templates_apply(t.get(), in), json::parse_error);
}

// A template that reads arguments as an object gets them parsed from the message's string: a string
// nested past the limit is refused before it becomes a value.
TEST(chat_render, object_arguments_nested_too_deep_are_refused) {
    // Reading arguments.arg needs an object, while a message holds its arguments as text. The text
    // is therefore parsed before rendering, and the first expectation shows it with "f=v".
    const std::string src =
        "{%- for t in tools -%}{{ t.function.name }};{%- endfor -%}"
        "{%- for m in messages -%}[{{ m.role }}:{{ m.content }}"
        "{%- if m.tool_calls -%}{%- for tc in m.tool_calls -%}{{ tc.function.name }}={{ tc.function.arguments.arg }}"
        "{%- endfor -%}{%- endif -%}]{%- endfor -%}";
    common_chat_msg call = chat_text_msg("assistant", "");
    call.tool_calls      = { { "f", "{\"arg\": \"v\"}", "c1" } };
    EXPECT_EQ(render(src, { chat_text_msg("user", "u"), call }, false).prompt, "[user:u][assistant:f=v]");

    // The 600 arrays and the object around them nest 601 levels deep, above the limit of 512. The
    // brackets are balanced, so depth is the only reason for the refusal.
    call.tool_calls[0].arguments = "{\"arg\": " + std::string(600, '[') + std::string(600, ']') + "}";
    EXPECT_EQ(chat_error_of([&] { render(src, { chat_text_msg("user", "u"), call }, false); }),
              "JSON nests deeper than 512 levels");
}

TEST(chat_render, bos_prefix_is_removed_once_when_the_vocabulary_adds_it) {
    auto t     = templates("{{ bos_token }}{{ bos_token }}x");
    // Without a model there is no vocabulary to set this flag, so the test does. The template
    // writes "<s>" twice and one is taken off, because the vocabulary will put one in front again.
    // The second stays as the template's own text.
    t->add_bos = true;
    common_chat_templates_inputs in;
    in.messages           = { chat_text_msg("user", "u") };
    in.force_pure_content = true;
    EXPECT_EQ(common_chat_templates_apply(t.get(), in).prompt, "<s>x");
}

TEST(chat_render, format_single_and_example) {
    auto t = templates(k_chatml_src);
    // The result is the part that the new message adds to the rendering, not the whole
    // conversation. The past text ends with a line feed here too, but with the fourth argument
    // false none is put in front.
    EXPECT_EQ(common_chat_format_single(t.get(), { chat_text_msg("user", "a") }, chat_text_msg("assistant", "b"), false, true),
              "<|im_start|>assistant\nb<|im_end|>\n");
    EXPECT_EQ(common_chat_format_single(t.get(), { chat_text_msg("user", "a") }, chat_text_msg("user", "c"), true, true),
              "\n<|im_start|>user\nc<|im_end|>\n<|im_start|>assistant\n")
        << "a line feed first when the past text ends with one";
    // The example begins with a system message that no argument supplied. Only this beginning is
    // compared, so the rest of the sample conversation can change freely.
    const std::string ex = common_chat_format_example(t.get(), true, {});
    EXPECT_EQ(ex.rfind("<|im_start|>system\nYou are a helpful assistant<|im_end|>\n", 0), 0u);
}

// ---------------------------------------------------------------------------------------------------------------
// the built-in road

TEST(chat_render, builtin_formatter) {
    common_chat_templates_inputs in;
    in.use_jinja = false;
    in.messages  = { chat_text_msg("user", "hi") };
    // A schema is turned into a grammar on this road too, so the output is constrained although
    // the prompt does not mention the schema.
    in.json_schema = R"({"type":"integer"})";

    // The temporary templates live until the end of the full expression, which covers the call.
    // What is read from the result afterwards must be its own.
    const auto p = common_chat_templates_apply(templates("chatml").get(), in);
    EXPECT_EQ(p.prompt, "<|im_start|>user\nhi<|im_end|>\n<|im_start|>assistant\n");
    EXPECT_EQ(p.format, COMMON_CHAT_FORMAT_CONTENT_ONLY);
    EXPECT_TRUE(zbnf_accepts(p.grammar, "42")) << p.grammar;
    EXPECT_FALSE(zbnf_accepts(p.grammar, "x"));

    // The set is created without complaint, as the source is a valid Jinja template. It is the
    // built-in formatter that doesn't know it, so the error comes only when it is applied.
    EXPECT_EQ(chat_error_of([&] { common_chat_templates_apply(templates("{{ unknown }}").get(), in); }),
              "this custom template is not supported, try using --jinja");

    // a part of another type is skipped; the text and marker parts join with line feeds
    common_chat_msg parts;
    parts.role          = "user";
    parts.content_parts = { { "text", "a" }, { "image", "x" }, { "media_marker", "<m>" } };
    in.messages         = { parts };
    // The schema was needed for the grammar checks above; this case looks at the prompt alone.
    in.json_schema.clear();
    EXPECT_EQ(common_chat_templates_apply(templates("chatml").get(), in).prompt,
              "<|im_start|>user\na\n<m><|im_end|>\n<|im_start|>assistant\n");
}

// ---------------------------------------------------------------------------------------------------------------
// parsing model output

TEST(chat_parse, pure_content_and_the_generation_prompt) {
    // Default parameters hold no saved parser, and then the whole output is read as content. Empty
    // output still gives an assistant message and no error.
    common_chat_parser_params params;
    EXPECT_EQ(common_chat_parse("Hello", false, params).content, "Hello");
    const auto empty = common_chat_parse("", false, params);
    EXPECT_EQ(empty.role, "assistant");
    EXPECT_EQ(empty.content, "");

    // the saved pure-content parser starts with the generation prompt
    const auto p = render(k_chatml_src, { chat_text_msg("user", "hi") });
    // A saved parser must go together with the generation prompt it was built for. That text is
    // put before the output when parsing, so "Hello" is matched after the assistant header, and
    // the header does not show up in the content.
    params.parser.load(p.parser);
    params.generation_prompt = p.generation_prompt;
    EXPECT_EQ(common_chat_parse("Hello", false, params).content, "Hello");
}

TEST(chat_parse, reasoning_opened_by_the_generation_prompt) {
    common_chat_parser_params params;
    params.generation_prompt = "<think>";
    // The opening literal is matched by the generation prompt and not by the output. Reasoning
    // runs up to the closing marker, and until_one_of without any delimiter takes all that remains
    // as content.
    params.parser = common_build_chat_peg_parser([](common_chat_peg_builder & b) {
        return b.literal("<think>") + b.tag("reasoning", b.until("</think>")) + b.literal("</think>") +
               b.tag("content", b.until_one_of({})) + b.end();
    });
    const auto m = common_chat_parse("let me see</think>Answer", false, params);
    EXPECT_EQ(m.reasoning_content, "let me see");
    EXPECT_EQ(m.content, "Answer");

    // The closing marker has not arrived yet. In partial mode the reasoning seen so far is given
    // out instead of being refused.
    const auto partial = common_chat_parse("let me", true, params);
    EXPECT_EQ(partial.reasoning_content, "let me");
}

TEST(chat_parse, rejected_output) {
    common_chat_parser_params params;
    params.format = COMMON_CHAT_FORMAT_PEG_NATIVE;
    // The parser takes exactly "AB", so each text below departs from it at a known place.
    params.parser = common_build_chat_peg_parser(
        [](common_chat_peg_builder & b) { return b.literal("A") + b.tag("content", b.literal("B")) + b.end(); });
    const std::string want = "The model produced output that does not match the expected peg-native format";
    EXPECT_EQ(chat_error_of([&] { common_chat_parse("AC", false, params); }), want) << "final output";
    EXPECT_EQ(chat_error_of([&] { common_chat_parse("X", true, params); }), want) << "partial, nothing consumed";
    // A and B match and only the x is left over. While output still grows this is let through, but
    // the same kind of mismatch in a final text, as in "AC", is an error.
    EXPECT_NO_THROW(common_chat_parse("ABx", true, params)) << "partial after something was consumed";
    // The text ends where B is expected. That is no contradiction, only an unfinished match, so
    // even a final text is accepted, and its content is empty because the tagged part never
    // matched.
    EXPECT_EQ(common_chat_parse("A", false, params).content, "") << "need more input is accepted";
}

// Bytes a byte-level model may write that are no UTF-8 are read as U+FFFD, as the answer shows them,
// not refused; a character cut at the end waits for its rest while the text grows.
TEST(chat_parse, bytes_that_are_no_utf8_read_as_the_replacement_character) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct row {
        const char * output;
        bool         partial;
        std::string  content;
        const char * why;
    };
    // In the first row the literal is split because a hex escape takes every hex digit that
    // follows, and b is one. The number of replacements varies: two bytes that start nothing give
    // two, while the overlong pair and the cut character of two bytes give one each.
    const row rows[] = {
        { "a\x9D" "b", false, "a" + fffd + "b", "stray continuation byte" },
        { "\xFF\xFE", false, fffd + fffd, "bytes that never start a character" },
        { "a\xC3(", false, "a" + fffd + "(", "lead byte without its continuation" },
        { "\xC0\xAF", false, fffd, "overlong slash" },
        { "a\xE2\x82", false, "a" + fffd, "character cut by the end of a final text" },
        { "a\xE2\x82", true, "a", "character cut by the end of a growing text" },
        { "a\x9D\xE2\x82", true, "a" + fffd, "stray byte, then a cut character, growing" },
        { "\xC3\xA9", false, "\xC3\xA9", "whole character" },
    };
    const common_chat_templates_ptr t = templates(k_chatml_src);
    common_chat_templates_inputs    in;
    in.messages           = { chat_text_msg("user", "hi") };
    in.force_pure_content = true;
    const common_chat_params  p = common_chat_templates_apply(t.get(), in);
    common_chat_parser_params params;
    params.format            = p.format;
    params.generation_prompt = p.generation_prompt;
    params.parser.load(p.parser);
    // Both parsers must give the same content for each row, so the cleaning of bytes cannot depend
    // on a saved parser being loaded.
    common_chat_parser_params no_parser; // the built-in pure-content parser
    for (const row & r : rows) {
        SCOPED_TRACE(r.why);
        for (const common_chat_parser_params * pp : { &params, &no_parser }) {
            // Declared outside the macro, since the assignment inside it has to be visible to the
            // comparison after it.
            common_chat_msg m;
            ASSERT_NO_THROW(m = common_chat_parse(r.output, r.partial, *pp));
            EXPECT_EQ(m.content, r.content);
        }
        // streamed, the cleaning of each piece and of a character cut between pieces gives what it gives whole
        EXPECT_EQ(chat_stream_mismatch(p.format, p.generation_prompt, p.parser, r.output + std::string("z\xC3\xA9")), "");
        // An empty result means that streaming agreed with parsing the whole text. No tail is
        // added here, so a character cut at the end stays cut, while the check above completes the
        // text with more characters after it.
        EXPECT_EQ(chat_stream_mismatch(COMMON_CHAT_FORMAT_CONTENT_ONLY, "", "", r.output), "");
    }
    // a cut character whose last byte makes it a surrogate, or shows it was no character at all
    EXPECT_EQ(chat_stream_mismatch(p.format, p.generation_prompt, p.parser, "a\xED\xA0\x80" "b\xE2\x82(c"), "");
}

// ---------------------------------------------------------------------------------------------------------------
// chat PEG builder


TEST(chat_peg_builder, permute_accepts_every_order_once) {
    // Each of the three items has to come exactly once: "ab" lacks one, while "aabc" and "abcc"
    // repeat one. The end after the permutation is needed to refuse "abcc", whose first three
    // characters would match.
    const auto arena = common_build_chat_peg_parser([](common_chat_peg_builder & b) {
        return b.permute("p", { b.literal("a"), b.literal("b"), b.literal("c") }) + b.end();
    });
    for (const char * ok : { "abc", "acb", "bac", "bca", "cab", "cba" }) {
        EXPECT_TRUE(chat_arena_accepts(arena, ok)) << ok;
    }
    for (const char * bad : { "ab", "aabc", "abcc" }) {
        EXPECT_FALSE(chat_arena_accepts(arena, bad)) << bad;
    }
    // Three items have seven non-empty subsets, and there is one named rule for each number from 1
    // to 7. Sharing rules this way avoids writing out every order.
    for (int m = 1; m <= 7; m++) {
        EXPECT_EQ(arena.rules.count("p-" + std::to_string(m)), 1u) << m;
    }

    const auto seven = common_build_chat_peg_parser([](common_chat_peg_builder & b) {
        std::vector<common_peg_parser> ps;
        // Seven items would need 127 such subsets, so beyond six the items are simply matched in
        // the order of the list. A caller with more items gets no error, only a stricter parser.
        for (char c = 'a'; c < 'h'; c++) ps.push_back(b.literal(std::string(1, c)));
        return b.permute("q", ps) + b.end();
    });
    EXPECT_TRUE(chat_arena_accepts(seven, "abcdefg"));
    EXPECT_FALSE(chat_arena_accepts(seven, "bacdefg")) << "more than six: list order only";
}

TEST(chat_peg_builder, prefix_optspace_and_values) {
    struct accept_case {
        // The builder is kept as a function, so every case builds its own parser and none shares
        // rules with another.
        std::function<common_peg_parser(common_chat_peg_builder &)> build;
        const char *                                                 text;
        bool                                                         want;
        const char *                                                 why;
    };
    // The parser matches the part of "abc:def" before the delimiter, so the text "abc" is
    // complete. With "#" there is nothing to split at, and the whole "abc:def" is expected.
    auto prefix_colon = [](common_chat_peg_builder & b) { return b.prefix("abc:def", ":") + b.end(); };
    auto prefix_hash  = [](common_chat_peg_builder & b) { return b.prefix("abc:def", "#") + b.end(); };
    // The white space around the word is what may be missing, each side on its own. When something
    // else stands in its place, such as a blank for the line feed, the end is not reached and the
    // text is refused.
    auto optspace     = [](common_chat_peg_builder & b) { return b.optspace("\n<think>\n") + b.end(); };
    // Takes either notation, Python with single quotes and None or JSON with double quotes and
    // null. Blanks are allowed after a comma but not before it.
    auto value        = [](common_chat_peg_builder & b) { return b.python_or_json_value() + b.end(); };
    const accept_case cases[] = {
        { prefix_colon, "abc", true, "text before the delimiter" },
        { prefix_hash, "abc:def", true, "no delimiter: all of it" },
        { optspace, "<think>", true, "both line feeds left out" },
        { optspace, "\n<think>\n", true, "both present" },
        { optspace, "<think>\n", true, "leading one left out" },
        { optspace, "<think> ", false, "other white space is not a line feed" },
        { value, "{'a': [1, None]}", true, "Python literal" },
        { value, "{\"a\": [1, null]}", true, "JSON literal" },
        { value, "[1, 2]", true, "blank after the comma" },
        { value, "[1 , 2]", false, "blank before the comma" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(std::string(c.why) + ": " + c.text);
        EXPECT_EQ(chat_arena_accepts(common_build_chat_peg_parser(c.build), c.text), c.want);
    }
}

TEST(chat_peg_builder, safe_content_never_swallows_the_marker) {
    // Text outside a call is tagged "content" and stops before each opening marker, then starts
    // again after the call. That is why the blanks next to the call belong to the content on
    // either side and the tool node begins exactly at its tag.
    const auto arena = common_build_chat_peg_parser([](common_chat_peg_builder & b) {
        auto call = b.tag("tool", b.literal("<tool_call>") + b.until("</tool_call>") + b.literal("</tool_call>"));
        return b.tag_with_safe_content("text", "<tool_call>", call) + b.end();
    });
    common_peg_parse_context ctx("hi <tool_call>x</tool_call> bye");
    const auto               r = arena.parse(ctx, 0);
    ASSERT_TRUE(r.success());
    std::vector<std::string> tags;
    ctx.ast.visit(r, [&](const common_peg_ast_node & n) {
        // Nodes without a tag are passed over. The node text is a view of the input, so it is
        // copied into a string here.
        if (!n.tag.empty()) tags.push_back(n.tag + "=" + std::string(n.text));
    });
    EXPECT_EQ(tags, (std::vector<std::string>{ "content=hi ", "tool=<tool_call>x</tool_call>", "content= bye" }));
}

// ---------------------------------------------------------------------------------------------------------------
// mapper

namespace {

// A node as the parser would leave it: its tag, the text it covers and whether that text was cut
// while streaming.
struct node_spec {
    const char * tag;
    std::string  text;
    bool         partial = false;
};

// Runs the base mapper over a flat list of tagged nodes.
common_chat_msg map_nodes(const std::vector<node_spec> & nodes) {
    std::string text; // node texts view this
    // The whole text is put together before any node is made. Appending while nodes already view
    // it could move the buffer and leave their views dangling.
    for (const auto & n : nodes) text += n.text;
    common_peg_ast_arena    ast;
    common_peg_parse_result res;
    // The result is filled in by hand, as no parser runs. The mapper thus sees the exact order of
    // nodes that a test gives.
    res.type   = COMMON_PEG_PARSE_RESULT_SUCCESS;
    size_t pos = 0;
    for (const auto & n : nodes) {
        // Each node covers the range from pos to pos plus its length, one right after the other.
        // An empty text gives an empty range, which is enough for nodes that only mark an opening
        // or a closing.
        res.nodes.push_back(ast.add_node("", n.tag, pos, pos + n.text.size(),
                                         std::string_view(text).substr(pos, n.text.size()), {}, n.partial));
        pos += n.text.size();
    }
    common_chat_msg msg;
    msg.role = "assistant";
    // The mapper writes into the message it was given, so the result is read from msg and not from
    // the mapper.
    common_chat_peg_mapper mapper(msg);
    mapper.from_ast(ast, res);
    return msg;
}

// A call with both kinds of value: the string value Paris gets its quotes from the mapper, while
// the plain value 'c' brings Python quotes that have to become JSON ones.
const std::vector<node_spec> k_weather_call = {
    { "tool-open", "<f>" },       { "tool-name", "get_weather" }, { "tool-arg-open", "" },
    { "tool-arg-name", "city" },  { "tool-arg-string-value", "Paris" }, { "tool-arg-close", "" },
    { "tool-arg-open", "" },      { "tool-arg-name", "unit" },    { "tool-arg-value", "'c'" },
    { "tool-arg-close", "" },     { "tool-close", "</f>" },
};

} // namespace

TEST(chat_peg_mapper, tool_calls_from_tagged_nodes) {
    struct map_case {
        std::vector<node_spec> nodes;
        const char *           name;
        const char *           args;
        const char *           id;
        const char *           why;
    };
    // The first five nodes end with the value of the first argument. Shortened to "Par" and marked
    // partial, they stand for a stream that stopped inside the string.
    std::vector<node_spec> cut(k_weather_call.begin(), k_weather_call.begin() + 5);
    cut.back().text    = "Par";
    cut.back().partial = true;
    // The cut call keeps {"city":"Par without a closing quote or brace. Later output can then only
    // lengthen the text, which computing differences needs, because the earlier arguments must be
    // the start of the later ones. Where a call is closed without arguments, "{}" is filled in, so
    // a finished call holds an object.
    const map_case cases[] = {
        { k_weather_call, "get_weather", R"({"city":"Paris","unit":"c"})", "", "arguments built piece by piece" },
        { cut, "get_weather", R"({"city":"Par)", "", "streamed cut inside the string" },
        { { { "tool-open", "" }, { "tool-name", "f" }, { "tool-close", "" } }, "f", "{}", "", "no arguments" },
        { { { "tool-open", "" }, { "tool-name", "f" }, { "tool-args", "{\"a\":1}  " }, { "tool-close", "" } }, "f",
          R"({"a":1})", "", "an object text replaces the arguments" },
        { { { "tool-open", "" }, { "tool-name", "f" }, { "tool-args", "[1]" }, { "tool-close", "" } }, "f", "{}", "",
          "a non-object text is ignored" },
        { { { "tool-open", "" }, { "tool-arg-name", "a" }, { "tool-arg-value", "1" }, { "tool-name", "f" },
            { "tool-close", "" } },
          "f", R"({"a":1})", "", "arguments before the name are buffered" },
        { { { "tool-open", "" }, { "tool-name", "f" }, { "tool-id", "\"call_1\"\n" }, { "tool-close", "" } }, "f",
          "{}", "call_1", "quoted id" },
        { { { "tool-open", "" }, { "tool-name", "f" }, { "tool-id", "x\"" }, { "tool-close", "" } }, "f", "{}",
          "x\"", "one quote is kept" },
        { { { "tool-open", "" }, { "tool-name", "f" }, { "tool-arg-name", "s" }, { "tool-arg-string-value", "" },
            { "tool-arg-close", "" }, { "tool-close", "" } },
          "f", R"({"s":""})", "", "empty string value" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        const auto m = map_nodes(c.nodes);
        ASSERT_EQ(m.tool_calls.size(), 1u);
        EXPECT_EQ(m.tool_calls[0].name, c.name);
        EXPECT_EQ(m.tool_calls[0].arguments, c.args);
        EXPECT_EQ(m.tool_calls[0].id, c.id);
    }

    // The first open has no name yet, so no call has been added for it. The second open starts
    // over, and one call comes out instead of two.
    const auto lost = map_nodes({ { "tool-open", "" }, { "tool-open", "" }, { "tool-name", "g" }, { "tool-close", "" } });
    ASSERT_EQ(lost.tool_calls.size(), 1u) << "a second open empties the pending call";
    EXPECT_EQ(lost.tool_calls[0].name, "g");
}

TEST(chat_peg_mapper, reasoning_and_content) {
    // Reasoning made only of blanks and line feeds is dropped. A form feed is not counted among
    // them, so it is kept as text.
    EXPECT_EQ(map_nodes({ { "reasoning", "\n \n" } }).reasoning_content, "");
    EXPECT_EQ(map_nodes({ { "reasoning", "\f" } }).reasoning_content, "\f");
    EXPECT_EQ(map_nodes({ { "content", "a" }, { "content", "b" } }).content, "ab");
}

TEST(chat_peg_mapper, normalize_container_value) {
    common_chat_msg        m;
    // The function returns its result, so the message behind the mapper is needed only to create
    // it.
    common_chat_peg_mapper mapper(m);
    // Python words are changed only where they stand alone, so xTrue and True_x stay. A word cut
    // at the end becomes an equally long piece of its JSON form: "Non" gives "nul", which the full
    // "null" still starts with, so a streamed value keeps growing from what was sent.
    const std::pair<const char *, const char *> cases[] = {
        { "{'a': True, 'b': None}", R"({"a": true, "b": null})" },
        { R"('say "hi"')", R"("say \"hi\"")" },
        { "[xTrue, True_x]", "[xTrue, True_x]" },
        { "Non", "nul" },
        { "Fals", "fals" },
        { "False", "false" },
        { R"('it\'s')", R"("it's")" },
    };
    for (const auto & [in, want] : cases) {
        EXPECT_EQ(mapper.normalize_container_value(in), want) << in;
    }
}

TEST(chat_peg_mapper, bytes_the_json_library_refuses_become_replacement_characters) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct utf8_case {
        std::string text;
        bool        partial;
        std::string want_value;
        const char * why;
    };
    // The value is wanted without its end: a cut character is held back while the node is partial,
    // as the next piece may complete it, and is replaced once the text is final.
    const utf8_case cases[] = {
        { "a\xC0\xAF" "b", false, "a" + fffd + "b", "overlong slash" },
        { "\xED\xA0\x80", false, fffd, "surrogate" },
        { "x\xFF", false, "x" + fffd, "byte that starts nothing" },
        { "x\xC3", true, "x", "a character cut by streaming waits for its end" },
        { "x\xC3", false, "x" + fffd, "a cut character at the end of a final text" },
        { "\xC3\xA9", false, "\xC3\xA9", "valid text unchanged" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        std::string args;
        // The argument name ends in a bad byte as well, so names are checked along with values.
        // args is declared outside because the macro runs its block in a scope of its own.
        EXPECT_NO_THROW({
            const auto m = map_nodes({ { "tool-open", "" }, { "tool-name", "f" }, { "tool-arg-name", "k\xC0" },
                                       { "tool-arg-string-value", c.text, c.partial } });
            ASSERT_EQ(m.tool_calls.size(), 1u);
            args = m.tool_calls[0].arguments;
        });
        // No closing node follows the value, so the wanted text ends without a quote or a brace,
        // also in the rows whose text is final.
        EXPECT_EQ(args, "{\"k" + fffd + "\":\"" + c.want_value) << "a streamed call stays open";
    }
}
