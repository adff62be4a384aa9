// Hand-written handlers for known template families, recognised by marker texts of their source, and
// the frame the handlers share.

#include "chat-family.h"
#include "json-schema-to-grammar.h"
#include "log.h"

using json = nlohmann::ordered_json;

// ---------------------------------------------------------------------------------------------------------------
// detection

namespace {

// A plain, case-sensitive search of the template source. Nothing is rendered, so a marker also
// counts inside a template comment or a branch that is not taken.
bool has(const std::string & src, const char * marker) {
    return src.find(marker) != std::string::npos;
}

using family_handler = common_chat_params (*)(const common_chat_template &, const autoparser::generation_params &);

// The LFM2 handler takes a third argument that family_handler has no room for; this adapter and
// the next fix it to true for LFM2 and false for LFM2.5.
common_chat_params init_lfm2(const common_chat_template & t, const autoparser::generation_params & p) {
    return common_chat_params_init_lfm2(t, p, true);
}

common_chat_params init_lfm2_5(const common_chat_template & t, const autoparser::generation_params & p) {
    return common_chat_params_init_lfm2(t, p, false);
}

// The absence of "[CALL_ID]" is part of the test: a source that has it along with the other three
// markers falls through to the later rules.
bool is_ministral_3(const std::string & s) {
    return has(s, "[SYSTEM_PROMPT]") && has(s, "[TOOL_CALLS]") && has(s, "[ARGS]") && !has(s, "[CALL_ID]");
}
bool is_gpt_oss(const std::string & s) { return has(s, "<|channel|>"); }
bool is_functionary_v3_2(const std::string & s) { return has(s, ">>>all") && has(s, ">>>${recipient}"); }
bool is_kimi_k2(const std::string & s) {
    return has(s, "<|tool_calls_section_begin|>") && has(s, "<|tool_call_begin|>");
}
bool is_cohere2moe(const std::string & s) { return has(s, "<|START_TEXT|>") && has(s, "<|START_ACTION|>"); }
bool is_lfm2(const std::string & s) { return common_chat_is_lfm2_template(s); }
bool is_lfm2_5(const std::string & s) { return has(s, "List of tools: [") && !has(s, "<|tool_list_start|>"); }
bool is_gigachat_v3(const std::string & s) {
    return has(s, "<|role_sep|>") && has(s, "<|message_sep|>") && !has(s, "<|function_call|>");
}
bool is_minimax_m3(const std::string & s) {
    return has(s, "]<]minimax[>[") && has(s, "<tool_call>") && has(s, "<invoke name=");
}
bool is_deepseek_v3_2(const std::string & s) {
    return has(s, "dsml_token") && has(s, "DSML") && (has(s, "function_calls") || has(s, "tool_calls"));
}
// The single quotes belong to the marker, so it finds the text only as a quoted string in the
// template's code, not as bare output text.
bool is_gemma4(const std::string & s) { return has(s, "'<|tool_call>call:'"); }
bool is_minicpm5(const std::string & s) {
    return has(s, "Tool usage guidelines:") && has(s, "<function name=\"") && has(s, "<param name=\"");
}
bool is_qwen3_coder(const std::string & s) {
    return has(s, "<tool_call>") && has(s, "<function=") && has(s, "<parameter=");
}

// A null name does more than silence the debug line: in common_chat_try_specialized_template it
// also selects the Gemma4 check and message conversion, so a new family needs a name unless it
// wants those too.
struct family_rule {
    bool (*matches)(const std::string &);
    family_handler handler;
    const char *   name; // nullptr: no debug line
};

// First match wins: the order decides between families whose markers overlap.
const family_rule k_family_rules[] = {
    { is_ministral_3, common_chat_params_init_ministral_3, "Ministral/Magistral Large 3" },
    { is_gpt_oss, common_chat_params_init_gpt_oss, "GPT-OSS" },
    { is_functionary_v3_2, common_chat_params_init_functionary_v3_2, "Functionary v3.2" },
    { is_kimi_k2, common_chat_params_init_kimi_k2, "Kimi K2 Thinking" },
    { is_cohere2moe, common_chat_params_init_cohere2moe, "Cohere2 MoE" },
    { is_lfm2, init_lfm2, "LFM2" },
    { is_lfm2_5, init_lfm2_5, "LFM2.5" },
    { is_gigachat_v3, common_chat_params_init_gigachat_v3, "GigaChatV3" },
    { is_minimax_m3, common_chat_params_init_minimax_m3, "MiniMax-M3" },
    { is_deepseek_v3_2, common_chat_params_init_deepseek_v3_2, "DeepSeek V3.2/V4" },
    { is_gemma4, common_chat_params_init_gemma4, nullptr },
    { is_minicpm5, common_chat_params_init_minicpm5, "MiniCPM5" },
    { is_qwen3_coder, common_chat_params_init_qwen3_coder, "Qwen3-Coder" },
};

} // namespace

