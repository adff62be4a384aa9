// Hand-written template families: which family a template source selects, and per family the rendering,
// the saved output parser (saved, loaded, run on generation prompt + output) and its grammar in the engine.
// Templates are synthetic: the marker texts that select a family plus a plain turn layout.

#include "chat-family.h"
#include "chat-test-util.h"
#include "chat.h"
#include "peg-fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using json = nlohmann::ordered_json;

namespace {

// ---------------------------------------------------------------------------------------------------------------
// requests and the shared runner

common_chat_tool tool_of(const char * name, const char * parameters) {
    // The second member, the description, stays empty. The parameters are passed as JSON schema
    // text, so a mistake in a schema string shows up when a template is applied, not when it is
    // compiled.
    return { name, "", parameters };
}

// City is required and days is optional, so a call with city alone is complete. The two types also
// exercise different value handling: a string argument is taken as raw text, while an integer
// argument must be read as JSON. Requests keep the address of this vector, so it has to outlive
// every test that uses it.
const std::vector<common_chat_tool> k_weather = {
    tool_of("get_weather",
            R"({"type":"object","properties":{"city":{"type":"string"},"days":{"type":"integer"}},"required":["city"]})"),
};
// a and b required, c optional
const std::vector<common_chat_tool> k_abc = {
    tool_of("f", R"({"type":"object","properties":{"a":{"type":"string"},"b":{"type":"string"},"c":{"type":"string"}},)"
                 R"("required":["a","b"]})"),
};

// What varies between cases; everything else about the inputs is fixed in inputs_of. The default
// member values let a case name just the fields it changes with designated initializers, which
// must follow the order of declaration here.
struct request {
    // Borrowed, not owned: null means no tools are offered, otherwise the vector must live until
    // the request has been rendered.
    const std::vector<common_chat_tool> * tools       = nullptr;
    common_chat_tool_choice               tool_choice = COMMON_CHAT_TOOL_CHOICE_AUTO;
    bool                                  parallel    = false;
    common_reasoning_format               reasoning   = COMMON_REASONING_FORMAT_DEEPSEEK;
    // JSON schema text of a response format. The text of an empty object counts as a schema too:
    // it asks for any JSON object, as several tests below check.
    const char *                          schema      = "";
    // Turning this off does not stop a model from writing a thought, so some families have cases
    // for what happens to such a stray block or end tag.
    bool                                  thinking    = true;
};

// Builds the same one-message conversation for every request, so that differences in the result
// come from the request or the template. The continuation tests take the returned inputs and
// append an assistant message to them.
common_chat_templates_inputs inputs_of(const request & r) {
    common_chat_templates_inputs in;
    in.messages            = { chat_text_msg("user", "hi") };
    in.tool_choice         = r.tool_choice;
    in.parallel_tool_calls = r.parallel;
    in.reasoning_format    = r.reasoning;
    in.json_schema         = r.schema;
    in.enable_thinking     = r.thinking;
    // Null leaves the tool list empty; without this check the dereference below would be undefined
    // for requests that offer no tools.
    if (r.tools) {
        in.tools = *r.tools;
    }
    return in;
}

// No model is given, so the template comes from the source text alone. The begin and end of
// sequence texts are passed by hand for the same reason.
common_chat_templates_ptr templates_of(const std::string & src) {
    return common_chat_templates_init(nullptr, src, "<s>", "</s>");
}

// The common path of the tests: inputs are built anew for each call, so one parsed template set
// can serve many requests without state carried over in the inputs.
common_chat_params render_req(const common_chat_templates_ptr & t, const request & r) {
    return common_chat_templates_apply(t.get(), inputs_of(r));
}

// The saved parser loaded again and run like a generation task runs it.
common_chat_msg parse_saved(const common_chat_params & p, const std::string & output, bool partial = false) {
    // Only the format, the generation prompt and the serialized parser are carried over from the
    // rendered parameters, so the test covers what survives being saved and not the parser object
    // that was built first.
    common_chat_parser_params pp;
    pp.format            = p.format;
    // The parser's rules begin at the generation prompt, not at the output. Without this the
    // opening texts that a template or a continued message puts into the prompt would be missing
    // from the parsed text.
    pp.generation_prompt = p.generation_prompt;
    pp.parser.load(p.parser);
    // An empty string is the passing result. The check does not stop the function, so a failure is
    // recorded and the caller still gets a message to compare.
    EXPECT_EQ(chat_stream_mismatch(p.format, p.generation_prompt, p.parser, output), "");
    // With partial set, the output is treated as a prefix of a longer one. The streaming tests use
    // this to look at half-written calls; the family cases leave it off.
    return common_chat_parse(output, partial, pp);
}

// Answers whether the parser takes a whole output, without building a message. This lets a case
// state that an output is refused, which parse_saved has no way to return.
bool saved_parser_accepts(const common_chat_params & p, const std::string & output) {
    common_peg_arena arena;
    arena.load(p.parser);
    // The generation prompt goes in front for the same reason as in parse_saved: the two functions
    // must judge the same text, or a case could be accepted here and fail there.
    return chat_arena_accepts(arena, p.generation_prompt + output);
}

// The arguments are JSON text. The id defaults to empty, which is also what the comparison then
// expects from families whose output carries no call id.
common_chat_tool_call call_of(const char * name, const char * args, const char * id = "") {
    return { name, args, id };
}

// One output with its expected reading. A field left out is still a claim when the output is
// accepted: no content given means the content must be empty, and no calls given means the message
// must hold no calls.
struct family_case {
    const char *                       why    = "";
    request                            req    = {};
    std::string                        output = {};
    // When this is false the expected content, reasoning and calls are never compared, so setting
    // them on such a case has no effect.
    bool                               accepted = true; // the whole output parses
    std::string                        content   = {};
    std::string                        reasoning = {};
    std::vector<common_chat_tool_call> calls     = {};
    // where a lazy grammar starts in the output ("" for a grammar that is not lazy: generation prompt +
    // output); nullptr: the grammar is not checked against this output
    const char * grammar_from = nullptr;
};

// Compares the parsed message field by field. It returns nothing because the fatal assertion
// inside needs a void function; that assertion leaves this helper alone, and the caller goes on
// with its next check.
void expect_message(const common_chat_msg & m, const family_case & c) {
    EXPECT_EQ(m.content, c.content);
    EXPECT_EQ(m.reasoning_content, c.reasoning);
    // Must be fatal: the loop below indexes both lists with the same counter, and a shorter parsed
    // list would be read past its end.
    ASSERT_EQ(m.tool_calls.size(), c.calls.size());
    for (size_t i = 0; i < c.calls.size(); i++) {
        EXPECT_EQ(m.tool_calls[i].name, c.calls[i].name);
        EXPECT_EQ(m.tool_calls[i].id, c.calls[i].id);
        // Parsing both sides ignores spacing, so 3 after a colon and 3 after a colon and a space
        // compare equal. Key order still counts with ordered_json. A key that occurs twice keeps
        // its last value on both sides, so c given as 3 and then 4 compares as c being 4.
        // Arguments that are not complete JSON make the parse throw, which fails the test.
        EXPECT_EQ(json::parse(m.tool_calls[i].arguments), json::parse(c.calls[i].arguments)) << m.tool_calls[i].arguments;
    }
}

// Runs each case through rendering, the saved parser and the grammar. The template source is
// parsed once and shared by the cases, while every case renders its own parameters, since parser,
// grammar and laziness depend on the request.
void run_family_cases(const std::string & src, const std::vector<family_case> & cases) {
    const auto tmpls = templates_of(src);
    for (const family_case & c : cases) {
        // Adds the case's description to each failure message until the end of this iteration; the
        // cases share the same assertion lines and could not be told apart otherwise.
        SCOPED_TRACE(c.why);
        const common_chat_params p = render_req(tmpls, c.req);
        // Runs for refused outputs as well, which never reach parse_saved.
        EXPECT_EQ(chat_stream_mismatch(p.format, p.generation_prompt, p.parser, c.output), "");
        // Both directions are tested: an output marked as refused fails the case if the parser
        // takes it.
        EXPECT_EQ(saved_parser_accepts(p, c.output), c.accepted) << p.generation_prompt + c.output;
        // A refused output has no message to compare, so parsing it is skipped.
        if (c.accepted) {
            expect_message(parse_saved(p, c.output), c);
        }
        // Checked for every case that yields a grammar, even if grammar_from is null and its
        // output is not matched. A grammar that does not parse would otherwise pass unnoticed in
        // those cases.
        if (!p.grammar.empty()) {
            EXPECT_TRUE(zbnf_parses(p.grammar)) << p.grammar;
        }
        // Tests the pointer, not the text: null skips the grammar, while an empty text is a real
        // setting that asks for the match to start at the generation prompt.
        if (c.grammar_from) {
            // Fatal, so a missing grammar ends the whole run for this template and the cases after
            // it are not run.
            ASSERT_FALSE(p.grammar.empty());
            const std::string from = c.grammar_from;
            // A lazy grammar sees the text from its trigger on. For the output "Let me see." plus
            // a newline and a call, with grammar_from naming the call's opening tag, the tag is
            // found at offset 12 and the 12 characters before it are cut off. A start text that
            // does not occur in the output makes substr throw, so it has to be copied exactly.
            const std::string text = from.empty() ? p.generation_prompt + c.output : c.output.substr(c.output.find(from));
            // The case states laziness through grammar_from alone: a start text means the grammar
            // must be lazy, an empty one means it must hold from the first token.
            EXPECT_EQ(p.grammar_lazy, !from.empty());
            EXPECT_TRUE(zbnf_accepts(p.grammar, text)) << text << "\n" << p.grammar;
        }
    }
}

// Collects the trigger texts in their listed order, so callers that compare against a vector also
// fix that order.
std::vector<std::string> trigger_values(const common_chat_params & p) {
    std::vector<std::string> out;
    for (const auto & t : p.grammar_triggers) {
        // Minus one marks a trigger that is not tied to a token id. No model is loaded here, so
        // there is no vocabulary to take an id from.
        EXPECT_EQ(t.token, -1);
        out.push_back(t.value);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------------------------
// synthetic templates: marker texts plus a plain turn layout

const char * k_qwen3_coder =
    "{% set markers = '<tool_call> <function= <parameter= <think>' %}"
    "{% for m in messages %}<|im_start|>{{ m.role }}\n{{ m.content }}<|im_end|>\n{% endfor %}"
    "{% if add_generation_prompt %}<|im_start|>assistant\n{% endif %}";

// The byte escapes and the word after them are separate literals on purpose. A hex escape takes in
// every hex digit that follows, so the A of Assistant would become part of the last escape. The
// tool call id is printed beside the role so that the order of tool results can be read from the
// prompt.
const char * k_deepseek_v3_2 =
    "{% set markers = 'dsml_token DSML function_calls' %}"
    "{% for m in messages %}[{{ m.role }}{% if m.tool_call_id %} {{ m.tool_call_id }}{% endif %}]{{ m.content }}{% endfor %}"
    "{% if add_generation_prompt %}<\xEF\xBD\x9C" "Assistant\xEF\xBD\x9C>{% endif %}";

// Differs from the V3.2 source in one marker word, tool_calls in place of function_calls. The
// layout is kept identical so that a difference between the two prompts comes from the handling of
// the messages and not from the template.
const char * k_deepseek_v4 =
    "{% set markers = 'dsml_token DSML tool_calls' %}"
    "{% for m in messages %}[{{ m.role }}{% if m.tool_call_id %} {{ m.tool_call_id }}{% endif %}]{{ m.content }}{% endfor %}"
    "{% if add_generation_prompt %}<\xEF\xBD\x9C" "Assistant\xEF\xBD\x9C>{% endif %}";

// Thinking is printed inside a visible [t:...] mark and an assistant message closes with the
// return token. Both are there to make the rewriting of messages and prompt observable in the
// rendered text.
const char * k_gpt_oss =
    "{% set markers = '<|channel|>' %}"
    "{% for m in messages %}<|start|>{{ m.role }}<|message|>{% if m.thinking %}[t:{{ m.thinking }}]{% endif %}{{ m.content }}"
    "{% if m.role == 'assistant' %}<|return|>{% else %}<|end|>{% endif %}{% endfor %}"
    "{% if add_generation_prompt %}<|start|>assistant{% endif %}";

// The single quotes inside the marker belong to it: without them the family is not selected. This
// source never opens a turn for the model and prints tool_responses from the message itself, so
// the code around the template has to supply both.
const char * k_gemma4_old =
    "{% set markers = \"'<|tool_call>call:'\" %}"
    "{% for m in messages %}<|turn>{{ m.role }}\n{{ m.content }}"
    "{% for r in m.tool_responses %}[{{ r.name }}={{ r.response | tojson }}]{% endfor %}<turn|>\n{% endfor %}";

// The leading template comment renders to nothing and can matter only as source text. Unlike the
// older layout, this one opens the model turn itself and has no use for tool_responses.
const char * k_gemma4 =
    "{#- OpenAI Chat Completions: the current layout #}{% set markers = \"'<|tool_call>call:'\" %}"
    "{% for m in messages %}<|turn>{{ m.role }}\n{{ m.content }}<turn|>\n{% endfor %}"
    "{% if add_generation_prompt %}<|turn>model\n{% endif %}";

// The last marker stops after the equals sign, as a complete tag is not needed for selection. The
// generation prompt names the speaker ai, while past messages print their role unchanged.
const char * k_minimax_m3 =
    "{% set markers = ']<]minimax[>[ <tool_call> <invoke name=' %}"
    "{% for m in messages %}]~b]{{ m.role }}\n{{ m.content }}[e~[\n{% endfor %}"
    "{% if add_generation_prompt %}]~b]ai\n{% endif %}";

// User content may be a string or a list of blocks, but the other roles are read as a list of
// typed blocks. Assistant messages therefore have to be converted to blocks before they get here.
// There is no generation prompt branch, so a continued message makes up the whole generation
// prompt.
const char * k_ministral_3 =
    "{% set markers = '[SYSTEM_PROMPT] [TOOL_CALLS] [ARGS]' %}"
    "{% for m in messages %}{% if m.role == 'user' %}[INST]"
    "{% if m.content is string %}{{ m.content }}{% else %}{% for b in m.content %}{{ b.text }}{% endfor %}{% endif %}[/INST]"
    "{% else %}<{{ m.role }}>{% for b in m.content %}{% if b.type == 'thinking' %}[THINK]{{ b.thinking }}[/THINK]"
    "{% else %}{{ b.text }}{% endif %}{% endfor %}</s>{% endif %}{% endfor %}";

// The generation prompt ends in the recipient marker, so a model's output starts with the
// recipient's name and not with the marker. The braces with the dollar sign are plain text to the
// template engine.
const char * k_functionary =
    "{% set markers = '>>>all >>>${recipient}' %}"
    "{% for m in messages %}<|start_header_id|>{{ m.role }}<|end_header_id|>\n\n{{ m.content }}<|eot_id|>{% endfor %}"
    "{% if add_generation_prompt %}<|start_header_id|>assistant<|end_header_id|>\n\n>>>{% endif %}";

// The role appears twice per turn, once within the opening token and once as text. The generation
// prompt follows the same pattern with the assistant role.
const char * k_kimi_k2 =
    "{% set markers = '<|tool_calls_section_begin|> <|tool_call_begin|>' %}"
    "{% for m in messages %}<|im_{{ m.role }}|>{{ m.role }}<|im_middle|>{{ m.content }}<|im_end|>{% endfor %}"
    "{% if add_generation_prompt %}<|im_assistant|>assistant<|im_middle|>{% endif %}";

// Every message is written as a user turn whatever its role; the tests of this family look at the
// output side and at the generation prompt, not at past turns.
const char * k_cohere2moe =
    "{% set markers = '<|START_TEXT|> <|START_ACTION|>' %}"
    "{% for m in messages %}<|START_OF_TURN_TOKEN|><|USER_TOKEN|>{{ m.content }}<|END_OF_TURN_TOKEN|>{% endfor %}"
    "{% if add_generation_prompt %}<|START_OF_TURN_TOKEN|><|CHATBOT_TOKEN|>{% endif %}";

// Names the think tag among its markers and prints a message's thinking in front of its content,
// so that reasoning from the conversation can be found in the prompt.
const char * k_lfm2 =
    "{% set markers = '<|tool_list_start|> <|tool_list_end|> <think>' %}"
    "{% for m in messages %}<|im_start|>{{ m.role }}\n{% if m.thinking %}<think>{{ m.thinking }}</think>{% endif %}"
    "{{ m.content }}<|im_end|>\n{% endfor %}{% if add_generation_prompt %}<|im_start|>assistant\n{% endif %}";

// Has no think tag anywhere in its source. This is the point of the template: with it absent, a
// think block in the output is plain content.
const char * k_lfm2_5 =
    "{% set markers = 'List of tools: [' %}"
    "{% for m in messages %}<|im_start|>{{ m.role }}\n{{ m.content }}<|im_end|>\n{% endfor %}"
    "{% if add_generation_prompt %}<|im_start|>assistant\n{% endif %}";

// Each message closes with the separator token and two newlines. The same sequence is what a
// function call in the output starts with, so the newlines are not mere layout.
const char * k_gigachat_v3 =
    "{% set markers = '<|role_sep|> <|message_sep|>' %}"
    "{% for m in messages %}{{ m.role }}<|role_sep|>\n{{ m.content }}<|message_sep|>\n\n{% endfor %}"
    "{% if add_generation_prompt %}assistant<|role_sep|>\n{% endif %}";

// The escaped double quotes are part of the markers, as the selection needs the opening quote
// after each equals sign.
const char * k_minicpm5 =
    "{% set markers = 'Tool usage guidelines: <function name=\"x\"> <param name=\"y\">' %}"
    "{% for m in messages %}<|im_start|>{{ m.role }}\n{{ m.content }}<|im_end|>\n{% endfor %}"
    "{% if add_generation_prompt %}<|im_start|>assistant\n{% endif %}";

// ---------------------------------------------------------------------------------------------------------------
// detection

// A family is told apart by its first preserved token and how many it lists.
std::string family_signature(const std::string & src) {
    // The raw marker text is handed over as the template. It is not rendered into a plain prompt
    // first, so the rows of the detection test need no turn layout.
    const common_chat_template    tmpl(src, "", "");
    // Default parameters, with no messages and no tools, keep the result a matter of the source
    // text.
    autoparser::generation_params params;
    const auto                    out = common_chat_try_specialized_template(tmpl, src, params);
    // An empty result means that no family claimed the source.
    if (!out) {
        return "none";
    }
    // Gives for instance the tool_call tag, a slash and 2 for Qwen3-Coder, or 4 in place of 2 if
    // the source also has think tags. The two DeepSeek versions share one signature, so this tells
    // that family from others but not V3.2 from V4.
    return out->preserved_tokens.at(0) + "/" + std::to_string(out->preserved_tokens.size());
}

// Besides one plain row per family, the table holds rows that mix the markers of two families to
// fix which is tried first, and rows with one marker missing or one too many. When a family is
// added, its place in the order needs such mixed rows as well.
TEST(chat_family_detection, marker_texts_select_the_family_in_order) {
    const std::string dsml = "\xEF\xBD\x9C" "DSML\xEF\xBD\x9C";
    struct row {
        const char * why;
        std::string  src;
        std::string  family;
    };
    // Three kinds of rule show here. Precedence: channel markers beat those of Kimi K2. Exclusion:
    // a call id marker rules out Ministral 3, and a function-call token rules out GigaChat.
    // Completeness: with only the start of the tool list, LFM2 does not match and LFM2.5 is not
    // tried in its place, yet the search goes on and can still reach GigaChat.
    const row rows[] = {
        { "empty source", "", "none" },
        { "plain ChatML", "<|im_start|>user<|im_end|>", "none" },
        { "Ministral 3", "[SYSTEM_PROMPT][TOOL_CALLS][ARGS]", "[THINK]/4" },
        { "a call id makes it not Ministral 3", "[SYSTEM_PROMPT][TOOL_CALLS][ARGS][CALL_ID]", "none" },
        { "GPT-OSS", "<|channel|>", "<|channel|>/5" },
        { "channels win over Kimi K2 markers", "<|tool_calls_section_begin|><|tool_call_begin|><|channel|>", "<|channel|>/5" },
        { "channels win over Ministral markers with a call id",
          "[SYSTEM_PROMPT][TOOL_CALLS][ARGS][CALL_ID]<|channel|>", "<|channel|>/5" },
        { "Functionary v3.2", ">>>all >>>${recipient}", ">>>all/1" },
        { "Functionary needs both", ">>>all", "none" },
        { "Kimi K2", "<|tool_calls_section_begin|><|tool_call_begin|>", "<|tool_calls_section_begin|>/7" },
        { "Cohere2 MoE", "<|START_TEXT|><|START_ACTION|>", "<|START_OF_TURN_TOKEN|>/13" },
        { "LFM2", "<|tool_list_start|><|tool_list_end|>", "<|tool_call_start|>/6" },
        { "LFM2 before LFM2.5", "<|tool_list_start|><|tool_list_end|>List of tools: [", "<|tool_call_start|>/6" },
        { "LFM2.5", "List of tools: [", "<|tool_call_start|>/4" },
        { "only the list start: neither LFM2 nor LFM2.5", "<|tool_list_start|>List of tools: [", "none" },
        { "only the list start goes on to GigaChat", "<|tool_list_start|>List of tools: [<|role_sep|><|message_sep|>",
          "<|message_sep|>\n\n/2" },
        { "GigaChat V3", "<|role_sep|><|message_sep|>", "<|message_sep|>\n\n/2" },
        { "a function-call token makes it not GigaChat", "<|role_sep|><|message_sep|><|function_call|>", "none" },
        { "MiniMax-M3", "]<]minimax[>[<tool_call><invoke name=", "]<]minimax[>[/5" },
        { "MiniMax-M3 before Qwen3-Coder", "]<]minimax[>[<tool_call><invoke name=<function=<parameter=", "]<]minimax[>[/5" },
        { "DeepSeek V3.2", "dsml_token DSML function_calls", dsml + "/3" },
        { "DeepSeek V4", "dsml_token DSML tool_calls", dsml + "/3" },
        { "DeepSeek without a calls word", "dsml_token DSML", "none" },
        { "Gemma4", "'<|tool_call>call:'", "<|channel>/5" },
        { "Gemma4 marker without its quotes", "<|tool_call>call:", "none" },
        { "MiniCPM5", "Tool usage guidelines: <function name=\" <param name=\"", "<function/6" },
        { "MiniCPM5 needs the quotes", "Tool usage guidelines: <function name= <param name=", "none" },
        { "Qwen3-Coder", "<tool_call><function=<parameter=", "<tool_call>/2" },
        { "Qwen3-Coder with think tags", "<tool_call><function=<parameter=<think>", "<tool_call>/4" },
        { "MiniCPM5 before Qwen3-Coder", "Tool usage guidelines: <function name=\" <param name=\"<tool_call><function=<parameter=",
          "<function/6" },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.why);
        // Non-fatal, so one wrong row does not hide the rows after it.
        EXPECT_EQ(family_signature(r.src), r.family);
    }
}

// Tool lists come in as JSON from a request, so entries of unexpected shape must be passed over
// and not throw.
TEST(chat_family_detection, tools_without_a_function_are_skipped) {
    // Five entries, one usable: the first has no function, the second has a function but another
    // type, the fourth is a string and the fifth is null.
    const json tools = json::parse(R"([{"type":"function"},{"type":"retrieval","function":{"name":"x"}},)"
                                   R"({"type":"function","function":{"name":"ok"}},"text",null])");
    std::vector<std::string> seen;
    // The at calls throw if an entry without a named function gets through, so the callback itself
    // checks the filter.
    autoparser::foreach_function(tools, [&](const json & t) { seen.push_back(t.at("function").at("name")); });
    EXPECT_EQ(seen, std::vector<std::string>{ "ok" });
    // A default-constructed JSON value is null, not an empty array. The callback fails the test if
    // it is ever entered.
    autoparser::foreach_function(json(), [&](const json &) { ADD_FAILURE() << "null tools call nothing"; });
}

// ---------------------------------------------------------------------------------------------------------------
// Qwen3-Coder

std::string qwen_call(const std::vector<std::pair<const char *, const char *>> & args, const char * name = "f") {
    // The newlines around a value are markup: the text for city is Paris between two line breaks,
    // and the parsed argument must be Paris without them.
    std::string s = std::string("<tool_call>\n<function=") + name + ">\n";
    // Pairs in a vector, not a map, because the cases depend on the order of arguments and on
    // giving the same one twice.
    for (const auto & [k, v] : args) {
        s += std::string("<parameter=") + k + ">\n" + v + "\n</parameter>\n";
    }
    return s + "</function>\n</tool_call>";
}

// Covers the reasoning block, tag calls and response formats. Note the newlines in the reasoning
// case: the one after the opening tag is dropped, while the one before the end tag stays, so the
// expected reasoning is r plus a newline.
TEST(chat_family_qwen3_coder, output_parses_to_the_message) {
    const request tools{ .tools = &k_weather };
    // This tool has two required arguments and an optional one, which is the smallest set that can
    // show the ordering rule of this family.
    const request abc{ .tools = &k_abc };
    const std::string paris = qwen_call({ { "city", "Paris" }, { "days", "3" } }, "get_weather");
    // Required arguments may come in either order and optional ones follow after the last required
    // one, repeated if need be. So a b, b a and b a c c are accepted, while a c b and a alone are
    // refused. A second call block needs parallel calls. With a response format the grammar holds
    // from the start even if tools are offered on auto.
    run_family_cases(k_qwen3_coder, {
        { .why = "plain answer", .req = {}, .output = "Hello", .content = "Hello" },
        { .why = "reasoning then answer", .req = {}, .output = "<think>\nr\n</think>\n\nHi", .content = "Hi", .reasoning = "r\n" },
        { .why = "reasoning format none keeps the block as content", .req = { .reasoning = COMMON_REASONING_FORMAT_NONE },
          .output = "<think>r</think>Hi", .content = "<think>r</think>Hi" },
        { .why = "text then a call", .req = tools, .output = "Let me see.\n" + paris, .content = "Let me see.\n",
          .calls = { call_of("get_weather", R"({"city":"Paris","days":3})") }, .grammar_from = "<tool_call>" },
        { .why = "reasoning runs into a call without its end tag", .req = tools, .output = "<think>plan" + paris,
          .reasoning = "plan", .calls = { call_of("get_weather", R"({"city":"Paris","days":3})") } },
        { .why = "first call without its tool_call line", .req = tools,
          .output = "<function=get_weather>\n<parameter=city>\nRome\n</parameter>\n</function>\n</tool_call>",
          .calls = { call_of("get_weather", R"({"city":"Rome"})") } },
        { .why = "required a b", .req = abc, .output = qwen_call({ { "a", "1" }, { "b", "2" } }),
          .calls = { call_of("f", R"({"a":"1","b":"2"})") } },
        { .why = "required b a", .req = abc, .output = qwen_call({ { "b", "2" }, { "a", "1" } }),
          .calls = { call_of("f", R"({"b":"2","a":"1"})") } },
        { .why = "optional after both", .req = abc, .output = qwen_call({ { "a", "1" }, { "b", "2" }, { "c", "3" } }),
          .calls = { call_of("f", R"({"a":"1","b":"2","c":"3"})") }, .grammar_from = "<tool_call>" },
        { .why = "optional repeated", .req = abc, .output = qwen_call({ { "b", "2" }, { "a", "1" }, { "c", "3" }, { "c", "4" } }),
          .calls = { call_of("f", R"({"b":"2","a":"1","c":"3","c":"4"})") } },
        { .why = "optional between required ones", .req = abc, .output = qwen_call({ { "a", "1" }, { "c", "3" }, { "b", "2" } }),
          .accepted = false },
        { .why = "a required argument missing", .req = abc, .output = qwen_call({ { "a", "1" } }), .accepted = false },
        { .why = "a second block without parallel calls", .req = tools, .output = paris + paris, .accepted = false },
        { .why = "two blocks with parallel calls", .req = { .tools = &k_weather, .parallel = true }, .output = paris + "\n" + paris,
          .calls = { call_of("get_weather", R"({"city":"Paris","days":3})"), call_of("get_weather", R"({"city":"Paris","days":3})") } },
        { .why = "required calls: grammar not lazy", .req = { .tools = &k_weather, .tool_choice = COMMON_CHAT_TOOL_CHOICE_REQUIRED },
          .output = paris, .calls = { call_of("get_weather", R"({"city":"Paris","days":3})") }, .grammar_from = "" },
        { .why = "response format", .req = { .schema = R"({"type":"object","properties":{"x":{"type":"integer"}}})" },
          .output = R"({"x": 1})", .content = R"({"x": 1})", .grammar_from = "" },
        { .why = "tools on auto and a response format: the answer is held to the schema at once",
          .req = { .tools = &k_weather, .schema = R"({"type":"integer"})" }, .output = "5", .content = "5", .grammar_from = "" },
    });
}

TEST(chat_family_qwen3_coder, markers_triggers_and_continuation) {
    const auto tmpls = templates_of(k_qwen3_coder);
    const auto lazy  = render_req(tmpls, { .tools = &k_weather });
    // A call's opening tag ends the reasoning too, since the model may go from a thought into a
    // call without closing the thought first.
    EXPECT_EQ(lazy.thinking_end_tags, (std::vector<std::string>{ "</think>", "<tool_call>" }));
    // The second trigger covers a first call that lacks its tool_call line; with the first trigger
    // alone the grammar would not start for such an output.
    EXPECT_EQ(trigger_values(lazy), (std::vector<std::string>{ "<tool_call>", "<function" }));
    EXPECT_EQ(lazy.message_delimiters.delimiters.size(), 5u);
    // With calls required there is nothing to wait for: the grammar holds from the first token, so
    // it must be neither lazy nor have triggers.
    const auto req = render_req(tmpls, { .tools = &k_weather, .tool_choice = COMMON_CHAT_TOOL_CHOICE_REQUIRED });
    EXPECT_FALSE(req.grammar_lazy);
    EXPECT_TRUE(req.grammar_triggers.empty());
    EXPECT_FALSE(render_req(tmpls, { .schema = "{}" }).grammar.empty()) << "an empty schema asks for any JSON object";

    // The conversation now ends in an assistant message that is to be continued and not answered.
    common_chat_templates_inputs in = inputs_of({});
    common_chat_msg              cont;
    cont.role                 = "assistant";
    cont.reasoning_content    = "r";
    cont.content              = "c";
    in.messages.push_back(cont);
    // Asks for the continuation to go on inside the content, which means the reasoning has to be
    // closed in the prompt before the content starts.
    in.continue_final_message = COMMON_CHAT_CONTINUATION_CONTENT;
    const auto p              = common_chat_templates_apply(tmpls.get(), in);
    // The texts around r and c come from the family's code, as the template has no reasoning
    // layout of its own.
    EXPECT_EQ(p.generation_prompt, "<|im_start|>assistant\n<think>\nr\n</think>\n\nc");
    // Output is parsed with the generation prompt in front, so that text must be exactly the tail
    // of what the model was shown.
    EXPECT_TRUE(p.prompt.ends_with(p.generation_prompt));
}

// ---------------------------------------------------------------------------------------------------------------
// DeepSeek V3.2 / V4

const std::string k_dsml = "\xEF\xBD\x9C" "DSML\xEF\xBD\x9C";

// The word is the part that differs between versions: function_calls for V3.2 and tool_calls for
// V4. It has to appear in the opening and the closing tag alike.
std::string dsml_calls(const char * word, const std::string & invokes) {
    return "<" + k_dsml + word + ">\n" + invokes + "\n</" + k_dsml + word + ">";
}

// The flag in each tuple is written into the string attribute and tells how the value is to be
// read. City with true and Paris is raw text, while days with false and 3 is JSON and becomes the
// number 3.
std::string dsml_invoke(const char * name, const std::vector<std::tuple<const char *, bool, const char *>> & args) {
    std::string s = "<" + k_dsml + "invoke name=\"" + name + "\">\n";
    for (const auto & [k, str, v] : args) {
        s += "<" + k_dsml + "parameter name=\"" + k + "\" string=\"" + (str ? "true" : "false") + "\">" + v + "</" + k_dsml +
             "parameter>\n";
    }
    return s + "</" + k_dsml + "invoke>";
}

// Both versions are run with the same helpers. The differences tested are the word of the calls
// block and what happens to thinking text when thinking is off.
TEST(chat_family_deepseek, output_parses_to_the_message) {
    const request     tools{ .tools = &k_weather };
    const std::string call = dsml_calls("function_calls", dsml_invoke("get_weather", { { "city", true, "Paris" }, { "days", false, "3" } }));
    const std::string v4   = dsml_calls("tool_calls", dsml_invoke("get_weather", { { "city", true, "Oslo" } }));
    const common_chat_tool_call paris = call_of("get_weather", R"({"city":"Paris","days":3})");
    // A calls block ends an open thought, and a closed thought may be followed by plain text
    // although tools are on offer. Content may not contain an opening think tag when reasoning is
    // not extracted. For an integer marked as not a string, the value x is refused since it is not
    // JSON. The response format is expected inside a json fence, which is left out of the content.
    run_family_cases(k_deepseek_v3_2, {
        { .why = "reasoning and answer", .req = {}, .output = "<think>r</think>Hi", .content = "Hi", .reasoning = "r" },
        { .why = "text then calls", .req = tools, .output = "Sure." + call, .content = "Sure.", .calls = { paris },
          .grammar_from = "<\xEF\xBD\x9C" "DSML" },
        { .why = "thinking runs straight into the calls", .req = tools, .output = "<think>plan" + call, .reasoning = "plan",
          .calls = { paris } },
        { .why = "closed reasoning then an answer with tools on offer", .req = tools, .output = "<think>r</think>Just text.",
          .content = "Just text.", .reasoning = "r" },
        { .why = "content may not open a thought", .req = { .tools = &k_weather, .reasoning = COMMON_REASONING_FORMAT_NONE },
          .output = "<think>x", .accepted = false },
        { .why = "an integer needs JSON after string=false", .req = tools,
          .output = dsml_calls("function_calls", dsml_invoke("get_weather", { { "city", true, "P" }, { "days", false, "x" } })),
          .accepted = false },
        { .why = "thinking off: V3.2 drops a whole block", .req = { .thinking = false }, .output = "<think>lost</think>Hi",
          .content = "Hi" },
        { .why = "required, one invoke in one block", .req = { .tools = &k_weather, .tool_choice = COMMON_CHAT_TOOL_CHOICE_REQUIRED },
          .output = call, .calls = { paris }, .grammar_from = "" },
        { .why = "required without parallel calls: no second invoke",
          .req = { .tools = &k_weather, .tool_choice = COMMON_CHAT_TOOL_CHOICE_REQUIRED },
          .output = dsml_calls("function_calls", dsml_invoke("get_weather", { { "city", true, "A" } }) + "\n" +
                                                      dsml_invoke("get_weather", { { "city", true, "B" } })),
          .accepted = false },
        { .why = "response format in its fence", .req = { .schema = R"({"type":"integer"})" }, .output = "```json\n7\n```",
          .content = "7", .grammar_from = "" },
    });
    // With thinking off, V3.2 discards a complete think block, whereas V4 is shown skipping an end
    // tag that has no opening tag before it.
    run_family_cases(k_deepseek_v4, {
        { .why = "V4 calls block", .req = tools, .output = v4, .calls = { call_of("get_weather", R"({"city":"Oslo"})") },
          .grammar_from = "<\xEF\xBD\x9C" "DSML" },
        { .why = "thinking off: V4 skips a lone end tag", .req = { .thinking = false }, .output = "</think>Hi", .content = "Hi" },
    });
}

// Tool results may reach the server in another order than the calls were made. V4 sorts them back
// by call id; V3.2 leaves them as sent.
TEST(chat_family_deepseek, v4_puts_tool_results_in_call_order) {
    auto tool_msg = [](const char * id, const char * content) {
        common_chat_msg m = chat_text_msg("tool", content);
        m.tool_call_id    = id;
        return m;
    };
    // The order of this list, a and then b, is the order the results are sorted into.
    common_chat_msg calls = chat_text_msg("assistant", "");
    calls.tool_calls      = { call_of("get_weather", R"({"city":"A"})", "a"), call_of("get_weather", R"({"city":"B"})", "b") };
    common_chat_templates_inputs in;
    // The results come in as b and then a, with a user message in between. That message shows
    // whether sorting moves whole stretches of the conversation or just the tool messages.
    in.messages = { chat_text_msg("user", "hi"), calls, tool_msg("b", "rb"), chat_text_msg("user", "between"), tool_msg("a", "ra") };
    in.tools    = k_weather;

    const auto v4 = common_chat_templates_apply(templates_of(k_deepseek_v4).get(), in);
    // The user message stays in the middle: the places held by tool messages are kept and refilled
    // in sorted order, a first and b second.
    EXPECT_NE(v4.prompt.find("[tool a]ra[user]between[tool b]rb"), std::string::npos) << v4.prompt;
    const auto v3 = common_chat_templates_apply(templates_of(k_deepseek_v3_2).get(), in);
    // Same messages, same layout, original order. This is the control that shows the sorting
    // belongs to V4.
    EXPECT_NE(v3.prompt.find("[tool b]rb[user]between[tool a]ra"), std::string::npos) << v3.prompt;
    EXPECT_EQ(v3.thinking_end_tags, (std::vector<std::string>{ "</think>", "<" + k_dsml + "function_calls>" }));

    struct row {
        const char * why;
        const char * messages;
        const char * order; // tool_call_id of the tool messages after sorting
    };
    // An id that matches no call ranks before the known ones and such results keep their order
    // among themselves, so b x y becomes x y b. An assistant message without calls does not clear
    // the remembered ids, which is why the last row still sorts b a into a b.
    const row rows[] = {
        { "one result stays", R"([{"role":"assistant","tool_calls":[{"id":"a"}]},{"role":"tool","tool_call_id":"a"}])", "a" },
        { "unknown ids sort first, stably",
          R"([{"role":"assistant","tool_calls":[{"id":"a"},{"id":"b"}]},{"role":"tool","tool_call_id":"b"},)"
          R"({"role":"tool","tool_call_id":"x"},{"role":"tool","tool_call_id":"y"}])", "xyb" },
        { "ids of the last assistant with calls still hold",
          R"([{"role":"assistant","tool_calls":[{"id":"a"},{"id":"b"}]},{"role":"assistant","content":"x"},)"
          R"({"role":"tool","tool_call_id":"b"},{"role":"tool","tool_call_id":"a"}])", "ab" },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.why);
        std::string order;
        for (const auto & m : common_chat_deepseek_v4_sort_tool_results(json::parse(r.messages))) {
            if (m.at("role") == "tool") {
                // The ids are single letters, so joining them gives a short string that shows the
                // whole order at once.
                order += m.at("tool_call_id").get<std::string>();
            }
        }
        EXPECT_EQ(order, r.order);
    }
}

TEST(chat_family_deepseek, a_response_format_with_tools_on_auto_is_enforced_at_once) {
    const auto p = render_req(templates_of(k_deepseek_v3_2), { .tools = &k_weather, .schema = R"({"type":"integer"})" });
    EXPECT_FALSE(p.grammar_lazy) << "a lazy grammar would wait for a calls block the answer never writes";
    // The pair shows that the schema is really enforced: 7 fits an integer in the fence, a quoted
    // word in the same fence does not.
    EXPECT_TRUE(zbnf_accepts(p.grammar, p.generation_prompt + "```json\n7\n```"));
    EXPECT_FALSE(zbnf_accepts(p.grammar, p.generation_prompt + "```json\n\"seven\"\n```"));
    // The trigger is still listed although the grammar is not lazy, so a filled trigger list must
    // not be taken as a sign of laziness.
    EXPECT_EQ(trigger_values(p), (std::vector<std::string>{ "<" + k_dsml + "function_calls>" }));
}

// ---------------------------------------------------------------------------------------------------------------
// GPT-OSS

TEST(chat_family_gpt_oss, output_parses_to_the_message) {
    const request               tools{ .tools = &k_weather };
    // Days is left out, which is allowed because it is optional.
    const common_chat_tool_call call  = call_of("get_weather", R"({"city":"Paris"})");
    // The recipient of a call may stand after the channel name or before the channel token, and
    // the lazy grammar then starts at different places. Without reasoning extraction, the analysis
    // message is kept as content with its opening and end tokens. A message to a recipient is
    // dropped when no tools are offered, so that case expects an entirely empty message.
    run_family_cases(k_gpt_oss, {
        { .why = "analysis then final", .req = {},
          .output = "<|channel|>analysis<|message|>t<|end|><|start|>assistant<|channel|>final<|message|>a",
          .content = "a", .reasoning = "t" },
        { .why = "without reasoning the analysis message is content", .req = { .reasoning = COMMON_REASONING_FORMAT_NONE },
          .output = "<|channel|>analysis<|message|>t<|end|><|start|>assistant<|channel|>final<|message|>a",
          .content = "<|channel|>analysis<|message|>t<|end|>a" },
        { .why = "channel then recipient", .req = tools,
          .output = "<|channel|>commentary to=functions.get_weather <|constrain|>json<|message|>{\"city\":\"Paris\"}",
          .calls = { call }, .grammar_from = "<|channel|>" },
        { .why = "recipient then channel", .req = tools,
          .output = " to=functions.get_weather<|channel|>commentary <|constrain|>json<|message|>{\"city\":\"Paris\"}",
          .calls = { call }, .grammar_from = " to=" },
        { .why = "preamble, then a call", .req = tools,
          .output = "<|channel|>commentary<|message|>Checking.<|end|><|start|>assistant<|channel|>commentary "
                    "to=functions.get_weather<|message|>{\"city\":\"Paris\"}",
          .content = "Checking.", .calls = { call } },
        { .why = "required: a final message alone is refused",
          .req = { .tools = &k_weather, .tool_choice = COMMON_CHAT_TOOL_CHOICE_REQUIRED },
          .output = "<|channel|>final<|message|>a", .accepted = false },
        { .why = "without tools a message to a recipient is dropped", .req = {},
          .output = "<|channel|>commentary to=functions.x<|message|>{}<|end|>" },
        { .why = "response format", .req = { .schema = R"({"type":"integer"})" },
          .output = "<|channel|>final <|constrain|>json<|message|>5", .content = "5", .grammar_from = "" },
    });
}

TEST(chat_family_gpt_oss, messages_and_prompt_rewrites) {
    const auto tmpls = templates_of(k_gpt_oss);
    common_chat_templates_inputs in;
    in.messages = { chat_text_msg("user", "hi"), chat_text_msg("assistant", "ok") };
    // With no generation prompt the text ends at the last assistant message. The template closes
    // it with the return token, and the rendering must swap that for the ordinary end token.
    in.add_generation_prompt = false;
    EXPECT_TRUE(common_chat_templates_apply(tmpls.get(), in).prompt.ends_with("ok<|end|>"));
    // With a generation prompt following, the return token is no longer at the end of the text and
    // stays as the template wrote it.
    in.add_generation_prompt = true;
    EXPECT_TRUE(common_chat_templates_apply(tmpls.get(), in).prompt.ends_with("ok<|return|><|start|>assistant"));

    // reasoning is read as "thinking"; beside tool calls the content is dropped
    common_chat_msg with_calls   = chat_text_msg("assistant", "c");
    with_calls.reasoning_content = "r";
    with_calls.tool_calls        = { call_of("get_weather", R"({"city":"A"})", "1") };
    // Has the same calls but no reasoning, to show that calls alone do not cost a message its
    // content.
    common_chat_msg plain_calls  = chat_text_msg("assistant", "kept");
    plain_calls.tool_calls       = with_calls.tool_calls;
    in.messages = { chat_text_msg("user", "hi"), with_calls, chat_text_msg("user", "again"), plain_calls };
    in.tools    = k_weather;
    const std::string rendered = common_chat_templates_apply(tmpls.get(), in).prompt;
    // The letter c must not appear between the thinking mark and the closing token.
    EXPECT_NE(rendered.find("<|start|>assistant<|message|>[t:r]<|return|>"), std::string::npos) << rendered;
    EXPECT_NE(rendered.find("<|start|>assistant<|message|>kept"), std::string::npos) << rendered;

    const auto p = render_req(tmpls, { .schema = "{}" });
    EXPECT_FALSE(p.grammar.empty()) << "an empty schema still counts";
    EXPECT_FALSE(p.grammar_lazy);
    EXPECT_EQ(p.grammar_triggers.size(), 4u);
    // Anchored at both ends, so it has to cover the whole text it is tried on: the channel token,
    // commentary or analysis, at least one whitespace character and then the start of a function
    // recipient.
    EXPECT_EQ(p.grammar_triggers[1].value, "^<\\|channel\\|>(?:commentary|analysis)\\s+to=functions$");
    EXPECT_EQ(p.grammar_triggers[1].type, COMMON_GRAMMAR_TRIGGER_TYPE_PATTERN);
}

// ---------------------------------------------------------------------------------------------------------------
// Gemma4

TEST(chat_family_gemma4, output_parses_to_the_message) {
    const request tools{ .tools = &k_weather };
    // String values are enclosed in this token and not in plain quotes, which is why the arguments
    // need converting before they are JSON.
    const std::string q = "<|\"|>";
    // Parallel calls must follow each other directly: even a single space between two blocks makes
    // the output fail. The nested case passes x and z, which the tool does not declare, so the
    // parser reads argument names and values without holding them to the schema. Its grammar is
    // not checked for that reason alone to be relied on: grammar_from is left null there.
    run_family_cases(k_gemma4, {
        { .why = "thought then answer", .req = {}, .output = "<|channel>thought\nplan<channel|>Answer", .content = "Answer",
          .reasoning = "plan" },
        { .why = "a stray channel marker is skipped", .req = {}, .output = "<|channel><|channel>thought\nplan<channel|>Answer",
          .content = "Answer", .reasoning = "plan" },
        { .why = "without reasoning the thought block is content", .req = { .reasoning = COMMON_REASONING_FORMAT_NONE },
          .output = "<|channel>thought\nplan<channel|>Answer", .content = "<|channel>thought\nplan<channel|>Answer" },
        { .why = "text then a call", .req = tools,
          .output = "Let me check.<|tool_call>call:get_weather{city:" + q + "Paris" + q + "}<tool_call|>",
          .content = "Let me check.", .calls = { call_of("get_weather", R"({"city":"Paris"})") }, .grammar_from = "<|tool_call>" },
        { .why = "a second call without parallel calls", .req = tools,
          .output = "<|tool_call>call:get_weather{city:" + q + "A" + q + "}<tool_call|><|tool_call>call:get_weather{city:" + q +
                    "B" + q + "}<tool_call|>",
          .accepted = false },
        { .why = "parallel calls follow each other directly", .req = { .tools = &k_weather, .parallel = true },
          .output = "<|tool_call>call:get_weather{city:" + q + "A" + q + "}<tool_call|><|tool_call>call:get_weather{city:" + q +
                    "B" + q + "}<tool_call|>",
          .calls = { call_of("get_weather", R"({"city":"A"})"), call_of("get_weather", R"({"city":"B"})") } },
        { .why = "no whitespace between parallel calls", .req = { .tools = &k_weather, .parallel = true },
          .output = "<|tool_call>call:get_weather{city:" + q + "A" + q + "}<tool_call|> <|tool_call>call:get_weather{city:" + q +
                    "B" + q + "}<tool_call|>",
          .accepted = false },
        { .why = "nested values", .req = tools,
          .output = "<|tool_call>call:get_weather{city:" + q + "P" + q + ",days:3,x:[1,{y:null}],z:true}<tool_call|>",
          .calls = { call_of("get_weather", R"({"city":"P","days":3,"x":[1,{"y":null}],"z":true})") } },
        { .why = "response format", .req = { .schema = R"({"type":"integer"})" }, .output = "```json 4 ```", .content = "4",
          .grammar_from = "" },
    });
}

TEST(chat_family_gemma4, arguments_convert_to_json_text) {
    const auto        p      = render_req(templates_of(k_gemma4), { .tools = &k_weather });
    const std::string output = "<|tool_call>call:get_weather{city:<|\"|>Paris<|\"|>,days:3}<tool_call|>";
    // The family has a format of its own, and parse_saved passes it on; the format has to be saved
    // next to the parser for the arguments to be read back.
    EXPECT_EQ(p.format, COMMON_CHAT_FORMAT_PEG_GEMMA4);
    const auto        msg    = parse_saved(p, output);
    ASSERT_EQ(msg.tool_calls.size(), 1u);
    // Compared as text, unlike in expect_message, to fix the exact spacing and quoting the
    // conversion writes.
    EXPECT_EQ(msg.tool_calls[0].arguments, R"({"city":"Paris","days":3})");
    EXPECT_TRUE(p.grammar_lazy);
    EXPECT_EQ(trigger_values(p), std::vector<std::string>{ "<|tool_call>" });

    struct row {
        const char * why;
        const char * cut; // output so far
        const char * args;
        size_t       n_calls;
    };
    // Partial arguments are left open and not completed: cut after Par, the text ends in Par
    // without a closing quote or brace. Later output can then simply be appended. No call is
    // reported until its name is complete, since a name could not be taken back.
    const row rows[] = {
        { "name not complete yet", "<|tool_call>call:get_wea", "", 0 },
        { "cut inside a string", "<|tool_call>call:get_weather{city:<|\"|>Par", "{\"city\":\"Par", 1 },
        { "cut after a key", "<|tool_call>call:get_weather{city:", "{\"city\":", 1 },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.why);
        // Partial is set because these outputs stop in the middle of a call.
        const auto m = parse_saved(p, r.cut, true);
        ASSERT_EQ(m.tool_calls.size(), r.n_calls);
        // Without a call there is no element to index, and the row's argument text is unused.
        if (r.n_calls) {
            EXPECT_EQ(m.tool_calls[0].arguments, r.args);
        }
    }
}

