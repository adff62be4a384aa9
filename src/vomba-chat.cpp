/*
 * Turns a list of role and text messages into the one prompt string that a chat model reads. The
 * template is picked by its short name or, failing that, by marker strings in a template's source,
 * which is searched as plain text and never executed. The entry point for callers checks the
 * messages, has the template detected, formats into a std::string and copies what fits into the
 * caller's buffer. Results are byte lengths, with -1 for a failure. The constant name table serves
 * both the lookup and the listing of names, and no state is kept between calls.
 */
#include "vomba-chat.h"

#include "vomba-impl.h"

#include <cctype>
#include <cstdint>
#include <cstring>
#include <map>
#include <sstream>
#include <stdexcept>

// Callers may hold these numbers, so a change to the enum that moves the end marker away from 55
// stops the build here.
static_assert(LLM_CHAT_TEMPLATE_UNKNOWN == 55, "the template values are part of the interface");

namespace {

// Ordered by plain byte comparison, so the list of names comes out sorted.
const std::map<std::string, llm_chat_template> LLM_CHAT_TEMPLATES = {
    { "chatml",            LLM_CHAT_TEMPLATE_CHATML            },
    { "vomba2",            LLM_CHAT_TEMPLATE_VOMBA_2           },
    { "vomba2-sys",        LLM_CHAT_TEMPLATE_VOMBA_2_SYS       },
    { "vomba2-sys-bos",    LLM_CHAT_TEMPLATE_VOMBA_2_SYS_BOS   },
    { "vomba2-sys-strip",  LLM_CHAT_TEMPLATE_VOMBA_2_SYS_STRIP },
    { "mistral-v1",        LLM_CHAT_TEMPLATE_MISTRAL_V1        },
    { "mistral-v3",        LLM_CHAT_TEMPLATE_MISTRAL_V3        },
    { "mistral-v3-tekken", LLM_CHAT_TEMPLATE_MISTRAL_V3_TEKKEN },
    { "mistral-v7",        LLM_CHAT_TEMPLATE_MISTRAL_V7        },
    { "mistral-v7-tekken", LLM_CHAT_TEMPLATE_MISTRAL_V7_TEKKEN },
    { "phi3",              LLM_CHAT_TEMPLATE_PHI_3             },
    { "phi4",              LLM_CHAT_TEMPLATE_PHI_4             },
    { "falcon3",           LLM_CHAT_TEMPLATE_FALCON_3          },
    { "zephyr",            LLM_CHAT_TEMPLATE_ZEPHYR            },
    { "monarch",           LLM_CHAT_TEMPLATE_MONARCH           },
    { "gemma",             LLM_CHAT_TEMPLATE_GEMMA             },
    { "orion",             LLM_CHAT_TEMPLATE_ORION             },
    { "openchat",          LLM_CHAT_TEMPLATE_OPENCHAT          },
    { "vicuna",            LLM_CHAT_TEMPLATE_VICUNA            },
    { "vicuna-orca",       LLM_CHAT_TEMPLATE_VICUNA_ORCA       },
    { "deepseek",          LLM_CHAT_TEMPLATE_DEEPSEEK          },
    { "deepseek2",         LLM_CHAT_TEMPLATE_DEEPSEEK_2        },
    { "deepseek3",         LLM_CHAT_TEMPLATE_DEEPSEEK_3        },
    { "deepseek-ocr",      LLM_CHAT_TEMPLATE_DEEPSEEK_OCR      },
    { "command-r",         LLM_CHAT_TEMPLATE_COMMAND_R         },
    { "vomba3",            LLM_CHAT_TEMPLATE_VOMBA_3           },
    { "chatglm3",          LLM_CHAT_TEMPLATE_CHATGLM_3         },
    { "chatglm4",          LLM_CHAT_TEMPLATE_CHATGLM_4         },
    { "glmedge",           LLM_CHAT_TEMPLATE_GLMEDGE           },
    { "minicpm",           LLM_CHAT_TEMPLATE_MINICPM           },
    { "exaone3",           LLM_CHAT_TEMPLATE_EXAONE_3          },
    { "exaone4",           LLM_CHAT_TEMPLATE_EXAONE_4          },
    { "exaone-moe",        LLM_CHAT_TEMPLATE_EXAONE_MOE        },
    { "rwkv-world",        LLM_CHAT_TEMPLATE_RWKV_WORLD        },
    { "granite",           LLM_CHAT_TEMPLATE_GRANITE           },
    { "granite-4.0",       LLM_CHAT_TEMPLATE_GRANITE_4_0       },
    { "granite-4.1",       LLM_CHAT_TEMPLATE_GRANITE_4_1       },
    { "gigachat",          LLM_CHAT_TEMPLATE_GIGACHAT          },
    { "megrez",            LLM_CHAT_TEMPLATE_MEGREZ            },
    { "yandex",            LLM_CHAT_TEMPLATE_YANDEX            },
    { "bailing",           LLM_CHAT_TEMPLATE_BAILING           },
    { "bailing-think",     LLM_CHAT_TEMPLATE_BAILING_THINK     },
    { "bailing2",          LLM_CHAT_TEMPLATE_BAILING2          },
    { "vomba4",            LLM_CHAT_TEMPLATE_VOMBA4            },
    { "smolvlm",           LLM_CHAT_TEMPLATE_SMOLVLM           },
    { "hunyuan-moe",       LLM_CHAT_TEMPLATE_HUNYUAN_MOE       },
    { "gpt-oss",           LLM_CHAT_TEMPLATE_GPT_OSS           },
    { "hunyuan-dense",     LLM_CHAT_TEMPLATE_HUNYUAN_DENSE     },
    { "hunyuan-vl",        LLM_CHAT_TEMPLATE_HUNYUAN_VL        },
    { "kimi-k2",           LLM_CHAT_TEMPLATE_KIMI_K2           },
    { "seed_oss",          LLM_CHAT_TEMPLATE_SEED_OSS          },
    { "grok-2",            LLM_CHAT_TEMPLATE_GROK_2            },
    { "pangu-embedded",    LLM_CHAT_TEMPLATE_PANGU_EMBED       },
    { "solar-open",        LLM_CHAT_TEMPLATE_SOLAR_OPEN        },
};

// isspace in the C locale: bytes of multi-byte characters are never white space
std::string trim(const std::string & s) {
    // Narrows the half-open range [start, end) from both sides. For "  hi \n" (6 bytes) start
    // stops at 2 and end at 4, which gives "hi". Text of white space alone ends with start == end
    // and comes back empty. The casts are needed because isspace is undefined for negative char
    // values.
    size_t start = 0;
    size_t end   = s.size();
    while (start < end && isspace((unsigned char) s[start])) start++;
    while (end > start && isspace((unsigned char) s[end - 1])) end--;
    return s.substr(start, end - start);
}

// Works on its own copy, byte by byte. In the C locale toupper changes just a to z, so the bytes
// of multi-byte characters pass through unchanged.
std::string upper_all(std::string s) {
    for (char & c : s) c = (char) toupper((unsigned char) c);
    return s;
}

} // namespace

