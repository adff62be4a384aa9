// Built-in chat templates: names, detection from a name or a template's source, formatting and the public entry.

#include "vomba-chat.h"
#include "vomba.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using msgs = std::vector<vomba_chat_message>;

// Builds the pointer list the formatter takes, one entry per message in the same order. The
// pointers lead into m itself, so m must outlive the result and must not grow meanwhile. A braced
// or temporary list is fine only while the full expression that uses it runs.
std::vector<const vomba_chat_message *> ptrs(const msgs & m) {
    std::vector<const vomba_chat_message *> p;
    for (const auto & x : m) p.push_back(&x);
    return p;
}

// Runs the formatter on an output that starts empty and checks on the side that the returned count
// equals the bytes written. A value without a formatter returns -1 against a size of 0, so it
// fails here as well as in the caller's text comparison. The check is an EXPECT, so the text is
// still returned and compared.
std::string apply(llm_chat_template t, const msgs & m, bool add_ass) {
    std::string out;
    const int32_t n = llm_chat_apply_template(t, ptrs(m), out, add_ass);
    EXPECT_EQ(n, (int32_t) out.size());
    return out;
}

// The name of a template value, empty for the nameless one.
std::string name_of(llm_chat_template t) {
    // The returned count is the length of the whole list, even when the array is shorter, and the
    // loop below trusts it as its bound. The array must therefore stay at least as long as the
    // list: 64 slots for 54 names at present.
    const char * names[64];
    const int32_t n = vomba_chat_builtin_templates(names, 64);
    for (int32_t i = 0; i < n; i++) {
        // The lookup throws on an unknown name, but here it gets only names the library has just
        // listed. As each named value has exactly one name, the first match is the only one.
        if (llm_chat_template_from_str(names[i]) == t) return names[i];
    }
    // Reached by LLM_CHAT_TEMPLATE_USERPROMPT, which has no entry in the list. The golden test
    // reads the empty result as a cue to reach that template through a marker instead of a name.
    return "";
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// names and detection

TEST(chat_names, list_is_sorted_and_counted_without_writing_past_len) {
    // The result is the number of names that exist, not the number stored, so a caller can ask
    // with no array first and then allocate. Adding a template name means changing 54 throughout
    // this test.
    EXPECT_EQ(vomba_chat_builtin_templates(nullptr, 0), 54);
    EXPECT_EQ(vomba_chat_builtin_templates(nullptr, 5), 54) << "no array: nothing written";

    // The array is one slot longer than the length passed. The fourth entry is a guard: if it
    // still reads "guard" afterwards, the call stopped after three names although 54 were
    // available.
    const char * three[4] = { nullptr, nullptr, nullptr, "guard" };
    EXPECT_EQ(vomba_chat_builtin_templates(three, 3), 54);
    EXPECT_STREQ(three[0], "bailing");
    EXPECT_STREQ(three[1], "bailing-think");
    EXPECT_STREQ(three[2], "bailing2");
    EXPECT_STREQ(three[3], "guard");

    // The slots start uninitialised and the checks below read all of them, hence an ASSERT on the
    // count: with a different result the test must stop here instead of comparing stray pointers.
    const char * all[54];
    ASSERT_EQ(vomba_chat_builtin_templates(all, 54), 54);
    // Strictly less, so the check rules out duplicates as well as disorder. The order is by bytes:
    // "bailing" comes before "bailing-think" because it is a prefix, and that comes before
    // "bailing2" because '-' (0x2D) is below '2' (0x32).
    for (int i = 1; i < 54; i++) EXPECT_LT(strcmp(all[i - 1], all[i]), 0) << all[i - 1] << " / " << all[i];
    // every value but the nameless one has exactly one name
    std::vector<int> seen(LLM_CHAT_TEMPLATE_UNKNOWN, 0);
    // Uses the looked-up value as an index, so every listed name must map below
    // LLM_CHAT_TEMPLATE_UNKNOWN, which is the length of the vector. A listed name that the lookup
    // does not know would throw and fail the test.
    for (const char * n : all) seen[llm_chat_template_from_str(n)]++;
    // Walks the values and not the names, so a new value without a name shows up as 0 and two
    // names for one value as 2. With 54 names counted once each and one nameless value,
    // LLM_CHAT_TEMPLATE_UNKNOWN comes out as 55.
    for (int v = 0; v < LLM_CHAT_TEMPLATE_UNKNOWN; v++) {
        EXPECT_EQ(seen[v], v == LLM_CHAT_TEMPLATE_USERPROMPT ? 0 : 1) << "value " << v;
    }
}

// The lookup compares the whole name exactly: a capital letter, a trailing blank or an empty
// string is a miss. A miss is an exception and not LLM_CHAT_TEMPLATE_UNKNOWN; it is detection that
// turns the same "Vomba3" into the unknown value.
TEST(chat_names, unknown_name_is_out_of_range) {
    EXPECT_EQ(llm_chat_template_from_str("vomba3"), LLM_CHAT_TEMPLATE_VOMBA_3);
    EXPECT_THROW(llm_chat_template_from_str("Vomba3"), std::out_of_range);
    EXPECT_THROW(llm_chat_template_from_str("chatml "), std::out_of_range);
    EXPECT_THROW(llm_chat_template_from_str(""), std::out_of_range);
}

// One input for detection and the value it must give. The text may be a template name or a piece
// of template source, since detection accepts both in the same argument.
struct detect_case {
    const char *      text;
    llm_chat_template want;
    // Shown only in the failure trace; it takes no part in the comparison.
    const char *      why;
};

// Names are tried before markers: "mistral-v7-tekken" is found as a name, while "mistral" is none
// and falls to the bracketed family. Markers are then tested in a fixed order, and rows that carry
// several pin down that order. "<|assistant|><|user|></s>" gives FALCON_3; adding
// "<|tool_declare|>" gives EXAONE_MOE; adding "<|end|>" instead gives PHI_3, whose test comes
// earlier. Reordering the tests in the detector can thus change results without touching any
// marker. A family whose inner tests all miss does not end the search, as the rows ending in "goes
// on" show.
const detect_case k_detect_cases[] = {
    { "vomba3", LLM_CHAT_TEMPLATE_VOMBA_3, "a name" },
    { "Vomba3", LLM_CHAT_TEMPLATE_UNKNOWN, "names are case-sensitive; no marker either" },
    { "mistral-v7-tekken", LLM_CHAT_TEMPLATE_MISTRAL_V7_TEKKEN, "reached by name only" },
    { "deepseek-ocr", LLM_CHAT_TEMPLATE_DEEPSEEK_OCR, "reached by name only" },
    { "mistral", LLM_CHAT_TEMPLATE_VOMBA_2, "not a name, but begins with mistral" },
    { "", LLM_CHAT_TEMPLATE_UNKNOWN, "empty text" },
    { "{{ '<|im_start|>' }}[INST]", LLM_CHAT_TEMPLATE_CHATML, "im_start wins over the bracketed family" },
    { "<|im_start|><|im_sep|>", LLM_CHAT_TEMPLATE_PHI_4, "im_start with im_sep" },
    { "<|im_start|><end_of_utterance>", LLM_CHAT_TEMPLATE_SMOLVLM, "im_start with end of utterance" },
    { "[INST] [SYSTEM_PROMPT]", LLM_CHAT_TEMPLATE_MISTRAL_V7, "system prompt marker" },
    { "x [INST] [AVAILABLE_TOOLS]", LLM_CHAT_TEMPLATE_MISTRAL_V1, "tools with a space before [INST]" },
    { "\"[INST]\"[AVAILABLE_TOOLS]", LLM_CHAT_TEMPLATE_MISTRAL_V3_TEKKEN, "tools with the quoted word" },
    { "[INST][AVAILABLE_TOOLS]", LLM_CHAT_TEMPLATE_MISTRAL_V3, "tools, neither spaced nor quoted" },
    { "mistral' [INST] ' + system_message", LLM_CHAT_TEMPLATE_MISTRAL_V1, "system message form, spaced" },
    { "[INST] {{ content.strip() }}", LLM_CHAT_TEMPLATE_VOMBA_2_SYS_STRIP, "strip" },
    { "{{ bos_token + '[INST] ' }}", LLM_CHAT_TEMPLATE_VOMBA_2_SYS_BOS, "bos before the instruction" },
    { "[INST] <<SYS>>", LLM_CHAT_TEMPLATE_VOMBA_2_SYS, "system block" },
    { "[INST]", LLM_CHAT_TEMPLATE_VOMBA_2, "plain bracketed instruction" },
    { "<|assistant|><|end|>", LLM_CHAT_TEMPLATE_PHI_3, "assistant and end" },
    { "<|assistant|><|user|></s>", LLM_CHAT_TEMPLATE_FALCON_3, "assistant, user, end of sentence" },
    { "<|assistant|><|user|></s><|tool_declare|>", LLM_CHAT_TEMPLATE_EXAONE_MOE, "with tool declarations" },
    { "<|assistant|><|user|></s><|end|>", LLM_CHAT_TEMPLATE_PHI_3, "with end: the earlier test wins" },
    { "[gMASK]<sop><|assistant|><|user|>", LLM_CHAT_TEMPLATE_CHATGLM_4, "chatglm4 before the assistant/user test" },
    { "<|assistant|><|user|>", LLM_CHAT_TEMPLATE_GLMEDGE, "assistant and user only" },
    { "<|{{ item['role'] }}|><|begin_of_image|>", LLM_CHAT_TEMPLATE_GLMEDGE, "role expression and image" },
    { "<|user|><|endoftext|>", LLM_CHAT_TEMPLATE_ZEPHYR, "user and end of text" },
    { "{{ bos_token + message['role'] }}", LLM_CHAT_TEMPLATE_MONARCH, "bos and role" },
    { "<start_of_turn>", LLM_CHAT_TEMPLATE_GEMMA, "start of turn" },
    { "{{ '\\n\\nAssistant: ' + eos_token }}", LLM_CHAT_TEMPLATE_ORION, "escaped line feeds as in the source" },
    { "{{ '\n\nAssistant: ' + eos_token }}", LLM_CHAT_TEMPLATE_UNKNOWN, "real line feeds are not the marker" },
    { "GPT4 Correct ", LLM_CHAT_TEMPLATE_OPENCHAT, "openchat" },
    { "USER: ASSISTANT: ", LLM_CHAT_TEMPLATE_VICUNA, "vicuna" },
    { "SYSTEM: USER: ASSISTANT: ", LLM_CHAT_TEMPLATE_VICUNA_ORCA, "vicuna with system" },
    { "### Instruction:<|EOT|>", LLM_CHAT_TEMPLATE_DEEPSEEK, "deepseek" },
    { "<|START_OF_TURN_TOKEN|><|USER_TOKEN|>", LLM_CHAT_TEMPLATE_COMMAND_R, "command-r" },
    { "<|start_header_id|><|end_header_id|>", LLM_CHAT_TEMPLATE_VOMBA_3, "header ids" },
    { "[gMASK]sop", LLM_CHAT_TEMPLATE_CHATGLM_3, "chatglm3" },
    { "<用户>", LLM_CHAT_TEMPLATE_MINICPM, "minicpm" },
    { "'Assistant: ' + message['content'] + eos_token", LLM_CHAT_TEMPLATE_DEEPSEEK_2, "deepseek2" },
    { "<｜Assistant｜><｜User｜><｜end▁of▁sentence｜>", LLM_CHAT_TEMPLATE_DEEPSEEK_3, "full-width bars" },
    { "<|Assistant|><|User|><|end of sentence|>", LLM_CHAT_TEMPLATE_UNKNOWN, "ASCII bars are not the marker" },
    { "[|system|][|assistant|][|endofturn|]", LLM_CHAT_TEMPLATE_EXAONE_3, "exaone3" },
    { "[|system|][|assistant|][|endofturn|][|tool|]", LLM_CHAT_TEMPLATE_EXAONE_4, "exaone with tools" },
    { "rwkv-world-template", LLM_CHAT_TEMPLATE_RWKV_WORLD, "contains the name" },
    { "{{- 'User: ' + message['content']|trim + '\\n\\n' -}}", LLM_CHAT_TEMPLATE_RWKV_WORLD, "rwkv user line" },
    { "<|start_of_role|>", LLM_CHAT_TEMPLATE_GRANITE, "granite" },
    { "<|start_of_role|><tools>", LLM_CHAT_TEMPLATE_GRANITE_4_1, "granite with tools" },
    { "<|start_of_role|><tool_call>g4_default_system_message", LLM_CHAT_TEMPLATE_GRANITE_4_0, "granite 4.0" },
    { "message['role'] + additional_special_tokens[0] + message['content'] + additional_special_tokens[1]",
      LLM_CHAT_TEMPLATE_GIGACHAT, "gigachat" },
    { "<|role_start|>", LLM_CHAT_TEMPLATE_MEGREZ, "megrez" },
    { " Ассистент:", LLM_CHAT_TEMPLATE_YANDEX, "yandex" },
    { "Ассистент:", LLM_CHAT_TEMPLATE_UNKNOWN, "yandex without the leading space" },
    { "<role>ASSISTANT</role>'HUMAN'", LLM_CHAT_TEMPLATE_BAILING, "bailing" },
    { "<role>ASSISTANT</role>\"HUMAN\"<think>", LLM_CHAT_TEMPLATE_BAILING_THINK, "bailing-think" },
    { "<role>ASSISTANT</role><role>HUMAN</role><|role_end|>", LLM_CHAT_TEMPLATE_BAILING2, "bailing2" },
    { "<role>ASSISTANT</role><|header_start|><|header_end|>", LLM_CHAT_TEMPLATE_VOMBA4, "no bailing match goes on" },
    { "<|header_start|><|header_end|>", LLM_CHAT_TEMPLATE_VOMBA4, "vomba4" },
    { "<|endofuserprompt|>", LLM_CHAT_TEMPLATE_USERPROMPT, "the nameless template" },
    { "<|extra_0|><|extra_4|>", LLM_CHAT_TEMPLATE_HUNYUAN_MOE, "hunyuan-moe" },
    { "<|start|><|channel|>", LLM_CHAT_TEMPLATE_GPT_OSS, "gpt-oss" },
    { "<｜hy_Assistant｜><｜hy_begin▁of▁sentence｜>", LLM_CHAT_TEMPLATE_HUNYUAN_VL, "hunyuan-vl" },
    { "<｜hy_Assistant｜><｜hy_place▁holder▁no▁3｜>", LLM_CHAT_TEMPLATE_HUNYUAN_DENSE, "hunyuan-dense" },
    { "<｜hy_Assistant｜><seed:bos>", LLM_CHAT_TEMPLATE_SEED_OSS, "no hunyuan match goes on" },
    { "<|im_assistant|>assistant<|im_middle|>", LLM_CHAT_TEMPLATE_KIMI_K2, "kimi-k2" },
    { "<seed:bos>", LLM_CHAT_TEMPLATE_SEED_OSS, "seed" },
    { "'Assistant: '  + message['content'] + '<|separator|>", LLM_CHAT_TEMPLATE_GROK_2, "two spaces" },
    { "'Assistant: ' + message['content'] + '<|separator|>", LLM_CHAT_TEMPLATE_UNKNOWN, "one space is not grok" },
    { "[unused9]系统：[unused10]", LLM_CHAT_TEMPLATE_PANGU_EMBED, "pangu" },
    { "<|begin|><|end|><|content|>", LLM_CHAT_TEMPLATE_SOLAR_OPEN, "solar-open" },
    { "{% for m in messages %}{{ m.content }}{% endfor %}", LLM_CHAT_TEMPLATE_UNKNOWN, "no marker" },
};

// All rows run in one test. The check is an EXPECT, so a wrong row does not hide those after it,
// and one changed marker test shows every row it affects.
TEST(chat_detect, table) {
    for (const auto & c : k_detect_cases) {
        // Names the row in any failure raised before the end of this loop pass. Without it a
        // failure would show two enum values and no hint of the text that led to them.
        SCOPED_TRACE(testing::Message() << "'" << c.text << "': " << c.why);
        EXPECT_EQ(llm_chat_detect_template(c.text), c.want);
    }
}

// ---------------------------------------------------------------------------------------------------------------
// formatting: every template on one conversation, with and without the generation prompt

struct golden_case {
    // Identifies the formatter and also serves as an index into the coverage list, so it must be a
    // real value below LLM_CHAT_TEMPLATE_UNKNOWN.
    llm_chat_template tmpl;
    // The complete expected output, compared byte for byte, including a fixed prefix such as
    // "[gMASK]sop" and the trailing line feeds.
    const char *      prompt; // without the generation prompt
    // Empty where the flag changes nothing, for instance because the last user turn already ends
    // with the reply opener: VOMBA_2 closes with "[/INST]" either way. Keeping this part separate
    // states a rule for this conversation: the flag may only append and must leave the earlier
    // text as it was.
    const char *      gen;    // what the generation prompt appends
};

// system "S", user " U " (spaces show trimming), assistant "A", user "V"
const golden_case k_golden_cases[] = {
    { LLM_CHAT_TEMPLATE_CHATML,
      "<|im_start|>system\nS<|im_end|>\n<|im_start|>user\n U <|im_end|>\n<|im_start|>assistant\nA<|im_end|>\n"
      "<|im_start|>user\nV<|im_end|>\n",
      "<|im_start|>assistant\n" },
    { LLM_CHAT_TEMPLATE_VOMBA_2, "[INST] S\n U  [/INST]A</s>[INST] V [/INST]", "" },
    { LLM_CHAT_TEMPLATE_VOMBA_2_SYS, "[INST] <<SYS>>\nS\n<</SYS>>\n\n U  [/INST]A</s>[INST] V [/INST]", "" },
    { LLM_CHAT_TEMPLATE_VOMBA_2_SYS_BOS, "[INST] <<SYS>>\nS\n<</SYS>>\n\n U  [/INST]A</s><s>[INST] V [/INST]", "" },
    { LLM_CHAT_TEMPLATE_VOMBA_2_SYS_STRIP, "[INST] <<SYS>>\nS\n<</SYS>>\n\nU [/INST]A</s>[INST] V [/INST]", "" },
    { LLM_CHAT_TEMPLATE_MISTRAL_V1, " [INST] S\n\n U  [/INST] A</s> [INST] V [/INST]", "" },
    { LLM_CHAT_TEMPLATE_MISTRAL_V3, "[INST] S\n\n U [/INST] A</s>[INST] V[/INST]", "" },
    { LLM_CHAT_TEMPLATE_MISTRAL_V3_TEKKEN, "[INST]S\n\n U [/INST]A</s>[INST]V[/INST]", "" },
    { LLM_CHAT_TEMPLATE_MISTRAL_V7, "[SYSTEM_PROMPT] S[/SYSTEM_PROMPT][INST]  U [/INST] A</s>[INST] V[/INST]", "" },
    { LLM_CHAT_TEMPLATE_MISTRAL_V7_TEKKEN, "[SYSTEM_PROMPT]S[/SYSTEM_PROMPT][INST] U [/INST]A</s>[INST]V[/INST]", "" },
    { LLM_CHAT_TEMPLATE_PHI_3, "<|system|>\nS<|end|>\n<|user|>\n U <|end|>\n<|assistant|>\nA<|end|>\n<|user|>\nV<|end|>\n",
      "<|assistant|>\n" },
    { LLM_CHAT_TEMPLATE_PHI_4,
      "<|im_start|>system<|im_sep|>S<|im_end|><|im_start|>user<|im_sep|> U <|im_end|>"
      "<|im_start|>assistant<|im_sep|>A<|im_end|><|im_start|>user<|im_sep|>V<|im_end|>",
      "<|im_start|>assistant<|im_sep|>" },
    { LLM_CHAT_TEMPLATE_FALCON_3, "<|system|>\nS\n<|user|>\n U \n<|assistant|>\nA\n<|user|>\nV\n", "<|assistant|>\n" },
    { LLM_CHAT_TEMPLATE_ZEPHYR,
      "<|system|>\nS<|endoftext|>\n<|user|>\n U <|endoftext|>\n<|assistant|>\nA<|endoftext|>\n<|user|>\nV<|endoftext|>\n",
      "<|assistant|>\n" },
    { LLM_CHAT_TEMPLATE_MONARCH, "system\nS</s>\n<s>user\n U </s>\n<s>assistant\nA</s>\n<s>user\nV</s>\n",
      "<s>assistant\n" },
    { LLM_CHAT_TEMPLATE_GEMMA,
      "<start_of_turn>user\nS\n\nU<end_of_turn>\n<start_of_turn>model\nA<end_of_turn>\n<start_of_turn>user\nV<end_of_turn>\n",
      "<start_of_turn>model\n" },
    { LLM_CHAT_TEMPLATE_ORION, "Human: S\n\n U \n\nAssistant: </s>A</s>Human: V\n\nAssistant: </s>", "" },
    { LLM_CHAT_TEMPLATE_OPENCHAT,
      "S<|end_of_turn|>GPT4 Correct User:  U <|end_of_turn|>GPT4 Correct Assistant: A<|end_of_turn|>"
      "GPT4 Correct User: V<|end_of_turn|>",
      "GPT4 Correct Assistant:" },
    { LLM_CHAT_TEMPLATE_VICUNA, "S\n\nUSER:  U \nASSISTANT: A</s>\nUSER: V\n", "ASSISTANT:" },
    { LLM_CHAT_TEMPLATE_VICUNA_ORCA, "SYSTEM: S\nUSER:  U \nASSISTANT: A</s>\nUSER: V\n", "ASSISTANT:" },
    { LLM_CHAT_TEMPLATE_DEEPSEEK, "S### Instruction:\n U \n### Response:\nA\n<|EOT|>\n### Instruction:\nV\n",
      "### Response:\n" },
    { LLM_CHAT_TEMPLATE_DEEPSEEK_2, "S\n\nUser:  U \n\nAssistant: A<｜end▁of▁sentence｜>User: V\n\n", "Assistant:" },
    { LLM_CHAT_TEMPLATE_DEEPSEEK_3, "S\n\n<｜User｜> U <｜Assistant｜>A<｜end▁of▁sentence｜><｜User｜>V", "<｜Assistant｜>" },
    { LLM_CHAT_TEMPLATE_DEEPSEEK_OCR, "S U AV", "" },
    { LLM_CHAT_TEMPLATE_COMMAND_R,
      "<|START_OF_TURN_TOKEN|><|SYSTEM_TOKEN|>S<|END_OF_TURN_TOKEN|><|START_OF_TURN_TOKEN|><|USER_TOKEN|>U"
      "<|END_OF_TURN_TOKEN|><|START_OF_TURN_TOKEN|><|CHATBOT_TOKEN|>A<|END_OF_TURN_TOKEN|>"
      "<|START_OF_TURN_TOKEN|><|USER_TOKEN|>V<|END_OF_TURN_TOKEN|>",
      "<|START_OF_TURN_TOKEN|><|CHATBOT_TOKEN|>" },
    { LLM_CHAT_TEMPLATE_VOMBA_3,
      "<|start_header_id|>system<|end_header_id|>\n\nS<|eot_id|><|start_header_id|>user<|end_header_id|>\n\nU<|eot_id|>"
      "<|start_header_id|>assistant<|end_header_id|>\n\nA<|eot_id|><|start_header_id|>user<|end_header_id|>\n\nV<|eot_id|>",
      "<|start_header_id|>assistant<|end_header_id|>\n\n" },
    { LLM_CHAT_TEMPLATE_CHATGLM_3, "[gMASK]sop<|system|>\n S<|user|>\n  U <|assistant|>\n A<|user|>\n V", "<|assistant|>" },
    { LLM_CHAT_TEMPLATE_CHATGLM_4, "[gMASK]<sop><|system|>\nS<|user|>\n U <|assistant|>\nA<|user|>\nV", "<|assistant|>\n" },
    { LLM_CHAT_TEMPLATE_GLMEDGE, "<|system|>\nS<|user|>\n U <|assistant|>\nA<|user|>\nV", "<|assistant|>" },
    { LLM_CHAT_TEMPLATE_MINICPM, "S<用户>U<AI>A<用户>V<AI>", "" },
    { LLM_CHAT_TEMPLATE_EXAONE_3, "[|system|]S[|endofturn|]\n[|user|]U\n[|assistant|]A[|endofturn|]\n[|user|]V\n",
      "[|assistant|]" },
    { LLM_CHAT_TEMPLATE_EXAONE_4, "[|system|]S[|endofturn|]\n[|user|]U\n[|assistant|]A[|endofturn|]\n[|user|]V\n",
      "[|assistant|]" },
    { LLM_CHAT_TEMPLATE_EXAONE_MOE,
      "<|system|>\nS<|endofturn|>\n<|user|>\nU<|endofturn|>\n<|assistant|>\nA<|endofturn|>\n<|user|>\nV<|endofturn|>\n",
      "<|assistant|>\n" },
    { LLM_CHAT_TEMPLATE_RWKV_WORLD, "System: S\n\nUser: U\n\nAssistant: A\n\nUser: V\n\nAssistant:", "" },
    { LLM_CHAT_TEMPLATE_GRANITE,
      "<|start_of_role|>system<|end_of_role|>S<|end_of_text|>\n<|start_of_role|>user<|end_of_role|> U <|end_of_text|>\n"
      "<|start_of_role|>assistant<|end_of_role|>A<|end_of_text|>\n<|start_of_role|>user<|end_of_role|>V<|end_of_text|>\n",
      "<|start_of_role|>assistant<|end_of_role|>" },
    { LLM_CHAT_TEMPLATE_GRANITE_4_0,
      "<|start_of_role|>system<|end_of_role|>S<|end_of_text|>\n<|start_of_role|>user<|end_of_role|> U <|end_of_text|>\n"
      "<|start_of_role|>assistant<|end_of_role|>A<|end_of_text|>\n<|start_of_role|>user<|end_of_role|>V<|end_of_text|>\n",
      "<|start_of_role|>assistant<|end_of_role|>" },
    { LLM_CHAT_TEMPLATE_GRANITE_4_1,
      "<|start_of_role|>system<|end_of_role|>S<|end_of_text|>\n<|start_of_role|>user<|end_of_role|> U <|end_of_text|>\n"
      "<|start_of_role|>assistant<|end_of_role|>A<|end_of_text|>\n<|start_of_role|>user<|end_of_role|>V<|end_of_text|>\n",
      "<|start_of_role|>assistant<|end_of_role|>" },
    { LLM_CHAT_TEMPLATE_GIGACHAT,
      "<s>S<|message_sep|>user<|role_sep|> U <|message_sep|>available functions<|role_sep|>[]<|message_sep|>"
      "assistant<|role_sep|>A<|message_sep|>user<|role_sep|>V<|message_sep|>available functions<|role_sep|>[]"
      "<|message_sep|>",
      "assistant<|role_sep|>" },
    { LLM_CHAT_TEMPLATE_MEGREZ,
      "<|role_start|>system<|role_end|>S<|turn_end|><|role_start|>user<|role_end|> U <|turn_end|>"
      "<|role_start|>assistant<|role_end|>A<|turn_end|><|role_start|>user<|role_end|>V<|turn_end|>",
      "<|role_start|>assistant<|role_end|>" },
    { LLM_CHAT_TEMPLATE_YANDEX, " Пользователь:  U \n\n Ассистент: A\n\n Пользователь: V\n\n", " Ассистент:[SEP]" },
    { LLM_CHAT_TEMPLATE_BAILING, "<role>SYSTEM</role>S<role>HUMAN</role> U <role>ASSISTANT</role>A<role>HUMAN</role>V",
      "<role>ASSISTANT</role>" },
    { LLM_CHAT_TEMPLATE_BAILING_THINK,
      "<role>SYSTEM</role>S<role>HUMAN</role> U <role>ASSISTANT</role>A<role>HUMAN</role>V",
      "<role>ASSISTANT</role><think>" },
    { LLM_CHAT_TEMPLATE_BAILING2,
      "<role>SYSTEM</role>S<|role_end|><role>HUMAN</role> U <|role_end|><role>ASSISTANT</role>A<|role_end|>"
      "<role>HUMAN</role>V<|role_end|>",
      "<role>ASSISTANT</role>" },
    { LLM_CHAT_TEMPLATE_VOMBA4,
      "<|header_start|>system<|header_end|>\n\nS<|eot|><|header_start|>user<|header_end|>\n\nU<|eot|>"
      "<|header_start|>assistant<|header_end|>\n\nA<|eot|><|header_start|>user<|header_end|>\n\nV<|eot|>",
      "<|header_start|>assistant<|header_end|>\n\n" },
    { LLM_CHAT_TEMPLATE_SMOLVLM,
      "<|im_start|>S\n\nUser:  U <end_of_utterance>\nAssistant: A<end_of_utterance>\nUser: V<end_of_utterance>\n",
      "Assistant:" },
    { LLM_CHAT_TEMPLATE_USERPROMPT,
      "<|system|>S<|endofsystem|><|userprompt|> U <|endofuserprompt|><|response|>A<|endofresponse|>"
      "<|userprompt|>V<|endofuserprompt|>",
      "<|response|>" },
    { LLM_CHAT_TEMPLATE_HUNYUAN_MOE, "<|startoftext|>S<|extra_4|><|startoftext|> U <|extra_0|>A<|eos|><|startoftext|>V<|extra_0|>",
      "" },
    { LLM_CHAT_TEMPLATE_GPT_OSS,
      "<|start|>system<|message|>S<|end|><|start|>user<|message|> U <|end|><|start|>assistant<|message|>A<|return|>"
      "<|start|>user<|message|>V<|end|>",
      "<|start|>assistant" },
    { LLM_CHAT_TEMPLATE_HUNYUAN_DENSE,
      "S<｜hy_place▁holder▁no▁3｜><｜hy_User｜> U <｜hy_Assistant｜><｜hy_Assistant｜>A<｜hy_place▁holder▁no▁2｜>"
      "<｜hy_User｜>V<｜hy_Assistant｜>",
      "" },
    { LLM_CHAT_TEMPLATE_HUNYUAN_VL,
      "<｜hy_begin▁of▁sentence｜>S<｜hy_place▁holder▁no▁3｜> U <｜hy_User｜>A<｜hy_Assistant｜>V<｜hy_User｜>", "" },
    { LLM_CHAT_TEMPLATE_KIMI_K2,
      "<|im_system|>system<|im_middle|>S<|im_end|><|im_user|>user<|im_middle|> U <|im_end|>"
      "<|im_assistant|>assistant<|im_middle|>A<|im_end|><|im_user|>user<|im_middle|>V<|im_end|>",
      "<|im_assistant|>assistant<|im_middle|>" },
    { LLM_CHAT_TEMPLATE_SEED_OSS,
      "<seed:bos>system\nS<seed:eos><seed:bos>user\n U <seed:eos><seed:bos>assistant\nA<seed:eos><seed:bos>user\nV<seed:eos>",
      "<seed:bos>assistant\n" },
    { LLM_CHAT_TEMPLATE_GROK_2,
      "System: S<|separator|>\n\nHuman: U<|separator|>\n\nAssistant: A<|separator|>\n\nHuman: V<|separator|>\n\n",
      "Assistant:" },
    { LLM_CHAT_TEMPLATE_PANGU_EMBED, "[unused9]系统：S[unused10][unused9]用户： U [unused10][unused9]助手：A[unused10]"
                                     "[unused9]用户：V[unused10]",
      "[unused9]助手：" },
    { LLM_CHAT_TEMPLATE_SOLAR_OPEN,
      "<|begin|>system<|content|>S<|end|><|begin|>user<|content|> U <|end|><|begin|>assistant<|content|>A<|end|>"
      "<|begin|>user<|content|>V<|end|>",
      "<|begin|>assistant" },
};

// Checks each template through both routes, the internal formatter and the public entry, against
// the same expected text, and at the end that no template value lacks a row.
TEST(chat_format, golden_prompt_of_every_template) {
    // The shape matters. The leading system message shows whether a template gives it a turn or
    // folds it into the first user turn, and the second user message shows that folded text is
    // used once: GEMMA puts "S" before "U" but not before "V". That message also follows a
    // finished reply, which is where VOMBA_2_SYS_BOS writes "<s>" again. The blanks in " U " tell
    // trimming apart from spacing the template adds: "U  [/INST]" in VOMBA_2 is one blank from
    // each.
    const msgs conv = { { "system", "S" }, { "user", " U " }, { "assistant", "A" }, { "user", "V" } };
    // LLM_CHAT_TEMPLATE_UNKNOWN serves as the number of real values here, which holds as long as
    // it stays directly after the last of them.
    std::vector<bool> covered(LLM_CHAT_TEMPLATE_UNKNOWN, false);
    for (const auto & c : k_golden_cases) {
        covered[c.tmpl] = true;
        // Needed twice: to make the trace readable, where it is empty for the nameless template,
        // and to choose the key for the public entry below.
        const std::string name = name_of(c.tmpl);
        SCOPED_TRACE(testing::Message() << "template " << (int) c.tmpl << " '" << name << "'");
        EXPECT_EQ(apply(c.tmpl, conv, false), c.prompt);
        // The expected text is the first result plus the addition, so a formatter that drops or
        // rewrites something when the flag is set fails here even if its ending is right.
        EXPECT_EQ(apply(c.tmpl, conv, true), std::string(c.prompt) + c.gen);

        // the public entry reaches the same formatter by the name (or a marker for the nameless template)
        const std::string key = name.empty() ? "<|endofuserprompt|>" : name;
        // Measuring call: with no buffer and length 0 nothing is written and the full length comes
        // back, which sizes the buffer for the second call.
        const int32_t need = vomba_chat_apply_template(key.c_str(), conv.data(), conv.size(), true, nullptr, 0);
        // A failed measuring call gives -1, which as a size_t would be an enormous length and make
        // the string constructor throw. Clamped to 0 the buffer is empty, and the text comparison
        // below reports the failure with the trace intact.
        std::string buf((size_t) std::max(need, 0), '\0');
        // The length passed is exactly the size needed, with no room for a terminator. The call
        // must fill it completely and return the same count as when measuring.
        EXPECT_EQ(vomba_chat_apply_template(key.c_str(), conv.data(), conv.size(), true, buf.data(), (int32_t) buf.size()),
                  need);
        // Compares the whole buffer and not a C string, so a zero byte left inside or a missing
        // last byte is noticed.
        EXPECT_EQ(buf, std::string(c.prompt) + c.gen);
    }
    // Makes the table complete by force: a value added to the enum without a golden row fails here
    // with its number, even though the loop above never mentions it.
    for (int v = 0; v < LLM_CHAT_TEMPLATE_UNKNOWN; v++) EXPECT_TRUE(covered[v]) << "no golden prompt for value " << v;
}

// A conversation of its own for each row, for behaviour the shared golden conversation does not
// reach: empty lists, other roles, repeated or late system messages and white space.
struct format_case {
    llm_chat_template tmpl;
    // May be empty. The table lives for the whole program, so the pointers that ptrs takes into
    // this vector stay valid during the call.
    msgs              chat;
    // Asks for the generation prompt. Some templates ignore it: RWKV_WORLD opens the reply after a
    // last user turn whether it is set or not.
    bool              add_ass;
    // The whole output. An empty string means that formatting succeeded with nothing to write:
    // apply then demands a return value of 0, which is different from the -1 of a value without a
    // formatter.
    const char *      want;
    const char *      why;
};

// Some rows make sense only beside others. GEMMA with system "S" and "T" joins them without a
// separator, holds "ST" over the model's turn and writes it with a blank line before the next user
// text; with no user turn to come it is lost. BAILING2 and PANGU_EMBED both supply a system turn
// when the conversation opens with a user message, but with no messages only BAILING2 does. Roles
// a template does not know have no common treatment: VICUNA drops them, HUNYUAN_MOE takes them as
// user, SMOLVLM as assistant, and KIMI_K2 writes the content without an opener.
const format_case k_format_cases[] = {
    { LLM_CHAT_TEMPLATE_CHATML, {}, true, "<|im_start|>assistant\n", "no messages: only the generation prompt" },
    { LLM_CHAT_TEMPLATE_CHATML, {}, false, "", "no messages, no prompt" },
    { LLM_CHAT_TEMPLATE_CHATML, { { "", "" } }, false, "<|im_start|>\n<|im_end|>\n", "empty role and content" },
    { LLM_CHAT_TEMPLATE_VOMBA_2, {}, true, "[INST] ", "the opener even without messages" },
    { LLM_CHAT_TEMPLATE_MISTRAL_V1, { { "user", "U" }, { "assistant", "A" } }, false, " [INST] U [/INST] A</s>", "v1 spacing" },
    { LLM_CHAT_TEMPLATE_MISTRAL_V3_TEKKEN, { { "user", "U" }, { "assistant", "A" } }, false, "[INST]U[/INST]A</s>",
      "tekken has no spaces" },
    { LLM_CHAT_TEMPLATE_MISTRAL_V3, { { "user", "U" }, { "assistant", " A\n" } }, false, "[INST] U[/INST] A</s>",
      "v3 trims the assistant" },
    { LLM_CHAT_TEMPLATE_MISTRAL_V1, { { "user", "U" }, { "assistant", " A\n" } }, false, " [INST] U [/INST]  A\n</s>",
      "v1 does not trim" },
    { LLM_CHAT_TEMPLATE_GEMMA, { { "system", "  S  " }, { "user", "U" }, { "assistant", "A" } }, true,
      "<start_of_turn>user\nS\n\nU<end_of_turn>\n<start_of_turn>model\nA<end_of_turn>\n<start_of_turn>model\n",
      "system text trimmed into the first user turn" },
    { LLM_CHAT_TEMPLATE_GEMMA, { { "system", "S" }, { "system", "T" }, { "assistant", "A" }, { "user", "U" } }, false,
      "<start_of_turn>model\nA<end_of_turn>\n<start_of_turn>user\nST\n\nU<end_of_turn>\n",
      "system texts joined, skipping the model's turn" },
    { LLM_CHAT_TEMPLATE_GEMMA, { { "system", "S" } }, false, "", "unconsumed system text is dropped" },
    { LLM_CHAT_TEMPLATE_ORION, { { "system", "S" }, { "assistant", "A" } }, false, "A</s>", "orion drops unused system text" },
    { LLM_CHAT_TEMPLATE_RWKV_WORLD, { { "user", " U " } }, false, "User: U\n\nAssistant:", "reply opened without the flag" },
    { LLM_CHAT_TEMPLATE_RWKV_WORLD, { { "user", " U " } }, true, "User: U\n\nAssistant:", "and only once with it" },
    { LLM_CHAT_TEMPLATE_RWKV_WORLD, { { "user", "U" }, { "assistant", "A" } }, true, "User: U\n\nAssistant: A\n\n",
      "nothing follows a user turn that is not last" },
    { LLM_CHAT_TEMPLATE_OPENCHAT, { { "tool", "t" }, { "user", "u" } }, false,
      "GPT4 Correct Tool: t<|end_of_turn|>GPT4 Correct User: u<|end_of_turn|>", "first byte upper-cased" },
    { LLM_CHAT_TEMPLATE_OPENCHAT, { { "uSER", "u" } }, false, "GPT4 Correct USER: u<|end_of_turn|>",
      "only the first byte changes" },
    { LLM_CHAT_TEMPLATE_BAILING, { { "user", "u" }, { "assistant", "a" }, { "tool", "t" } }, false,
      "<role>HUMAN</role>u<role>ASSISTANT</role>a<role>TOOL</role>t", "user shown as HUMAN, others upper-cased" },
    { LLM_CHAT_TEMPLATE_BAILING2, { { "user", "u" } }, false,
      "<role>SYSTEM</role>detailed thinking off<|role_end|><role>HUMAN</role>u<|role_end|>", "prefix before a user turn" },
    { LLM_CHAT_TEMPLATE_BAILING2, {}, true, "<role>SYSTEM</role>detailed thinking off<|role_end|><role>ASSISTANT</role>",
      "prefix without messages" },
    { LLM_CHAT_TEMPLATE_PANGU_EMBED, { { "user", "u" } }, false, "[unused9]系统：[unused10][unused9]用户：u[unused10]",
      "empty system turn before a user turn" },
    { LLM_CHAT_TEMPLATE_PANGU_EMBED, {}, true, "[unused9]助手：", "no prefix without messages" },
    { LLM_CHAT_TEMPLATE_PANGU_EMBED, { { "system", "s" }, { "tool", "t" }, { "function", "f" }, { "other", "o" } }, false,
      "[unused9]系统：s[unused10][unused9]工具：t[unused10][unused9]方法：f[unused10]", "tool, function; unknown dropped" },
    { LLM_CHAT_TEMPLATE_MONARCH, { { "user", "a" }, { "assistant", "b" }, { "user", "c" } }, false,
      "user\na</s>\n<s>assistant\nb</s>\n<s>user\nc</s>\n", "no <s> before the first message only" },
    { LLM_CHAT_TEMPLATE_GRANITE, { { "assistant_tool_call", "x" } }, false,
      "<|start_of_role|>assistant_tool_call<|end_of_role|><|tool_call|>x<|end_of_text|>\n", "role kept, marker added" },
    { LLM_CHAT_TEMPLATE_GRANITE_4_0, { { "assistant_tool_call", "x" } }, false,
      "<|start_of_role|>assistant<|end_of_role|><|tool_call|>x<|end_of_text|>\n", "whole opener replaced" },
    { LLM_CHAT_TEMPLATE_GRANITE_4_1, { { "assistant_tool_call", "x" } }, false,
      "<|start_of_role|>assistant<|end_of_role|><|tool_call|>x<|end_of_text|>\n", "as 4.0" },
    { LLM_CHAT_TEMPLATE_VOMBA_3, { { "user", " \n a \t b \n " } }, false,
      "<|start_header_id|>user<|end_header_id|>\n\na \t b<|eot_id|>", "outer white space trimmed, inner kept" },
    { LLM_CHAT_TEMPLATE_VOMBA_3, { { "user", "\xC2\xA0x\xC2\xA0" } }, false,
      "<|start_header_id|>user<|end_header_id|>\n\n\xC2\xA0x\xC2\xA0<|eot_id|>", "multi-byte spaces are not trimmed" },
    { LLM_CHAT_TEMPLATE_EXAONE_4, { { "tool", " t " } }, false, "[|tool|]t[|endofturn|]\n", "exaone4 has a tool turn" },
    { LLM_CHAT_TEMPLATE_EXAONE_3, { { "tool", " t " } }, false, "", "exaone3 drops it" },
    { LLM_CHAT_TEMPLATE_EXAONE_MOE, { { "tool", " t " } }, false, "<|tool|>\nt<|endofturn|>\n", "exaone-moe tool turn" },
    { LLM_CHAT_TEMPLATE_SEED_OSS, { { "assistant", " a " }, { "user", " u " } }, false,
      "<seed:bos>assistant\na<seed:eos><seed:bos>user\n u <seed:eos>", "assistant trimmed, user not" },
    { LLM_CHAT_TEMPLATE_GROK_2, { { "assistant", " a " } }, false, "Assistant:  a <|separator|>\n\n",
      "assistant not trimmed" },
    { LLM_CHAT_TEMPLATE_HUNYUAN_DENSE, { { "user", "u" }, { "system", "s" } }, false, "<｜hy_User｜>u<｜hy_Assistant｜>",
      "a later system message is dropped" },
    { LLM_CHAT_TEMPLATE_GIGACHAT, { { "user", "u" }, { "system", "s" } }, false,
      "<s>user<|role_sep|>u<|message_sep|>available functions<|role_sep|>[]<|message_sep|>", "a later system dropped" },
    { LLM_CHAT_TEMPLATE_GIGACHAT, {}, true, "<s>assistant<|role_sep|>", "no messages" },
    { LLM_CHAT_TEMPLATE_VICUNA, { { "User", "u" }, { "tool", "t" } }, false, "", "roles compared exactly; unknown dropped" },
    { LLM_CHAT_TEMPLATE_KIMI_K2, { { "tool", "t" }, { "other", "o" } }, false,
      "<|im_system|>tool<|im_middle|>t<|im_end|>o<|im_end|>", "unknown role: content without opener" },
    { LLM_CHAT_TEMPLATE_HUNYUAN_MOE, { { "tool", "t" } }, false, "<|startoftext|>t<|extra_0|>", "any other role as user" },
    { LLM_CHAT_TEMPLATE_SMOLVLM, { { "tool", "t" } }, false, "<|im_start|>Assistant: t<end_of_utterance>\n",
      "any other role as assistant" },
    { LLM_CHAT_TEMPLATE_USERPROMPT, { { "tool", "t" } }, false, "<|response|>t<|endofresponse|>", "any other role as response" },
    { LLM_CHAT_TEMPLATE_YANDEX, { { "system", "s" } }, false, "", "system dropped" },
    { LLM_CHAT_TEMPLATE_MINICPM, { { "tool", " t " } }, false, "t", "any other role: trimmed content" },
    { LLM_CHAT_TEMPLATE_CHATGLM_3, {}, true, "[gMASK]sop<|assistant|>", "fixed prefix" },
    { LLM_CHAT_TEMPLATE_HUNYUAN_VL, {}, true, "<｜hy_begin▁of▁sentence｜>", "fixed prefix, no generation prompt" },
};

// Each row goes through apply, so the returned length is checked along with the text.
TEST(chat_format, cases) {
    for (const auto & c : k_format_cases) {
        // One template can have several rows, so the number alone would not single out the failing
        // one; the reason text does.
        SCOPED_TRACE(testing::Message() << "template " << (int) c.tmpl << ": " << c.why);
        EXPECT_EQ(apply(c.tmpl, c.chat, c.add_ass), c.want);
    }
}

// MONARCH omits "<s>" for a message whose address equals that of the first one, not for the
// message at position 0. With separate records only the first turn lacks it, as in the golden
// rows. Here both entries point to one record, so the second turn lacks it too. Code that hands
// over the same record twice gets this output.
TEST(chat_format, the_very_first_record_is_compared_by_address) {
    const vomba_chat_message m = { "user", "x" };
    std::string out;
    // Calls the formatter directly with a hand-made list, because ptrs takes the address of each
    // vector element and could never yield the same pointer twice.
    llm_chat_apply_template(LLM_CHAT_TEMPLATE_MONARCH, { &m, &m }, out, false);
    EXPECT_EQ(out, "user\nx</s>\nuser\nx</s>\n");
}

// Failure must be visible in the return value alone, with the caller's string neither cleared nor
// partly written.
TEST(chat_format, value_without_formatter_leaves_the_output) {
    const msgs conv = { { "user", "x" } };
    // Two of the numbers are no enumerators: the names test puts LLM_CHAT_TEMPLATE_UNKNOWN at 55,
    // so 56 and 63 lie beyond it. The list holds plain ints for that reason and is cast at the
    // call.
    for (int v : { (int) LLM_CHAT_TEMPLATE_UNKNOWN, 56, 63 }) {
        std::string out = "kept";
        // The helper apply would not do here: it starts from an empty string and expects the count
        // to equal the size, while this case needs old content of four bytes and a result of -1.
        EXPECT_EQ(llm_chat_apply_template((llm_chat_template) v, ptrs(conv), out, true), -1) << v;
        EXPECT_EQ(out, "kept");
    }
}

// A buffer sized from the result must have room for bytes, not characters. "ü" takes two bytes in
// UTF-8, so the ChatML turn is 17 + 2 + 11 = 30 long, where a count of characters would give 29.
TEST(chat_format, length_counts_bytes) {
    std::string out;
    const msgs conv = { { "user", "ü" } };
    // The expected text spells the letter as its two bytes, so that strlen gives the byte count
    // plainly instead of repeating the literal under test.
    EXPECT_EQ(llm_chat_apply_template(LLM_CHAT_TEMPLATE_CHATML, ptrs(conv), out, false),
              (int32_t) strlen("<|im_start|>user\n\xC3\xBC<|im_end|>\n"));
    // The string still holds the previous result when it is passed in again, yet the count is that
    // of the new text alone: "[INST] " is six characters and a blank.
    EXPECT_EQ(llm_chat_apply_template(LLM_CHAT_TEMPLATE_VOMBA_2, {}, out, false), 7);
}

// ---------------------------------------------------------------------------------------------------------------
// the public entry

TEST(chat_api, null_template_is_chatml_and_buffer_is_filled_as_strncpy_does) {
    // No template at all means ChatML and is not an error. The expected text is 30 bytes for the
    // user turn and 22 for the generation prompt, 52 together, and that is the result in all three
    // calls below, whatever the buffer holds.
    const msgs conv = { { "user", "hi" } };
    const std::string want = "<|im_start|>user\nhi<|im_end|>\n<|im_start|>assistant\n";
    EXPECT_EQ(vomba_chat_apply_template(nullptr, conv.data(), conv.size(), true, nullptr, 0), (int32_t) want.size());

    // Three bytes longer than the length passed below, so that a terminator or any write beyond
    // the fifth byte would replace a '#'.
    char small[8];
    memset(small, '#', sizeof(small));
    // The result is the full 52 although only five bytes fit. A result larger than the length
    // passed is how a caller learns that the text was cut and how much room to provide.
    EXPECT_EQ(vomba_chat_apply_template(nullptr, conv.data(), conv.size(), true, small, 5), (int32_t) want.size());
    // Built with an explicit size, since a cut result has no terminator and reading it as a C
    // string would run on into the guard bytes and beyond.
    EXPECT_EQ(std::string(small, 8), "<|im_###") << "five bytes, no terminator, nothing past the length";

    // Four spare bytes, filled with '#' so that zeros found there can only come from the call.
    std::vector<char> big(want.size() + 4, '#');
    EXPECT_EQ(vomba_chat_apply_template(nullptr, conv.data(), conv.size(), true, big.data(), (int32_t) big.size()),
              (int32_t) want.size());
    // Reads up to the first zero byte. The text ends at byte 52 only because the spare room was
    // zeroed; had the '#' remained, the comparison would fail and the read would leave the vector.
    EXPECT_EQ(std::string(big.data()), want) << "room left: zero-filled like strncpy";
}

// The C interface reports each of these as -1. No exception reaches the caller, although the name
// lookup on its own throws for unknown text.
TEST(chat_api, rejects_what_it_cannot_format) {
    const msgs conv = { { "user", "hi" } };
    // Holds known text, so the check after the call shows that a rejected template leaves the
    // caller's buffer alone even when a length is given.
    char buf[16] = "untouched";
    EXPECT_EQ(vomba_chat_apply_template("{{ messages }}", conv.data(), conv.size(), true, buf, sizeof(buf)), -1);
    EXPECT_STREQ(buf, "untouched");
    // "chatml" is a valid name, so the -1 comes from the messages. A null array is refused only
    // when the count is not 0, as the last check of this test shows.
    EXPECT_EQ(vomba_chat_apply_template("chatml", nullptr, 2, true, nullptr, 0), -1) << "messages announced but absent";
    // Role and content are both required: each of these two records has one null field and one
    // good one, so each field is checked on its own. An empty string is different from null and is
    // accepted, as the ChatML row with an empty role and content shows.
    const vomba_chat_message no_role[] = { { nullptr, "x" } };
    EXPECT_EQ(vomba_chat_apply_template("chatml", no_role, 1, true, nullptr, 0), -1);
    const vomba_chat_message no_content[] = { { "user", nullptr } };
    EXPECT_EQ(vomba_chat_apply_template("chatml", no_content, 1, true, nullptr, 0), -1);
    // With no messages ChatML still writes its generation prompt: "<|im_start|>" is 12 bytes,
    // "assistant" 9 and the line feed 1, which gives 22.
    EXPECT_EQ(vomba_chat_apply_template("chatml", nullptr, 0, true, nullptr, 0), 22) << "no messages at all is fine";
}

// The source is searched for markers and not executed. It only selects the formatter, and the
// output is that formatter's own.
TEST(chat_api, detects_from_template_source) {
    const msgs conv = { { "user", "hi" } };
    // Contains both header markers, which select LLM_CHAT_TEMPLATE_VOMBA_3. It mentions neither
    // the message content nor "<|eot_id|>", yet both appear in the expected result, which shows
    // that the loop in it is not evaluated.
    const char * src = "{% for m in messages %}<|start_header_id|>{{ m.role }}<|end_header_id|>{% endfor %}";
    // Larger than the 54 bytes of the result, so one call is enough and no measuring call comes
    // first.
    std::string buf(256, '\0');
    const int32_t n = vomba_chat_apply_template(src, conv.data(), conv.size(), false, buf.data(), (int32_t) buf.size());
    // An ASSERT, because the count is used as a length next: -1 would convert to the largest
    // size_t and substr would return the whole buffer.
    ASSERT_GT(n, 0);
    // Cuts the buffer to the returned length, since the remaining bytes are zeros that would make
    // the strings differ.
    EXPECT_EQ(buf.substr(0, n), "<|start_header_id|>user<|end_header_id|>\n\nhi<|eot_id|>");
}