// The older layout expects one assistant message that holds the calls, their results and the
// closing answer, whereas requests send these as separate messages. The test looks at the rendered
// prompt first and then at the conversion itself.
TEST(chat_family_gemma4, old_templates_get_tool_turns_merged) {
    common_chat_msg calls = chat_text_msg("assistant", "");
    calls.reasoning_content = "r";
    // Two calls with different names, so a result attached to the wrong call would show in the
    // prompt.
    calls.tool_calls = { call_of("get_weather", R"({"city":"A"})", "1"), call_of("get_time", "{}", "2") };
    common_chat_msg t1 = chat_text_msg("tool", R"({"t": 21})");
    t1.tool_call_id    = "1";
    // This result is not valid JSON and must be kept as a string, while the one before it parses
    // to an object. The template prints both through tojson, so the difference is visible: the
    // string comes out in quotes.
    common_chat_msg t2 = chat_text_msg("tool", "sunny");
    t2.tool_call_id    = "2";
    common_chat_templates_inputs in;
    in.messages = { chat_text_msg("user", "hi"), calls, t1, t2, chat_text_msg("assistant", "It is warm.") };
    in.tools    = k_weather;
    const auto p = common_chat_templates_apply(templates_of(k_gemma4_old).get(), in);
    // The answer that followed the tool messages now sits in the same turn as the results.
    EXPECT_NE(p.prompt.find("<|turn>assistant\nIt is warm.[get_weather={\"t\": 21}][get_time=\"sunny\"]<turn|>"), std::string::npos)
        << p.prompt;
    EXPECT_TRUE(p.prompt.ends_with("<turn|>\n<|turn>model\n")) << "the model turn is opened for the template";
    EXPECT_EQ(p.generation_prompt, "<|turn>model\n");

    // a current template reads the messages as they are
    const common_chat_template    current(k_gemma4, "", "");
    // Calls the selection directly, because the messages have to be inspected after it has run and
    // the public function does not hand them back.
    autoparser::generation_params gp;
    gp.messages = json::parse(R"([{"role":"assistant","tool_calls":[{"function":{"name":"a"}}]},{"role":"tool","content":"1"}])");
    // A copy taken before the call, as the parameters are passed in by name and could be changed
    // in place.
    const json before = gp.messages;
    // Fatal: if the family were not selected, unchanged messages would prove nothing.
    ASSERT_TRUE(common_chat_try_specialized_template(current, current.source, gp));
    EXPECT_EQ(gp.messages, before);

    struct row {
        const char * why;
        const char * in;
        const char * out;
    };
    // Results are matched to calls by position. When there are more results than calls, the extra
    // one takes its call id as a name, x in the third row. Content that parses as JSON is stored
    // as that value, so 42 becomes a number, other text stays a string, and missing content
    // becomes null. A following assistant message gives its content to the turn, while a user
    // message stays separate.
    const row rows[] = {
        { "results parsed as JSON when they are, named by position",
          R"([{"role":"assistant","tool_calls":[{"function":{"name":"a"}},{"function":{"name":"b"}}]},)"
          R"({"role":"tool","content":"42"},{"role":"tool","content":"hello"},{"role":"assistant","content":"done"}])",
          R"([{"role":"assistant","tool_calls":[{"function":{"name":"a"}},{"function":{"name":"b"}}],)"
          R"("tool_responses":[{"name":"a","response":42},{"name":"b","response":"hello"}],"content":"done"}])" },
        { "a following user message is not merged; missing content is null",
          R"([{"role":"assistant","tool_calls":[{"function":{"name":"a"}}]},{"role":"tool"},{"role":"user","content":"u"}])",
          R"([{"role":"assistant","tool_calls":[{"function":{"name":"a"}}],"tool_responses":[{"name":"a","response":null}]},)"
          R"({"role":"user","content":"u"}])" },
        { "surplus results take their call id",
          R"([{"role":"assistant","tool_calls":[{"function":{"name":"a"}}]},{"role":"tool","content":"1"},)"
          R"({"role":"tool","content":"2","tool_call_id":"x"}])",
          R"([{"role":"assistant","tool_calls":[{"function":{"name":"a"}}],)"
          R"("tool_responses":[{"name":"a","response":1},{"name":"x","response":2}]}])" },
        { "two tool-call turns in a row stay two",
          R"([{"role":"assistant","tool_calls":[{"function":{"name":"a"}}]},{"role":"assistant","tool_calls":[{"function":{"name":"b"}}]}])",
          R"([{"role":"assistant","tool_calls":[{"function":{"name":"a"}}]},{"role":"assistant","tool_calls":[{"function":{"name":"b"}}]}])" },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.why);
        json msgs = json::parse(r.in);
        // Changes the array it is given, which is why every row parses its own copy.
        workaround::convert_tool_responses_gemma4(msgs);
        EXPECT_EQ(msgs, json::parse(r.out));
    }
}