// The match is exact and case-sensitive. An unlisted name makes at() throw std::out_of_range,
// which llm_chat_detect_template relies on to tell names from sources.
llm_chat_template llm_chat_template_from_str(const std::string & name) { return LLM_CHAT_TEMPLATES.at(name); }

// Resolves a name first, then tests markers from top to bottom, and the first match wins. Many
// sources contain the markers of several templates, so the order of the tests is part of the
// logic: a new test must stand before any broader one that would also match its source. An empty
// string matches nothing and gives LLM_CHAT_TEMPLATE_UNKNOWN.
llm_chat_template llm_chat_detect_template(const std::string & tmpl) {
    try {
        return llm_chat_template_from_str(tmpl);
    } catch (const std::out_of_range &) {
        // not a name: look for the markers of a template's source
    }
    // A plain substring search over the whole source, so quotes, spaces and escapes in a marker
    // must match the source byte for byte.
    auto has = [&](const char * s) { return tmpl.find(s) != std::string::npos; };

    // Several templates share <|im_start|>, so the narrower markers are tried first and CHATML is
    // what remains.
    if (has("<|im_start|>")) {
        if (has("<|im_sep|>")) return LLM_CHAT_TEMPLATE_PHI_4;
        if (has("<end_of_utterance>")) return LLM_CHAT_TEMPLATE_SMOLVLM;
        return LLM_CHAT_TEMPLATE_CHATML;
    }
    // rfind with position 0 can match just at the start, which makes it a prefix test. Exact names
    // such as "mistral-v1" were resolved above and don't get here.
    if (tmpl.rfind("mistral", 0) == 0 || has("[INST]")) {
        if (has("[SYSTEM_PROMPT]")) return LLM_CHAT_TEMPLATE_MISTRAL_V7;
        // The first marker itself contains " [INST]", so a source that has it always ends as V1.
        // The two V3 results are reached through [AVAILABLE_TOOLS], when no space stands before
        // [INST].
        if (has("' [INST] ' + system_message") || has("[AVAILABLE_TOOLS]")) {
            if (has(" [INST]")) return LLM_CHAT_TEMPLATE_MISTRAL_V1;
            if (has("\"[INST]\"")) return LLM_CHAT_TEMPLATE_MISTRAL_V3_TEKKEN;
            return LLM_CHAT_TEMPLATE_MISTRAL_V3;
        }
        // The remaining [INST] sources differ in how they treat the system text. A source that
        // strips its content counts as the strip variant even if it also has <<SYS>>, so this test
        // has to stay ahead of the next two.
        if (has("content.strip()")) return LLM_CHAT_TEMPLATE_VOMBA_2_SYS_STRIP;
        if (has("bos_token + '[INST]")) return LLM_CHAT_TEMPLATE_VOMBA_2_SYS_BOS;
        if (has("<<SYS>>")) return LLM_CHAT_TEMPLATE_VOMBA_2_SYS;
        return LLM_CHAT_TEMPLATE_VOMBA_2;
    }
    // Must precede the <|assistant|> and <|user|> test below, which would otherwise claim a source
    // that also has <|end|>.
    if (has("<|assistant|>") && has("<|end|>")) return LLM_CHAT_TEMPLATE_PHI_3;
    // Tested before the role tags for the same reason. The older form without angle brackets,
    // "[gMASK]sop", is a different string and is tested further down.
    if (has("[gMASK]<sop>")) return LLM_CHAT_TEMPLATE_CHATGLM_4;
    // A shared pair of role tags, told apart by a tool tag, then by </s>. A source with neither of
    // them is taken as GLMEDGE.
    if (has("<|assistant|>") && has("<|user|>")) {
        if (has("<|tool_declare|>")) return LLM_CHAT_TEMPLATE_EXAONE_MOE;
        if (has("</s>")) return LLM_CHAT_TEMPLATE_FALCON_3;
        return LLM_CHAT_TEMPLATE_GLMEDGE;
    }
    // A second way to GLMEDGE, for a source that builds its role tags from item['role'] and so
    // contains no literal <|assistant|>.
    if (has("<|{{ item['role'] }}|>") && has("<|begin_of_image|>")) return LLM_CHAT_TEMPLATE_GLMEDGE;
    // Sources with both <|user|> and <|assistant|> have returned by now, so this sees just those
    // without a literal <|assistant|>.
    if (has("<|user|>") && has("<|endoftext|>")) return LLM_CHAT_TEMPLATE_ZEPHYR;
    if (has("bos_token + message['role']")) return LLM_CHAT_TEMPLATE_MONARCH;
    if (has("<start_of_turn>")) return LLM_CHAT_TEMPLATE_GEMMA;
    // The doubled backslashes match a backslash followed by n, as written in the template's
    // source, not a real line break.
    if (has("'\\n\\nAssistant: ' + eos_token")) return LLM_CHAT_TEMPLATE_ORION;
    if (has("GPT4 Correct ")) return LLM_CHAT_TEMPLATE_OPENCHAT;
    if (has("USER: ") && has("ASSISTANT: ")) {
        return has("SYSTEM: ") ? LLM_CHAT_TEMPLATE_VICUNA_ORCA : LLM_CHAT_TEMPLATE_VICUNA;
    }
    if (has("### Instruction:") && has("<|EOT|>")) return LLM_CHAT_TEMPLATE_DEEPSEEK;
    if (has("<|START_OF_TURN_TOKEN|>") && has("<|USER_TOKEN|>")) return LLM_CHAT_TEMPLATE_COMMAND_R;
    if (has("<|start_header_id|>") && has("<|end_header_id|>")) return LLM_CHAT_TEMPLATE_VOMBA_3;
    if (has("[gMASK]sop")) return LLM_CHAT_TEMPLATE_CHATGLM_3;
    if (has("<用户>")) return LLM_CHAT_TEMPLATE_MINICPM;
    // Differs from the GROK_2 marker below in the end token and in the spacing before the plus
    // sign, so tidying the spaces in either string would change what it matches.
    if (has("'Assistant: ' + message['content'] + eos_token")) return LLM_CHAT_TEMPLATE_DEEPSEEK_2;
    // These tags use full-width bars and a special underscore character, not the ASCII ones.
    // Retyping them in ASCII would stop the match.
    if (has("<｜Assistant｜>") && has("<｜User｜>") && has("<｜end▁of▁sentence｜>")) return LLM_CHAT_TEMPLATE_DEEPSEEK_3;
    if (has("[|system|]") && has("[|assistant|]") && has("[|endofturn|]")) {
        return has("[|tool|]") ? LLM_CHAT_TEMPLATE_EXAONE_4 : LLM_CHAT_TEMPLATE_EXAONE_3;
    }
    if (has("rwkv-world") || has("{{- 'User: ' + message['content']|trim + '\\n\\n' -}}")) {
        return LLM_CHAT_TEMPLATE_RWKV_WORLD;
    }
    // Without a tool tag this is the plain GRANITE form. With one, the name of the default system
    // message separates 4.0 from 4.1, which llm_chat_apply_template formats alike.
    if (has("<|start_of_role|>")) {
        if (!has("<tool_call>") && !has("<tools>")) return LLM_CHAT_TEMPLATE_GRANITE;
        return has("g4_default_system_message") ? LLM_CHAT_TEMPLATE_GRANITE_4_0 : LLM_CHAT_TEMPLATE_GRANITE_4_1;
    }
    if (has("message['role'] + additional_special_tokens[0] + message['content'] + additional_special_tokens[1]")) {
        return LLM_CHAT_TEMPLATE_GIGACHAT;
    }
    if (has("<|role_start|>")) return LLM_CHAT_TEMPLATE_MEGREZ;
    if (has(" Ассистент:")) return LLM_CHAT_TEMPLATE_YANDEX;
    // Unlike the branches above, this one has no final return: a source that fits none of the
    // three goes on to the tests below.
    if (has("<role>ASSISTANT</role>")) {
        if (has("'HUMAN'")) return LLM_CHAT_TEMPLATE_BAILING;
        if (has("\"HUMAN\"") && has("<think>")) return LLM_CHAT_TEMPLATE_BAILING_THINK;
        if (has("<role>HUMAN</role>") && has("<|role_end|>")) return LLM_CHAT_TEMPLATE_BAILING2;
    }
    if (has("<|header_start|>") && has("<|header_end|>")) return LLM_CHAT_TEMPLATE_VOMBA4;
    // This marker is the one way to USERPROMPT, because the name table has no entry for it. It is
    // therefore missing from the list of built-in names too.
    if (has("<|endofuserprompt|>")) return LLM_CHAT_TEMPLATE_USERPROMPT;
    if (has("<|extra_0|>") && has("<|extra_4|>")) return LLM_CHAT_TEMPLATE_HUNYUAN_MOE;
    if (has("<|start|>") && has("<|channel|>")) return LLM_CHAT_TEMPLATE_GPT_OSS;
    // As with the BAILING group, a source with neither inner marker falls through to the later
    // tests.
    if (has("<｜hy_Assistant｜>")) {
        if (has("<｜hy_begin▁of▁sentence｜>")) return LLM_CHAT_TEMPLATE_HUNYUAN_VL;
        if (has("<｜hy_place▁holder▁no▁3｜>")) return LLM_CHAT_TEMPLATE_HUNYUAN_DENSE;
    }
    if (has("<|im_assistant|>assistant<|im_middle|>")) return LLM_CHAT_TEMPLATE_KIMI_K2;
    if (has("<seed:bos>")) return LLM_CHAT_TEMPLATE_SEED_OSS;
    if (has("'Assistant: '  + message['content'] + '<|separator|>")) return LLM_CHAT_TEMPLATE_GROK_2;
    if (has("[unused9]系统：[unused10]")) return LLM_CHAT_TEMPLATE_PANGU_EMBED;
    if (has("<|begin|>") && has("<|end|>") && has("<|content|>")) return LLM_CHAT_TEMPLATE_SOLAR_OPEN;
    return LLM_CHAT_TEMPLATE_UNKNOWN;
}