// Reads the same table as common_chat_try_specialized_template, so it is true for exactly the
// sources which that function hands to a handler, but it runs none.
bool common_chat_is_specialized_template(const std::string & src) {
    for (const family_rule & r : k_family_rules) {
        if (r.matches(src)) {
            return true;
        }
    }
    return false;
}

std::optional<common_chat_params> common_chat_try_specialized_template(const common_chat_template & tmpl,
                                                                       const std::string & src,
                                                                       autoparser::generation_params & params) {
    // A source with both "<|channel|>" and the Gemma4 marker, for example, goes to the GPT-OSS
    // handler, because that rule stands earlier in the table.
    for (const family_rule & r : k_family_rules) {
        if (!r.matches(src)) {
            continue;
        }
        if (r.name) {
            LOG_DBG("Using specialized template: %s\n", r.name);
        } else if (!has(src, "{#- OpenAI Chat Completions:")) {
            // Reached only for the entry with a null name, when the source lacks the "{#- OpenAI
            // Chat Completions:" text; a source that has it goes to its handler with the messages
            // unchanged.
            LOG_WRN("%s: detected an outdated gemma4 chat template, applying compatibility workarounds. Consider "
                    "updating to the official template.\n",
                    "common_chat_try_specialized_template");
            // Changes the caller's messages in place, which is why params is not const here. It
            // must come before the handler, which receives the same params.
            workaround::convert_tool_responses_gemma4(params.messages);
        }
        return r.handler(tmpl, params);
    }
    // No value means that no rule matched; the result of a handler is passed on as it is.
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------------------------
// the frame

common_chat_family_flags common_chat_family_flags_of(const autoparser::generation_params & params,
                                                     bool empty_schema_counts) {
    common_chat_family_flags f;
    f.has_tools           = params.tools.is_array() && !params.tools.empty();
    // A schema of {} counts as a response format only if the caller asks for it through
    // empty_schema_counts; a value that is not an object never counts.
    f.has_response_format = params.json_schema.is_object() && (empty_schema_counts || !params.json_schema.empty());
    f.extract_reasoning   = params.reasoning_format != COMMON_REASONING_FORMAT_NONE;
    f.tools_active        = f.has_tools && params.tool_choice != COMMON_CHAT_TOOL_CHOICE_NONE;
    // Mirrors the tool choice alone and can be true without tools, so it has to be read together
    // with has_tools or tools_active.
    f.required            = params.tool_choice == COMMON_CHAT_TOOL_CHOICE_REQUIRED;
    return f;
}

bool common_chat_family_is_continuing(const autoparser::generation_params & params) {
    // A mode alone is not enough: with a continued_message equal to a default-constructed one,
    // nothing is being continued.
    return params.continue_final_message != COMMON_CHAT_CONTINUATION_NONE && !(params.continued_message == common_chat_msg());
}

void common_chat_family_render(common_chat_params & out, const common_chat_template & tmpl,
                               const autoparser::generation_params & params,
                               const std::optional<json> & messages_override) {
    // Both texts are rendered from the same override, so the generation prompt belongs to the same
    // messages as the prompt.
    out.prompt            = common_chat_template_direct_apply_impl(tmpl, params, messages_override, std::nullopt, std::nullopt);
    out.generation_prompt = common_chat_template_generation_prompt_impl(tmpl, params, messages_override, std::nullopt,
                                                                        std::nullopt);
}

void common_chat_family_continue(common_chat_params & out, const autoparser::generation_params & params,
                                 const std::string & open, const std::string & close) {
    // Must run after common_chat_family_render, which assigns both prompts and would wipe out what
    // is added here. Without a continuation the rendered texts stay as they are.
    if (!common_chat_family_is_continuing(params)) {
        return;
    }
    const common_chat_msg & m = params.continued_message;
    // With open "<think>", close "</think>", reasoning "a" and content "b", continuing the content
    // gives "<think>a</think>b". In the other modes it gives "<think>a", with the reasoning left
    // open for the model to go on. This replaces the rendered generation prompt and is also
    // appended to the prompt.
    out.generation_prompt     = open + m.reasoning_content;
    if (params.continue_final_message == COMMON_CHAT_CONTINUATION_CONTENT) {
        out.generation_prompt += close + m.render_content("\n\n");
    }
    out.prompt += out.generation_prompt;
}

common_peg_arena common_chat_family_build_parser(common_chat_params &                                             out,
                                                 const std::function<common_peg_parser(common_chat_peg_builder &)> & fn) {
    // The saved form goes into out, while the arena itself is returned so that the caller can pass
    // it to common_chat_family_build_grammar; parser and grammar then come from the same rules.
    common_peg_arena arena = common_build_chat_peg_parser(fn);
    out.parser             = arena.save();
    return arena;
}

json common_chat_family_parameters_of(const json & function) {
    return function.is_object() && function.contains("parameters") ? function.at("parameters") : json::object();
}

std::set<std::string> common_chat_family_required_names(const json & schema) {
    std::set<std::string> out;
    // A missing or malformed "required" gives an empty set, and entries that are not strings are
    // dropped, so nothing here throws on an odd schema.
    if (schema.is_object() && schema.contains("required") && schema.at("required").is_array()) {
        for (const auto & r : schema.at("required")) {
            if (r.is_string()) {
                out.insert(r.get<std::string>());
            }
        }
    }
    return out;
}

common_peg_parser common_chat_family_fenced_json(common_chat_peg_builder & p, const std::string & schema_name,
                                                 const json & schema) {
    // Only the JSON carries the "content" tag; the fences and the white space around it are
    // matched outside that node.
    return p.literal("```json") + p.space() + p.tag("content", p.schema(p.json(), schema_name, schema)) + p.space() +
           p.literal("```");
}

void common_chat_family_build_grammar(common_chat_params & out, const common_peg_arena & arena,
                                      const autoparser::generation_params & params, bool with_schema,
                                      bool parameters_required) {
    // Read from out, so the handler must set grammar_lazy before this call.
    const bool lazy = out.grammar_lazy;
    out.grammar     = common_build_grammar([&](const common_grammar_builder & b) {
        autoparser::foreach_function(params.tools, [&](const json & tool) {
            const json & fn     = tool.at("function");
            // With parameters_required a function without "parameters" makes at() throw; otherwise
            // it counts as having an empty schema. The schema is a copy, so resolving references
            // leaves params unchanged.
            json         schema = parameters_required ? fn.at("parameters") : common_chat_family_parameters_of(fn);
            b.resolve_refs(schema);
        });
        if (with_schema) {
            json schema = params.json_schema;
            b.resolve_refs(schema);
        }
        // Comes last, so the references of the tool schemas, and of the response schema if used,
        // are resolved on this builder before the arena writes its rules.
        arena.build_grammar(b, lazy);
    });
}