// ---------------------------------------------------------------------------------------------------------------
// MiniMax-M3

const std::string k_mm = "]<]minimax[>[";

// Every tag, opening or closing, carries the marker in front. An argument's name is itself the
// tag, so there is no name attribute as there is on the invoke tag.
std::string mm_call(const std::string & name, const std::vector<std::pair<std::string, std::string>> & args) {
    std::string s = k_mm + "<tool_call>\n" + k_mm + "<invoke name=\"" + name + "\">\n";
    for (const auto & [k, v] : args) {
        // Values are inserted as they are. An array or object argument is passed in already
        // written as nested tags, with the marker before each of them.
        s += k_mm + "<" + k + ">" + v + k_mm + "</" + k + ">\n";
    }
    return s + k_mm + "</invoke>\n" + k_mm + "</tool_call>";
}

// No argument is required, so a call may carry any one of them alone. The argument u can be a
// plain integer or an object, which forces the parser to try alternatives.
const std::vector<common_chat_tool> k_nested = {
    tool_of("g", R"({"type":"object","properties":{"n":{"type":"array","items":{"type":"integer"}},)"
                 R"("o":{"type":"object","properties":{"k":{"type":"string"}}},)"
                 R"("u":{"oneOf":[{"type":"integer"},{"type":"object","properties":{"v":{"type":"integer"}}}]}}})"),
};