// Formats chat into dest and returns its length in bytes. The pointers in chat, and the role and
// content they lead to, must not be null; vomba_chat_apply_template checks this beforehand.
// add_ass asks for the opening of an assistant turn at the end, so that the model continues with
// its reply, but some templates do not read it. Roles are compared exactly, and what an unlisted
// role does differs from case to case.
int32_t llm_chat_apply_template(llm_chat_template tmpl, const std::vector<const vomba_chat_message *> & chat,
                                std::string & dest, bool add_ass) {
    // Text is gathered here and reaches dest after the switch, so a template without a case leaves
    // dest untouched.
    std::stringstream ss;
    using T = llm_chat_template;

    // In this first group the role usually goes into the text as given, so an unknown role gets
    // the same frame as a known one.
    switch (tmpl) {
        // one pattern for every role
        case LLM_CHAT_TEMPLATE_CHATML:
            // A user message "hi" with add_ass gives
            // "<|im_start|>user\nhi<|im_end|>\n<|im_start|>assistant\n". The opener is the header
            // of a message without its text and end tag.
            for (auto m : chat) ss << "<|im_start|>" << m->role << "\n" << m->content << "<|im_end|>\n";
            if (add_ass) ss << "<|im_start|>assistant\n";
            break;
        case LLM_CHAT_TEMPLATE_PHI_3:
            for (auto m : chat) ss << "<|" << m->role << "|>\n" << m->content << "<|end|>\n";
            if (add_ass) ss << "<|assistant|>\n";
            break;
        case LLM_CHAT_TEMPLATE_PHI_4:
            // Uses the CHATML tags but has <|im_sep|> in place of the line break, and no line
            // break after <|im_end|>.
            for (auto m : chat) ss << "<|im_start|>" << m->role << "<|im_sep|>" << m->content << "<|im_end|>";
            if (add_ass) ss << "<|im_start|>assistant<|im_sep|>";
            break;
        case LLM_CHAT_TEMPLATE_FALCON_3:
            for (auto m : chat) ss << "<|" << m->role << "|>\n" << m->content << "\n";
            if (add_ass) ss << "<|assistant|>\n";
            break;
        case LLM_CHAT_TEMPLATE_ZEPHYR:
            for (auto m : chat) ss << "<|" << m->role << "|>" << "\n" << m->content << "<|endoftext|>\n";
            if (add_ass) ss << "<|assistant|>\n";
            break;
        case LLM_CHAT_TEMPLATE_MONARCH:
            for (auto m : chat) {
                // the very first record, compared by address
                const char * bos = m == chat.front() ? "" : "<s>";
                // The text thus starts without <s>, while later messages and the reply opener
                // carry it.
                ss << bos << m->role << "\n" << m->content << "</s>\n";
            }
            if (add_ass) ss << "<s>assistant\n";
            break;
        case LLM_CHAT_TEMPLATE_DEEPSEEK_OCR:
            // Joins the texts with nothing between them; roles and add_ass have no effect. The
            // detection has no marker for this template, so it is reached by name.
            for (auto m : chat) ss << m->content;
            break;
        case LLM_CHAT_TEMPLATE_VOMBA_3:
            for (auto m : chat) {
                // The text is trimmed because the template itself supplies the two line breaks
                // before it; white space from the caller would change that spacing.
                ss << "<|start_header_id|>" << m->role << "<|end_header_id|>\n\n" << trim(m->content) << "<|eot_id|>";
            }
            if (add_ass) ss << "<|start_header_id|>assistant<|end_header_id|>\n\n";
            break;
        case LLM_CHAT_TEMPLATE_CHATGLM_3:
            // The prefix is written once, ahead of the loop, and so appears even for an empty
            // chat.
            ss << "[gMASK]" << "sop";
            // The line break after the role tag is followed by a space, which CHATGLM_4 does not
            // have.
            for (auto m : chat) ss << "<|" << m->role << "|>" << "\n " << m->content;
            if (add_ass) ss << "<|assistant|>";
            break;
        case LLM_CHAT_TEMPLATE_CHATGLM_4:
            ss << "[gMASK]" << "<sop>";
            for (auto m : chat) ss << "<|" << m->role << "|>" << "\n" << m->content;
            if (add_ass) ss << "<|assistant|>\n";
            break;
        case LLM_CHAT_TEMPLATE_GLMEDGE:
            for (auto m : chat) ss << "<|" << m->role << "|>" << "\n" << m->content;
            // Messages are formatted as in CHATGLM_4, but there is no prefix and the opener ends
            // without a line break.
            if (add_ass) ss << "<|assistant|>";
            break;
        case LLM_CHAT_TEMPLATE_GRANITE:
            for (auto m : chat) {
                const std::string role = m->role;
                ss << "<|start_of_role|>" << role << "<|end_of_role|>";
                // The role keeps its name in the header here and the tool tag is added after it,
                // giving "<|start_of_role|>assistant_tool_call<|end_of_role|><|tool_call|>".
                if (role == "assistant_tool_call") ss << "<|tool_call|>";
                ss << m->content << "<|end_of_text|>\n";
            }
            if (add_ass) ss << "<|start_of_role|>assistant<|end_of_role|>";
            break;
        case LLM_CHAT_TEMPLATE_GRANITE_4_0:
        case LLM_CHAT_TEMPLATE_GRANITE_4_1:
            for (auto m : chat) {
                const std::string role = m->role;
                // Here a tool call appears under the plain assistant role, so the name
                // assistant_tool_call never reaches the text.
                if (role == "assistant_tool_call") {
                    ss << "<|start_of_role|>assistant<|end_of_role|><|tool_call|>";
                } else {
                    ss << "<|start_of_role|>" << role << "<|end_of_role|>";
                }
                ss << m->content << "<|end_of_text|>\n";
            }
            if (add_ass) ss << "<|start_of_role|>assistant<|end_of_role|>";
            break;
        case LLM_CHAT_TEMPLATE_MEGREZ:
            for (auto m : chat) ss << "<|role_start|>" << m->role << "<|role_end|>" << m->content << "<|turn_end|>";
            if (add_ass) ss << "<|role_start|>assistant<|role_end|>";
            break;
        case LLM_CHAT_TEMPLATE_VOMBA4:
            for (auto m : chat) {
                ss << "<|header_start|>" << m->role << "<|header_end|>\n\n" << trim(m->content) << "<|eot|>";
            }
            if (add_ass) ss << "<|header_start|>assistant<|header_end|>\n\n";
            break;
        case LLM_CHAT_TEMPLATE_GPT_OSS:
            for (auto m : chat) {
                const std::string role = m->role;
                ss << "<|start|>" << role << "<|message|>" << m->content;
                // A finished assistant message closes with a tag of its own; all other roles share
                // <|end|>.
                ss << (role == "assistant" ? "<|return|>" : "<|end|>");
            }
            // The opener stops before <|message|>, so it is shorter than the header of a finished
            // message.
            if (add_ass) ss << "<|start|>assistant";
            break;
        case LLM_CHAT_TEMPLATE_SEED_OSS:
            for (auto m : chat) {
                const std::string role = m->role;
                // Just the assistant's text is trimmed. The two arms have different types, and the
                // result is a std::string either way.
                ss << "<seed:bos>" << role << "\n" << (role == "assistant" ? trim(m->content) : m->content)
                   << "<seed:eos>";
            }
            if (add_ass) ss << "<seed:bos>assistant\n";
            break;
        case LLM_CHAT_TEMPLATE_SOLAR_OPEN:
            for (auto m : chat) ss << "<|begin|>" << m->role << "<|content|>" << m->content << "<|end|>";
            // Stops after the role, without the <|content|> tag that finished messages have.
            if (add_ass) ss << "<|begin|>assistant";
            break;

        // a fixed text per listed role
        case LLM_CHAT_TEMPLATE_VICUNA:
        case LLM_CHAT_TEMPLATE_VICUNA_ORCA:
            // From here on the role selects a fixed text. Where a chain of tests has no final
            // else, a message with an unlisted role is left out together with its content.
            for (auto m : chat) {
                const std::string role = m->role;
                if (role == "system") {
                    // The two variants differ in the system message alone: bare text and an empty
                    // line, or a "SYSTEM: " label and one line break.
                    if (tmpl == T::LLM_CHAT_TEMPLATE_VICUNA) ss << m->content << "\n\n";
                    else ss << "SYSTEM: " << m->content << "\n";
                } else if (role == "user") {
                    ss << "USER: " << m->content << "\n";
                } else if (role == "assistant") {
                    ss << "ASSISTANT: " << m->content << "</s>\n";
                }
            }
            // No space after the colon, although finished turns have one.
            if (add_ass) ss << "ASSISTANT:";
            break;
        case LLM_CHAT_TEMPLATE_DEEPSEEK:
            for (auto m : chat) {
                const std::string role = m->role;
                // The system text gets no separator, so the first "### Instruction:" follows it
                // directly unless the text itself ends in a line break.
                if (role == "system") ss << m->content;
                else if (role == "user") ss << "### Instruction:\n" << m->content << "\n";
                else if (role == "assistant") ss << "### Response:\n" << m->content << "\n<|EOT|>\n";
            }
            if (add_ass) ss << "### Response:\n";
            break;
        case LLM_CHAT_TEMPLATE_DEEPSEEK_2:
            for (auto m : chat) {
                const std::string role = m->role;
                // Just the assistant turn carries an end token; system and user texts end with an
                // empty line.
                if (role == "system") ss << m->content << "\n\n";
                else if (role == "user") ss << "User: " << m->content << "\n\n";
                else if (role == "assistant") ss << "Assistant: " << m->content << "<｜end▁of▁sentence｜>";
            }
            if (add_ass) ss << "Assistant:";
            break;
        case LLM_CHAT_TEMPLATE_DEEPSEEK_3:
            for (auto m : chat) {
                const std::string role = m->role;
                // A user text has no end marker: the next tag, or the reply opener, is what closes
                // it.
                if (role == "system") ss << m->content << "\n\n";
                else if (role == "user") ss << "<｜User｜>" << m->content;
                else if (role == "assistant") ss << "<｜Assistant｜>" << m->content << "<｜end▁of▁sentence｜>";
            }
            if (add_ass) ss << "<｜Assistant｜>";
            break;
        case LLM_CHAT_TEMPLATE_COMMAND_R:
            for (auto m : chat) {
                const std::string role = m->role;
                // Trimmed once for all roles, as the tags leave no white space around the text.
                const std::string c    = trim(m->content);
                if (role == "system") {
                    ss << "<|START_OF_TURN_TOKEN|><|SYSTEM_TOKEN|>" << c << "<|END_OF_TURN_TOKEN|>";
                } else if (role == "user") {
                    ss << "<|START_OF_TURN_TOKEN|><|USER_TOKEN|>" << c << "<|END_OF_TURN_TOKEN|>";
                } else if (role == "assistant") {
                    ss << "<|START_OF_TURN_TOKEN|><|CHATBOT_TOKEN|>" << c << "<|END_OF_TURN_TOKEN|>";
                }
            }
            if (add_ass) ss << "<|START_OF_TURN_TOKEN|><|CHATBOT_TOKEN|>";
            break;
        case LLM_CHAT_TEMPLATE_MINICPM:
            for (auto m : chat) {
                // A user turn already ends with the tag that opens the reply, so add_ass is not
                // read. Other roles add their trimmed text without a label.
                if (std::string(m->role) == "user") ss << "<用户>" << trim(m->content) << "<AI>";
                else ss << trim(m->content);
            }
            break;
        case LLM_CHAT_TEMPLATE_EXAONE_3:
        case LLM_CHAT_TEMPLATE_EXAONE_4:
            for (auto m : chat) {
                const std::string role = m->role;
                const std::string c    = trim(m->content);
                // A user turn ends with a bare line break, while the other roles close with
                // [|endofturn|]. Tool messages are written for EXAONE_4 and left out for EXAONE_3.
                if (role == "system") ss << "[|system|]" << c << "[|endofturn|]\n";
                else if (role == "user") ss << "[|user|]" << c << "\n";
                else if (role == "assistant") ss << "[|assistant|]" << c << "[|endofturn|]\n";
                else if (role == "tool" && tmpl == T::LLM_CHAT_TEMPLATE_EXAONE_4) ss << "[|tool|]" << c << "[|endofturn|]\n";
            }
            if (add_ass) ss << "[|assistant|]";
            break;
        case LLM_CHAT_TEMPLATE_EXAONE_MOE:
            for (auto m : chat) {
                const std::string role = m->role;
                const char * opener = role == "system"    ? "<|system|>\n"
                                    : role == "user"      ? "<|user|>\n"
                                    : role == "assistant" ? "<|assistant|>\n"
                                    : role == "tool"      ? "<|tool|>\n"
                                                          : nullptr;
                // A null opener marks a role outside the four above, and its message is skipped
                // whole.
                if (opener) ss << opener << trim(m->content) << "<|endofturn|>\n";
            }
            if (add_ass) ss << "<|assistant|>\n";
            break;
        case LLM_CHAT_TEMPLATE_RWKV_WORLD:
            // the reply opens after a final user turn whatever add_ass says
            for (auto m : chat) {
                const std::string role = m->role;
                if (role == "system") {
                    ss << "System: " << trim(m->content) << "\n\n";
                } else if (role == "user") {
                    ss << "User: " << trim(m->content) << "\n\n";
                    // Compared by address, so an earlier user message with the same text does not
                    // match. A chat that ends with user "hi" gives "User: hi\n\nAssistant:"; one
                    // that ends with an assistant message gets no opener.
                    if (m == chat.back()) ss << "Assistant:";
                } else if (role == "assistant") {
                    ss << "Assistant: " << trim(m->content) << "\n\n";
                }
            }
            break;
        case LLM_CHAT_TEMPLATE_YANDEX:
            for (auto m : chat) {
                const std::string role = m->role;
                // Both labels begin with a space, which belongs to the format. Other roles, system
                // included, add no text.
                if (role == "user") ss << " Пользователь: " << m->content << "\n\n";
                else if (role == "assistant") ss << " Ассистент: " << m->content << "\n\n";
            }
            if (add_ass) ss << " Ассистент:[SEP]";
            break;
        case LLM_CHAT_TEMPLATE_SMOLVLM:
            // Written once for the whole chat, not once per message as in CHATML.
            ss << "<|im_start|>";
            for (auto m : chat) {
                const std::string role = m->role;
                // Any role other than system and user is shown as Assistant.
                if (role == "system") ss << m->content << "\n\n";
                else if (role == "user") ss << "User: " << m->content << "<end_of_utterance>\n";
                else ss << "Assistant: " << m->content << "<end_of_utterance>\n";
            }
            if (add_ass) ss << "Assistant:";
            break;
        case LLM_CHAT_TEMPLATE_USERPROMPT:
            // Each kind of turn has its own pair of opening and closing tags, and roles other than
            // system and user use the response pair.
            for (auto m : chat) {
                const std::string role = m->role;
                if (role == "system") ss << "<|system|>" << m->content << "<|endofsystem|>";
                else if (role == "user") ss << "<|userprompt|>" << m->content << "<|endofuserprompt|>";
                else ss << "<|response|>" << m->content << "<|endofresponse|>";
            }
            if (add_ass) ss << "<|response|>";
            break;
        case LLM_CHAT_TEMPLATE_HUNYUAN_MOE:
            for (auto m : chat) {
                const std::string role = m->role;
                // The assistant's text follows the user's end tag directly: user "hi" and
                // assistant "yo" give "<|startoftext|>hi<|extra_0|>yo<|eos|>". The user turn thus
                // already marks where the reply begins, and add_ass is not read.
                if (role == "system") ss << "<|startoftext|>" << m->content << "<|extra_4|>";
                else if (role == "assistant") ss << m->content << "<|eos|>";
                else ss << "<|startoftext|>" << m->content << "<|extra_0|>";
            }
            break;
        case LLM_CHAT_TEMPLATE_KIMI_K2:
            for (auto m : chat) {
                const std::string role = m->role;
                if (role == "system") ss << "<|im_system|>system<|im_middle|>";
                else if (role == "user") ss << "<|im_user|>user<|im_middle|>";
                else if (role == "assistant") ss << "<|im_assistant|>assistant<|im_middle|>";
                else if (role == "tool") ss << "<|im_system|>tool<|im_middle|>";
                // Stands outside the chain above, so the text and its end tag are written whatever
                // the role. Tool results share the <|im_system|> tag with system messages and
                // differ in the name after it.
                ss << m->content << "<|im_end|>";
            }
            if (add_ass) ss << "<|im_assistant|>assistant<|im_middle|>";
            break;
        case LLM_CHAT_TEMPLATE_GROK_2:
            for (auto m : chat) {
                const std::string role = m->role;
                // System and user texts are trimmed; the assistant's is written as it came.
                if (role == "system") ss << "System: " << trim(m->content) << "<|separator|>\n\n";
                else if (role == "user") ss << "Human: " << trim(m->content) << "<|separator|>\n\n";
                else if (role == "assistant") ss << "Assistant: " << m->content << "<|separator|>\n\n";
            }
            if (add_ass) ss << "Assistant:";
            break;
        case LLM_CHAT_TEMPLATE_PANGU_EMBED:
            // A chat that starts without a system message gets an empty system block first. User
            // "hi" with add_ass gives
            // "[unused9]系统：[unused10][unused9]用户：hi[unused10][unused9]助手：". The test for an empty
            // chat must come first, because front() on an empty vector is undefined.
            if (!chat.empty() && std::string(chat.front()->role) != "system") ss << "[unused9]系统：[unused10]";
            for (auto m : chat) {
                const std::string role = m->role;
                const char * opener = role == "system"    ? "[unused9]系统："
                                    : role == "user"      ? "[unused9]用户："
                                    : role == "assistant" ? "[unused9]助手："
                                    : role == "tool"      ? "[unused9]工具："
                                    : role == "function"  ? "[unused9]方法："
                                                          : nullptr;
                if (opener) ss << opener << m->content << "[unused10]";
            }
            if (add_ass) ss << "[unused9]助手：";
            break;
        case LLM_CHAT_TEMPLATE_HUNYUAN_DENSE:
        case LLM_CHAT_TEMPLATE_HUNYUAN_VL: {
            const bool vl = tmpl == T::LLM_CHAT_TEMPLATE_HUNYUAN_VL;
            if (vl) ss << "<｜hy_begin▁of▁sentence｜>";
            // The system text is written here and not in the loop, which has no branch for that
            // role. So the first message is not repeated, and a system message further on adds
            // nothing.
            if (!chat.empty() && std::string(chat.front()->role) == "system") {
                ss << chat.front()->content << "<｜hy_place▁holder▁no▁3｜>";
            }
            for (auto m : chat) {
                const std::string role = m->role;
                if (role == "assistant") {
                    // VL puts the tag after the text it belongs to; DENSE puts it before. add_ass
                    // is not read in either form.
                    if (vl) ss << m->content << "<｜hy_Assistant｜>";
                    else ss << "<｜hy_Assistant｜>" << m->content << "<｜hy_place▁holder▁no▁2｜>";
                } else if (role == "user") {
                    if (vl) ss << m->content << "<｜hy_User｜>";
                    else ss << "<｜hy_User｜>" << m->content << "<｜hy_Assistant｜>";
                }
            }
            break;
        }

        // roles shown upper-cased
        case LLM_CHAT_TEMPLATE_OPENCHAT:
            for (auto m : chat) {
                std::string role = m->role;
                if (role == "system") {
                    ss << m->content << "<|end_of_turn|>";
                } else {
                    // Raises just the first letter: "user" becomes "User". The test keeps an empty
                    // role from being indexed.
                    if (!role.empty()) role[0] = (char) toupper((unsigned char) role[0]);
                    ss << "GPT4 Correct " << role << ": " << m->content << "<|end_of_turn|>";
                }
            }
            if (add_ass) ss << "GPT4 Correct Assistant:";
            break;
        case LLM_CHAT_TEMPLATE_BAILING:
        case LLM_CHAT_TEMPLATE_BAILING_THINK:
        case LLM_CHAT_TEMPLATE_BAILING2: {
            const bool v2 = tmpl == T::LLM_CHAT_TEMPLATE_BAILING2;
            // BAILING2 supplies its own system message when the chat does not start with one, and
            // does so for an empty chat too.
            if (v2 && (chat.empty() || std::string(chat.front()->role) != "system")) {
                ss << "<role>SYSTEM</role>detailed thinking off<|role_end|>";
            }
            for (auto m : chat) {
                const std::string role = m->role;
                // "user" is renamed to HUMAN; other roles are shown in capitals, such as TOOL for
                // "tool".
                ss << "<role>" << (role == "user" ? std::string("HUMAN") : upper_all(role)) << "</role>" << m->content;
                if (v2) ss << "<|role_end|>";
            }
            if (add_ass) {
                ss << "<role>ASSISTANT</role>";
                // The reply itself is opened inside a thinking block for this variant.
                if (tmpl == T::LLM_CHAT_TEMPLATE_BAILING_THINK) ss << "<think>";
            }
            break;
        }
        case LLM_CHAT_TEMPLATE_GIGACHAT: {
            ss << "<s>";
            size_t first = 0;
            // A leading system message has no role label, so it is written here and first = 1
            // makes the loop start after it. System messages at later places add nothing.
            if (!chat.empty() && std::string(chat.front()->role) == "system") {
                ss << chat.front()->content << "<|message_sep|>";
                first = 1;
            }
            for (size_t i = first; i < chat.size(); i++) {
                const std::string role = chat[i]->role;
                if (role == "user") {
                    // Each user turn is followed by a list of available functions, which is always
                    // empty here.
                    ss << "user<|role_sep|>" << chat[i]->content << "<|message_sep|>"
                       << "available functions<|role_sep|>[]<|message_sep|>";
                } else if (role == "assistant") {
                    ss << "assistant<|role_sep|>" << chat[i]->content << "<|message_sep|>";
                }
            }
            if (add_ass) ss << "assistant<|role_sep|>";
            break;
        }

        // state carried from message to message
        case LLM_CHAT_TEMPLATE_VOMBA_2:
        case LLM_CHAT_TEMPLATE_VOMBA_2_SYS:
        case LLM_CHAT_TEMPLATE_VOMBA_2_SYS_BOS:
        case LLM_CHAT_TEMPLATE_VOMBA_2_SYS_STRIP: {
            const bool support_system = tmpl != T::LLM_CHAT_TEMPLATE_VOMBA_2;
            const bool add_bos_inside = tmpl == T::LLM_CHAT_TEMPLATE_VOMBA_2_SYS_BOS;
            const bool strip          = tmpl == T::LLM_CHAT_TEMPLATE_VOMBA_2_SYS_STRIP;
            // Starts as true because the first "[INST] " is written before the loop; with false
            // the first message would open a second one. That first opener has no <s> even in the
            // BOS variant, and it is written for an empty chat too.
            bool is_inside_turn = true;
            ss << "[INST] ";
            for (auto m : chat) {
                const std::string content = strip ? trim(m->content) : std::string(m->content);
                const std::string role    = m->role;
                // A new [INST] is due only after an assistant message. With SYS, the messages
                // system S, user A, assistant B, user C give "[INST] <<SYS>>\nS\n<</SYS>>\n\nA
                // [/INST]B</s>[INST] C [/INST]". Two user messages in a row share one [INST].
                if (!is_inside_turn) {
                    is_inside_turn = true;
                    ss << (add_bos_inside ? "<s>[INST] " : "[INST] ");
                }
                if (role == "system") {
                    if (support_system) ss << "<<SYS>>\n" << content << "\n<</SYS>>\n\n";
                    else ss << content << "\n";
                } else if (role == "user") {
                    // The closing tag also marks where the reply starts, which is why add_ass is
                    // not read in this case.
                    ss << content << " [/INST]";
                } else {
                    // Any role other than system and user counts as the assistant and ends the
                    // turn.
                    ss << content << "</s>";
                    is_inside_turn = false;
                }
            }
            break;
        }
        case LLM_CHAT_TEMPLATE_MISTRAL_V1:
        case LLM_CHAT_TEMPLATE_MISTRAL_V3:
        case LLM_CHAT_TEMPLATE_MISTRAL_V3_TEKKEN: {
            // lead is the space before both tags, tail the space after [INST] and before the
            // reply. User "hi" and assistant "yo" give " [INST] hi [/INST] yo</s>" for V1, "[INST]
            // hi[/INST] yo</s>" for V3 and "[INST]hi[/INST]yo</s>" for tekken.
            const std::string lead = tmpl == T::LLM_CHAT_TEMPLATE_MISTRAL_V1 ? " " : "";
            const std::string tail = tmpl == T::LLM_CHAT_TEMPLATE_MISTRAL_V3_TEKKEN ? "" : " ";
            const bool trim_assistant = tmpl == T::LLM_CHAT_TEMPLATE_MISTRAL_V3;
            // Starts as false, unlike the VOMBA_2 family: the tag is written by the first message,
            // so an empty chat gives an empty text and the length 0.
            bool is_inside_turn = false;
            for (auto m : chat) {
                if (!is_inside_turn) {
                    ss << lead << "[INST]" << tail;
                    is_inside_turn = true;
                }
                const std::string role = m->role;
                if (role == "system") {
                    // Leaves the turn open, so the system text and the user text after it share
                    // one [INST] block.
                    ss << m->content << "\n\n";
                } else if (role == "user") {
                    ss << m->content << lead << "[/INST]";
                } else {
                    ss << tail << (trim_assistant ? trim(m->content) : std::string(m->content)) << "</s>";
                    is_inside_turn = false;
                }
            }
            break;
        }
        case LLM_CHAT_TEMPLATE_MISTRAL_V7:
        case LLM_CHAT_TEMPLATE_MISTRAL_V7_TEKKEN: {
            // The two forms differ in this space alone. The system message has tags of its own, so
            // no turn state is needed. The detection returns the plain form; the tekken form is
            // reached by name.
            const char * sp = tmpl == T::LLM_CHAT_TEMPLATE_MISTRAL_V7 ? " " : "";
            for (auto m : chat) {
                const std::string role = m->role;
                if (role == "system") ss << "[SYSTEM_PROMPT]" << sp << m->content << "[/SYSTEM_PROMPT]";
                else if (role == "user") ss << "[INST]" << sp << m->content << "[/INST]";
                else ss << sp << m->content << "</s>";
            }
            break;
        }
        case LLM_CHAT_TEMPLATE_GEMMA: {
            std::string system_prompt; // waits for the next turn that is not the model's
            for (auto m : chat) {
                const std::string role = m->role;
                if (role == "system") {
                    // Several system messages in a row are joined without a separator.
                    system_prompt += trim(m->content);
                    continue;
                }
                const std::string shown = role == "assistant" ? "model" : role;
                ss << "<start_of_turn>" << shown << "\n";
                // There is no system turn in this format. The held text goes in after the turn's
                // header, so system "S" and user "hi" give
                // "<start_of_turn>user\nS\n\nhi<end_of_turn>\n". Clearing it keeps it from being
                // repeated in later turns.
                if (!system_prompt.empty() && shown != "model") {
                    ss << system_prompt << "\n\n";
                    system_prompt.clear();
                }
                ss << trim(m->content) << "<end_of_turn>\n";
            }
            if (add_ass) ss << "<start_of_turn>model\n";
            break;
        }
        case LLM_CHAT_TEMPLATE_ORION: {
            std::string system_prompt;
            for (auto m : chat) {
                const std::string role = m->role;
                if (role == "system") {
                    // Held back as in GEMMA, but not trimmed, and released by a user message
                    // alone.
                    system_prompt += m->content;
                } else if (role == "user") {
                    ss << "Human: ";
                    if (!system_prompt.empty()) {
                        ss << system_prompt << "\n\n";
                        system_prompt.clear();
                    }
                    // The user turn already contains the assistant label, so the reply text
                    // follows without one and add_ass is not read.
                    ss << m->content << "\n\nAssistant: </s>";
                } else {
                    ss << m->content << "</s>";
                }
            }
            break;
        }
        // Reached for LLM_CHAT_TEMPLATE_UNKNOWN and for any value without a case.
        default:
            return -1;
    }
    dest = ss.str();
    if (dest.size() > (size_t) INT32_MAX) {
        // the length is returned as an int32_t: a longer text would come back as a wrapped negative one
        VOMBA_LOG_ERROR("%s: the formatted text of %zu bytes is longer than %d bytes\n", __func__, dest.size(), INT32_MAX);
        dest.clear();
        return -1;
    }
    // Counts bytes, not characters, and leaves out the terminating zero.
    return (int32_t) dest.size();
}