TEST(chat_family_minimax_m3, output_parses_to_the_message) {
    const request abc{ .tools = &k_abc };
    // An array is written as one item element after another with nothing between them; these two
    // become the array 1, 2.
    const std::string item = [] {
        std::string s;
        for (const char * v : { "1", "2" }) {
            s += k_mm + "<item>" + v + k_mm + "</item>";
        }
        return s;
    }();
    // Unlike Qwen3-Coder, required arguments must come in the order of the schema: a b is accepted
    // and b a is refused. A second block is refused without parallel calls. For u, nested tags
    // select the object alternative and the text 7 is read as a JSON integer. A response format
    // takes precedence over the tools here.
    run_family_cases(k_minimax_m3, {
        { .why = "reasoning and answer", .req = {}, .output = "<mm:think>r</mm:think>Hi", .content = "Hi", .reasoning = "r" },
        { .why = "thinking off: the block reaches nothing", .req = { .thinking = false }, .output = "<mm:think>x</mm:think>y",
          .content = "y" },
        { .why = "a lone end tag", .req = {}, .output = "</mm:think>y", .content = "y" },
        { .why = "a b c c", .req = abc, .output = "ok" + mm_call("f", { { "a", "1" }, { "b", "2" }, { "c", "3" }, { "c", "4" } }),
          .content = "ok", .calls = { call_of("f", R"({"a":"1","b":"2","c":"3","c":"4"})") }, .grammar_from = "]<]" },
        { .why = "b a", .req = abc, .output = mm_call("f", { { "b", "2" }, { "a", "1" } }), .accepted = false },
        { .why = "array, object and alternatives", .req = { .tools = &k_nested },
          .output = mm_call("g", { { "n", item }, { "o", k_mm + "<k>x" + k_mm + "</k>" }, { "u", k_mm + "<v>5" + k_mm + "</v>" } }),
          .calls = { call_of("g", R"({"n":[1,2],"o":{"k":"x"},"u":{"v":5}})") }, .grammar_from = "]<]" },
        { .why = "an alternative read as JSON", .req = { .tools = &k_nested }, .output = mm_call("g", { { "u", "7" } }),
          .calls = { call_of("g", R"({"u":7})") } },
        { .why = "a second block", .req = abc,
          .output = mm_call("f", { { "a", "1" }, { "b", "2" } }) + mm_call("f", { { "a", "1" }, { "b", "2" } }), .accepted = false },
        { .why = "response format wins over tools", .req = { .tools = &k_abc, .schema = R"({"type":"integer"})" },
          .output = "```json 3 ```", .content = "3", .grammar_from = "" },
    });
}

// The arguments are built up from tags, so their JSON text has to grow by appending alone: what
// was sent earlier must remain a prefix of what follows.
TEST(chat_family_minimax_m3, arguments_stream_as_growing_json) {
    const auto p = render_req(templates_of(k_minimax_m3), { .tools = &k_nested });
    struct row {
        const char * why;
        std::string  cut;
        const char * args;
    };
    // Brackets and quotes are left open, and no separator is written ahead of time: after the
    // first closed item the text ends in 1, without a comma, since it is not yet known whether
    // another item or the end of the array follows.
    const row rows[] = {
        { "no arguments yet", k_mm + "<tool_call>" + k_mm + "<invoke name=\"g\">", "{" },
        { "inside an array", k_mm + "<tool_call>" + k_mm + "<invoke name=\"g\">" + k_mm + "<n>" + k_mm + "<item>1" + k_mm + "</item>",
          "{\"n\":[1" },
        { "inside a string", k_mm + "<tool_call>" + k_mm + "<invoke name=\"g\">" + k_mm + "<o>" + k_mm + "<k>ab", "{\"o\":{\"k\":\"ab" },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.why);
        const auto m = parse_saved(p, r.cut, true);
        ASSERT_EQ(m.tool_calls.size(), 1u);
        EXPECT_EQ(m.tool_calls[0].arguments, r.args);
    }
    // A finished call without arguments must still give an empty object, closing the brace that
    // was opened when the call began.
    const auto done = parse_saved(p, k_mm + "<tool_call>" + k_mm + "<invoke name=\"g\">" + k_mm + "</invoke>" + k_mm + "</tool_call>");
    ASSERT_EQ(done.tool_calls.size(), 1u);
    EXPECT_EQ(done.tool_calls[0].arguments, "{}");
}