// ---------------------------------------------------------------------------------------------------------------
// plain functions

int32_t vomba_chat_apply_template(const char * tmpl, const struct vomba_chat_message * chat, size_t n_msg, bool add_ass,
                                  char * buf, int32_t length) {
    // Formatting allocates memory and may throw. The handler at the end turns any std::exception
    // into a logged line and -1.
    try {
        // A null array is accepted with n_msg == 0. Such an empty chat is still formatted and may
        // give just a prefix or a reply opener.
        if (n_msg > 0 && !chat) {
            VOMBA_LOG_ERROR("%s: %zu messages but no message array\n", __func__, n_msg);
            return -1;
        }
        std::vector<const vomba_chat_message *> messages(n_msg);
        // Bytes still allowed for all roles and contents together; each text is taken off it in
        // turn. Oversized input is thus refused before any formatting is done.
        size_t budget = INT32_MAX; // the formatted text holds every text at least once
        for (size_t i = 0; i < n_msg; i++) {
            if (!chat[i].role || !chat[i].content) {
                VOMBA_LOG_ERROR("%s: message %zu has no %s\n", __func__, i, chat[i].role ? "content" : "role");
                return -1;
            }
            for (const char * text : { chat[i].role, chat[i].content }) {
                // Reads at most one byte past the budget, so a far too long text is not scanned to
                // its end. With a budget of 5, "hello" passes and leaves 0; then an empty text
                // passes with 0, while "a" gives 1 > 0 and is refused.
                const size_t len = strnlen(text, budget + 1);
                if (len > budget) {
                    VOMBA_LOG_ERROR("%s: the messages hold more than %d bytes\n", __func__, INT32_MAX);
                    return -1;
                }
                budget -= len;
            }
            // Points into the caller's array without copying. Every entry has its own address,
            // which the comparisons with front() and back() in the formatter depend on.
            messages[i] = &chat[i];
        }
        // A null tmpl selects "chatml". Any other string may be a name or a whole template source;
        // one that is not recognised returns -1 without a logged line.
        const llm_chat_template detected = llm_chat_detect_template(tmpl ? tmpl : "chatml");
        if (detected == LLM_CHAT_TEMPLATE_UNKNOWN) return -1;
        std::string formatted;
        const int32_t res = llm_chat_apply_template(detected, messages, formatted, add_ass);
        if (res < 0) return res;
        // With length 8, a text of 5 bytes is copied and padded with 3 zeros, while a text of 20
        // bytes fills all 8 without a terminating zero and may be cut inside a character. The full
        // length is returned either way, so a result >= length tells the caller to retry with at
        // least result + 1 bytes. A null buf or a length of 0 just asks for the size.
        if (buf && length > 0) strncpy(buf, formatted.c_str(), (size_t) length);
        return res;
    } catch (const std::exception & e) {
        VOMBA_LOG_ERROR("%s: %s\n", __func__, e.what());
        return -1;
    }
}

// Returns the number of names in the table, however many were written, so a caller can ask for the
// count first and then pass an array of that size.
int32_t vomba_chat_builtin_templates(const char ** output, size_t len) {
    if (!output) len = 0; // a count-only call
    size_t i = 0;
    for (const auto & it : LLM_CHAT_TEMPLATES) {
        // Stops when the caller's array is full. With len 3 it receives "bailing", "bailing-think"
        // and "bailing2", the first names in byte order.
        if (i >= len) break;
        // The pointers refer to the keys of the constant table. They stay valid until the
        // program's static objects are destroyed, and the caller must not free them.
        output[i++] = it.first.c_str();
    }
    return (int32_t) LLM_CHAT_TEMPLATES.size();
}