// The JSON library copies values recursively; the address sanitizer's larger frames
// overflow the stack at 10,000 levels where a plain build does not.
#if defined(__SANITIZE_ADDRESS__)
static constexpr int k_far_depth = 1000;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang reports the sanitizer through this feature test. The test sits in a nested condition
// because a compiler without it could not parse the expression, even behind a defined check on the
// same line.
static constexpr int k_far_depth = 1000;
#else
// Clang without the address sanitizer.
static constexpr int k_far_depth = 10000;
#endif
#else
// Compilers that offer neither way of telling are treated as plain builds.
static constexpr int k_far_depth = 10000;
#endif

// A tool schema comes from the request, so its depth is not under the program's control. Beyond a
// limit the request must end in an error and not in a stack overflow.
TEST(chat_family_minimax_m3, a_deeply_nested_tool_schema_is_refused) {
    // A level opens two braces, one for the object and one for its properties, which is why two
    // are closed per level. Depth 1 gives an object whose property a is an integer.
    auto nested = [](int depth) {
        std::string schema;
        for (int i = 0; i < depth; i++) {
            schema += R"({"type":"object","properties":{"a":)";
        }
        schema += R"({"type":"integer"})";
        for (int i = 0; i < depth; i++) {
            schema += "}}";
        }
        return schema;
    };
    struct row {
        const char * why;
        int          depth;
        const char * error; // nullptr: accepted
    };
    // The second depth, 100, lies above the stated limit of 64 and must give that very message.
    // The last row has an empty error text, which is found in every string, so it demands that
    // some error is raised and leaves its wording open.
    const row rows[] = {
        { "a few levels build", 10, nullptr },
        { "past the argument builder's limit", 100, "nest deeper than 64 levels" },
        { "far past every limit", k_far_depth, "" },
    };
    const auto tmpls = templates_of(k_minimax_m3);
    for (const row & r : rows) {
        SCOPED_TRACE(r.why);
        const std::string                   schema = nested(r.depth);
        // The request stores the address of this vector, so it is a named local that lives past
        // the rendering below.
        const std::vector<common_chat_tool> deep   = { tool_of("deep", schema.c_str()) };
        const std::string error = chat_error_of([&] { render_req(tmpls, { .tools = &deep }); });
        // Null has to be tested before the search further down, which would otherwise be given a
        // null pointer.
        if (!r.error) {
            EXPECT_EQ(error, "(no error)");
        } else {
            EXPECT_NE(error, "(no error)");
            EXPECT_NE(error.find(r.error), std::string::npos) << error;
        }
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Ministral 3

TEST(chat_family_ministral_3, output_parses_to_the_message) {
    const request tools{ .tools = &k_weather };
    // The arguments token separates the name from the JSON, and repeated blocks each bring their
    // own calls token. With reasoning format none, the think markers stay in the content as
    // written. A json fence encloses the answer if a response format is set.
    run_family_cases(k_ministral_3, {
        { .why = "reasoning and answer", .req = {}, .output = "[THINK]r[/THINK]Hi", .content = "Hi", .reasoning = "r" },
        { .why = "reasoning format none reads the think text as content", .req = { .reasoning = COMMON_REASONING_FORMAT_NONE },
          .output = "[THINK]r[/THINK]Hi", .content = "[THINK]r[/THINK]Hi" },
        { .why = "text then a call", .req = tools, .output = "Sure.[TOOL_CALLS]get_weather[ARGS]{\"city\":\"Paris\"}",
          .content = "Sure.", .calls = { call_of("get_weather", R"({"city":"Paris"})") }, .grammar_from = "[TOOL_CALLS]" },
        { .why = "a second block without parallel calls", .req = tools,
          .output = "[TOOL_CALLS]get_weather[ARGS]{\"city\":\"A\"}[TOOL_CALLS]get_weather[ARGS]{\"city\":\"B\"}", .accepted = false },
        { .why = "two blocks with parallel calls", .req = { .tools = &k_weather, .parallel = true },
          .output = "[TOOL_CALLS]get_weather[ARGS]{\"city\":\"A\"}[TOOL_CALLS]get_weather[ARGS]{\"city\":\"B\"}",
          .calls = { call_of("get_weather", R"({"city":"A"})"), call_of("get_weather", R"({"city":"B"})") } },
        { .why = "tools and a response format: the fenced answer, held to the schema at once",
          .req = { .tools = &k_weather, .schema = R"({"type":"integer"})" }, .output = "```json 1 ```", .content = "1",
          .grammar_from = "" },
    });
}

// The request carries reasoning and content as two fields, while this layout reads one list of
// typed blocks. The prompt shows whether the thinking block was made and placed before the text.
TEST(chat_family_ministral_3, messages_move_reasoning_into_typed_blocks) {
    common_chat_msg a       = chat_text_msg("assistant", "c");
    a.reasoning_content     = "r";
    common_chat_msg u       = chat_text_msg("user", "q");
    common_chat_templates_inputs in;
    in.messages = { u, a, chat_text_msg("user", "again") };
    const auto tmpls = templates_of(k_ministral_3);
    const auto p     = common_chat_templates_apply(tmpls.get(), in);
    // Reasoning in brackets, then the content, within a single assistant turn.
    EXPECT_NE(p.prompt.find("<assistant>[THINK]r[/THINK]c</s>"), std::string::npos) << p.prompt;
    // The trigger is listed here too, although the case above shows that with a response format
    // the grammar is not lazy.
    EXPECT_EQ(trigger_values(render_req(tmpls, { .tools = &k_weather, .schema = R"({"type":"integer"})" })),
              std::vector<std::string>{ "[TOOL_CALLS]" });
}

// ---------------------------------------------------------------------------------------------------------------
// Functionary v3.2 and Kimi K2

TEST(chat_family_functionary_v3_2, output_parses_to_the_message) {
    const request tools{ .tools = &k_weather };
    // The output begins with a recipient: all for text to the user, otherwise a tool's name, each
    // followed by a newline. Text with no recipient is refused. Later recipients need the marker
    // in front, as the generation prompt supplies only the first one. The newline before such a
    // marker stays in the content.
    run_family_cases(k_functionary, {
        { .why = "text for the user", .req = {}, .output = "all\nHello", .content = "Hello" },
        { .why = "no recipient", .req = {}, .output = "Hello", .accepted = false },
        { .why = "one call", .req = tools, .output = "get_weather\n{\"city\":\"Paris\"}",
          .calls = { call_of("get_weather", R"({"city":"Paris"})") } },
        { .why = "text, then a call after its marker", .req = tools, .output = "all\nLet me check.\n>>>get_weather\n{\"city\":\"Paris\"}",
          .content = "Let me check.\n", .calls = { call_of("get_weather", R"({"city":"Paris"})") } },
        { .why = "text only with tools on offer", .req = tools, .output = "all\nNo call.", .content = "No call." },
        { .why = "two calls with parallel calls", .req = { .tools = &k_weather, .parallel = true },
          .output = "all\nx>>>get_weather\n{\"city\":\"A\"}>>>get_weather\n{\"city\":\"B\"}", .content = "x",
          .calls = { call_of("get_weather", R"({"city":"A"})"), call_of("get_weather", R"({"city":"B"})") } },
    });
    // The family leaves a response format without effect on the grammar if there are no tools.
    const auto p = render_req(templates_of(k_functionary), { .schema = R"({"type":"integer"})" });
    EXPECT_TRUE(p.grammar.empty()) << "a response format alone makes no grammar";
    const auto t = render_req(templates_of(k_functionary), tools);
    EXPECT_TRUE(t.grammar_lazy);
    EXPECT_TRUE(zbnf_parses(t.grammar)) << t.grammar;
    // The text starts at the tool's name and not at the marker, so the grammar itself does not
    // include the marker.
    EXPECT_TRUE(zbnf_accepts(t.grammar, "get_weather\n{\"city\":\"Paris\"}")) << t.grammar;
    ASSERT_EQ(t.grammar_triggers.size(), 1u);
    // The negative lookahead keeps the grammar from starting on text addressed to the user: the
    // marker followed by get_weather fires, the marker followed by all does not.
    EXPECT_EQ(t.grammar_triggers[0].value, ">>>(?!all)");
    EXPECT_EQ(t.grammar_triggers[0].type, COMMON_GRAMMAR_TRIGGER_TYPE_PATTERN);
}

TEST(chat_family_kimi_k2, output_parses_to_the_message) {
    const request     tools{ .tools = &k_weather };
    // The whole text from functions to the digit is the call id, and the tool's name is the part
    // between the dot and the colon.
    const std::string call = "<|tool_call_begin|>functions.get_weather:0<|tool_call_argument_begin|>{\"city\":\"Paris\"}<|tool_call_end|>";
    // The section tokens around a call are optional, as the last case passes the bare call. The
    // number at the end of the id is not: without digits the call is refused. The lazy grammar
    // starts at the call token and not at the section token before it. Unclosed reasoning runs to
    // the end of the output.
    run_family_cases(k_kimi_k2, {
        { .why = "reasoning and answer", .req = {}, .output = "<think>r</think>a", .content = "a", .reasoning = "r" },
        { .why = "reasoning without its end runs to the end", .req = {}, .output = "<think>r", .reasoning = "r" },
        { .why = "a call in its section", .req = tools,
          .output = "<|tool_calls_section_begin|>" + call + "<|tool_calls_section_end|>",
          .calls = { call_of("get_weather", R"({"city":"Paris"})", "functions.get_weather:0") },
          .grammar_from = "<|tool_call_begin|>" },
        { .why = "a second call without parallel calls", .req = tools, .output = call + call, .accepted = false },
        { .why = "a call id without digits", .req = tools,
          .output = "<|tool_call_begin|>functions.get_weather:<|tool_call_argument_begin|>{}<|tool_call_end|>", .accepted = false },
        { .why = "required: the grammar is not lazy", .req = { .tools = &k_weather, .tool_choice = COMMON_CHAT_TOOL_CHOICE_REQUIRED },
          .output = call, .calls = { call_of("get_weather", R"({"city":"Paris"})", "functions.get_weather:0") },
          .grammar_from = "" },
    });
}

// ---------------------------------------------------------------------------------------------------------------
// Cohere2 MoE

TEST(chat_family_cohere2moe, output_parses_to_the_message) {
    const request     tools{ .tools = &k_weather };
    // The id is read from the JSON itself, so the expected call carries 0 as its id. The arguments
    // are found under parameters.
    const std::string one  = R"({"tool_call_id":"0","tool_name":"get_weather","parameters":{"city":"Paris"}})";
    // Calls are elements of one JSON array, so the limit without parallel calls applies to the
    // array's length. A thought may end at the text token without its own end token. With
    // reasoning format none, the thinking tokens become part of the content, but the text tokens
    // do not.
    run_family_cases(k_cohere2moe, {
        { .why = "thinking and text", .req = {},
          .output = "<|START_THINKING|>r<|END_THINKING|><|START_TEXT|>a<|END_TEXT|><|END_OF_TURN_TOKEN|>", .content = "a",
          .reasoning = "r" },
        { .why = "thinking as content without reasoning", .req = { .reasoning = COMMON_REASONING_FORMAT_NONE },
          .output = "<|START_THINKING|>r<|END_THINKING|><|START_TEXT|>a<|END_TEXT|>", .content = "<|START_THINKING|>r<|END_THINKING|>a" },
        { .why = "thinking stops at the text", .req = {}, .output = "<|START_THINKING|>r<|START_TEXT|>a", .content = "a",
          .reasoning = "r" },
        { .why = "one call", .req = tools, .output = "<|START_ACTION|>[" + one + "]<|END_ACTION|>",
          .calls = { call_of("get_weather", R"({"city":"Paris"})", "0") }, .grammar_from = "<|START_ACTION|>" },
        { .why = "text instead of calls", .req = tools, .output = "<|START_TEXT|>no<|END_TEXT|>", .content = "no" },
        { .why = "two calls without parallel calls", .req = tools, .output = "<|START_ACTION|>[" + one + "," + one + "]<|END_ACTION|>",
          .accepted = false },
        { .why = "response format shapes the text", .req = { .schema = R"({"type":"integer"})" },
          .output = "<|START_TEXT|>12<|END_TEXT|>", .content = "12", .grammar_from = "" },
    });
    const auto p = render_req(templates_of(k_cohere2moe), { .schema = "{}" });
    EXPECT_FALSE(p.grammar.empty()) << "an empty schema asks for any JSON object";
    // There are no tools in this request, and the action token is listed as a trigger all the
    // same.
    EXPECT_EQ(trigger_values(render_req(templates_of(k_cohere2moe), { .schema = R"({"type":"integer"})" })),
              std::vector<std::string>{ "<|START_ACTION|>" });
}

// ---------------------------------------------------------------------------------------------------------------
// LFM2 and GigaChat V3

TEST(chat_family_lfm2, output_parses_to_the_message) {
    const request tools{ .tools = &k_weather };
    // Calls are written like Python calls with keyword arguments: a quoted value becomes a string
    // and 2 a number. There is one block at most in these cases. With both tools and a schema the
    // tools decide the output, the reverse of MiniMax-M3, though the grammar then holds from the
    // start.
    run_family_cases(k_lfm2, {
        { .why = "reasoning and answer", .req = {}, .output = "<think>r</think>a", .content = "a", .reasoning = "r" },
        { .why = "a Python-style call", .req = tools, .output = "x<|tool_call_start|>[get_weather(city=\"Paris\", days=2)]<|tool_call_end|>",
          .content = "x", .calls = { call_of("get_weather", R"({"city":"Paris","days":2})") },
          .grammar_from = "<|tool_call_start|>" },
        { .why = "a second block", .req = tools,
          .output = "<|tool_call_start|>[get_weather(city=\"A\")]<|tool_call_end|><|tool_call_start|>[get_weather(city=\"B\")]<|tool_call_end|>",
          .accepted = false },
        { .why = "tools win over a schema; the grammar is not lazy", .req = { .tools = &k_weather, .schema = R"({"type":"integer"})" },
          .output = "<|tool_call_start|>[get_weather(city=\"A\")]<|tool_call_end|>",
          .calls = { call_of("get_weather", R"({"city":"A"})") }, .grammar_from = "" },
        { .why = "a schema without tools", .req = { .schema = R"({"type":"integer"})" }, .output = "42", .content = "42",
          .grammar_from = "" },
    });
    run_family_cases(k_lfm2_5, {
        { .why = "no think tag in the source: the block is content", .req = {}, .output = "<think>r</think>a",
          .content = "<think>r</think>a" },
    });
    // The two sizes differ by two, which confirms that the sources select different variants of
    // the family and not the same one twice.
    EXPECT_EQ(render_req(templates_of(k_lfm2), {}).preserved_tokens.size(), 6u);
    EXPECT_EQ(render_req(templates_of(k_lfm2_5), {}).preserved_tokens.size(), 4u);

    common_chat_msg a   = chat_text_msg("assistant", "c");
    a.reasoning_content = "r";
    common_chat_templates_inputs in;
    in.messages = { chat_text_msg("user", "q"), a, chat_text_msg("user", "again") };
    // The reasoning of a past assistant message has to reach the template under the name thinking,
    // as that is the field the source reads.
    EXPECT_NE(common_chat_templates_apply(templates_of(k_lfm2).get(), in).prompt.find("<think>r</think>c"), std::string::npos);
}

TEST(chat_family_gigachat_v3, output_parses_to_the_message) {
    const request     tools{ .tools = &k_weather };
    // A call is a message of its own with a separate role, so its header first closes the text
    // before it. The header is repeated for each call.
    const std::string header = "<|message_sep|>\n\nfunction call<|role_sep|>\n";
    // The name must come before the arguments, although the order of keys means nothing in JSON. A
    // second call is refused even with parallel calls allowed.
    run_family_cases(k_gigachat_v3, {
        { .why = "plain text", .req = {}, .output = "Hello", .content = "Hello" },
        { .why = "text then a call", .req = tools, .output = "Sure" + header + R"({"name": "get_weather", "arguments": {"city": "A"}})",
          .content = "Sure", .calls = { call_of("get_weather", R"({"city":"A"})") }, .grammar_from = "<|message_sep|>" },
        { .why = "arguments before the name", .req = tools,
          .output = header + R"({"arguments": {"city": "A"}, "name": "get_weather"})", .accepted = false },
        { .why = "a second call", .req = { .tools = &k_weather, .parallel = true },
          .output = header + R"({"name": "get_weather", "arguments": {}})" + header + R"({"name": "get_weather", "arguments": {}})",
          .accepted = false },
    });
    // As with Functionary, a response format without tools gives no grammar.
    EXPECT_TRUE(render_req(templates_of(k_gigachat_v3), { .schema = R"({"type":"integer"})" }).grammar.empty());
}

// ---------------------------------------------------------------------------------------------------------------
// MiniCPM5

TEST(chat_family_minicpm5, output_parses_to_the_message) {
    const request     tools{ .tools = &k_weather };
    // The thought block comes first in every accepted output below, since this family's parser
    // demands it when reasoning is extracted. The newline after the end tag belongs to neither
    // reasoning nor content.
    const std::string think = "<think>r</think>\n";
    // The city is inserted unescaped, so a case can pass a CDATA section through it.
    auto call = [](const std::string & city) {
        return "<function name=\"get_weather\"><param name=\"city\">" + city + "</param><param name=\"days\">3</param></function>";
    };
    // Inside a CDATA section the closing param tag is ordinary text, and the section's own markers
    // are removed from the value. Arguments may come in any order and repeat, and the case that
    // gives days twice also lacks the required city, so the parser does not insist on required
    // arguments.
    run_family_cases(k_minicpm5, {
        { .why = "reasoning and answer", .req = {}, .output = think + "Hi", .content = "Hi", .reasoning = "r" },
        { .why = "the thought block is required with reasoning", .req = {}, .output = "Hi", .accepted = false },
        { .why = "a plain string value", .req = tools, .output = think + "x" + call("Paris"), .content = "x", .reasoning = "r",
          .calls = { call_of("get_weather", R"({"city":"Paris","days":3})") }, .grammar_from = "<function" },
        { .why = "a CDATA value may hold the closing tag", .req = tools, .output = think + call("<![CDATA[a</param>b]]>"),
          .reasoning = "r", .calls = { call_of("get_weather", R"({"city":"a</param>b","days":3})") } },
        { .why = "arguments in any order, repeated", .req = tools,
          .output = think + "<function name=\"get_weather\"><param name=\"days\">1</param><param name=\"days\">2</param></function>",
          .reasoning = "r", .calls = { call_of("get_weather", R"({"days":1,"days":2})") } },
        { .why = "a second call without parallel calls", .req = tools, .output = think + call("A") + call("B"), .accepted = false },
        { .why = "required: the grammar is not lazy", .req = { .tools = &k_weather, .tool_choice = COMMON_CHAT_TOOL_CHOICE_REQUIRED },
          .output = think + call("A"), .reasoning = "r", .calls = { call_of("get_weather", R"({"city":"A","days":3})") },
          .grammar_from = "" },
    });
}

// ---------------------------------------------------------------------------------------------------------------
// continuing the final message: every family's opening and closing texts, and its parser reading them back

TEST(chat_family_continuation, the_continued_message_opens_the_generation_prompt_and_parses_back) {
    // One row holds the exact text a family writes for a continued message with reasoning r and
    // content c.
    struct row {
        const char * why;
        const char * src;
        std::string  generation_prompt;
        // Differs from r in two ways: it gains a newline where the family closes its think block
        // on a new line, and it is empty where the family has no place for reasoning.
        const char * reasoning; // what the parser reads back from the continued reasoning r
    };
    // The opening texts come from the template and the rest from the family's code. Ministral 3
    // shows this best: its source has no generation prompt, so the text starts at the think
    // marker. GPT-OSS has to end the analysis message and open a final one, and Functionary must
    // name the recipient before the content.
    const row rows[] = {
        { "Qwen3-Coder", k_qwen3_coder, "<|im_start|>assistant\n<think>\nr\n</think>\n\nc", "r\n" },
        { "DeepSeek", k_deepseek_v3_2, "<\xEF\xBD\x9C" "Assistant\xEF\xBD\x9C><think>r</think>c", "r" },
        { "GPT-OSS", k_gpt_oss,
          "<|start|>assistant<|channel|>analysis<|message|>r<|end|><|start|>assistant<|channel|>final<|message|>c", "r" },
        { "Gemma4", k_gemma4, "<|turn>model\n<|channel>thought\nr<channel|>c", "r" },
        { "MiniMax-M3", k_minimax_m3, "]~b]ai\n<mm:think>r</mm:think>c", "r" },
        { "Ministral 3", k_ministral_3, "[THINK]r[/THINK]c", "r" },
        { "Functionary v3.2: no reasoning", k_functionary, "<|start_header_id|>assistant<|end_header_id|>\n\n>>>all\nc", "" },
        { "Kimi K2", k_kimi_k2, "<|im_assistant|>assistant<|im_middle|><think>r</think>c", "r" },
        { "Cohere2 MoE", k_cohere2moe,
          "<|START_OF_TURN_TOKEN|><|CHATBOT_TOKEN|><|START_THINKING|>r<|END_THINKING|><|START_TEXT|>c", "r" },
        { "LFM2", k_lfm2, "<|im_start|>assistant\n<think>r</think>c", "r" },
        { "GigaChat V3: no reasoning", k_gigachat_v3, "assistant<|role_sep|>\nc", "" },
        { "MiniCPM5", k_minicpm5, "<|im_start|>assistant\n<think>\nr\n</think>\n\nc", "r\n" },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.why);
        // Default request: reasoning is extracted, and neither tools nor a schema are set, so the
        // parser reads reasoning and plain content.
        common_chat_templates_inputs in = inputs_of({});
        common_chat_msg              cont;
        cont.role              = "assistant";
        cont.reasoning_content = "r";
        cont.content           = "c";
        in.messages.push_back(cont);
        in.continue_final_message = COMMON_CHAT_CONTINUATION_CONTENT;
        const auto p              = common_chat_templates_apply(templates_of(r.src).get(), in);
        // An exact comparison, as a lost or added newline here would change what the model sees
        // before its first token.
        EXPECT_EQ(p.generation_prompt, r.generation_prompt);
        EXPECT_TRUE(p.prompt.ends_with(p.generation_prompt)) << p.prompt;
        // The output is just the new part. The parser sees the generation prompt first, so the
        // content joins c from the prompt with the output and reads "c more", and the reasoning
        // comes entirely from the prompt.
        const auto m = parse_saved(p, " more");
        EXPECT_EQ(m.content, "c more");
        EXPECT_EQ(m.reasoning_content, r.reasoning);
    }
}

} // namespace
