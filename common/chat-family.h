#pragma once

// Hand-written handlers for known template families and the frame they share: request flags, rendering
// with overrides, continuing the final message, the saved parser and the grammar built from it.
//
// Every handler reads the template and the generation parameters only and returns a fresh result; errors
// from the template engine, the JSON library and schema conversion are not caught here.

#include "chat-auto-parser.h"
#include "chat-peg-parser.h"
#include "chat.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <set>
#include <string>

struct common_chat_family_flags {
    bool has_tools           = false; // tools is a non-empty array
    bool has_response_format = false; // json_schema is an object (empty counts only where asked)
    bool extract_reasoning   = false; // reasoning_format is not none
    bool tools_active        = false; // has_tools and tool_choice is not none
    bool required            = false; // tool_choice is required
};

common_chat_family_flags common_chat_family_flags_of(const autoparser::generation_params & params,
                                                     bool empty_schema_counts);

// True when the final message is continued and it holds anything.
bool common_chat_family_is_continuing(const autoparser::generation_params & params);

// prompt and generation_prompt rendered with an optional messages override.
void common_chat_family_render(common_chat_params & out, const common_chat_template & tmpl,
                               const autoparser::generation_params & params,
                               const std::optional<nlohmann::ordered_json> & messages_override = std::nullopt);

// The continuation frame: generation_prompt = open + reasoning, then for content mode close + content
// (parts joined by blank lines); the new generation prompt is appended to the prompt. Nothing happens
// without a continued message.
void common_chat_family_continue(common_chat_params & out, const autoparser::generation_params & params,
                                 const std::string & open, const std::string & close);

// Builds the arena and stores its saved text in out.parser.
common_peg_arena common_chat_family_build_parser(common_chat_params &                                             out,
                                                 const std::function<common_peg_parser(common_chat_peg_builder &)> & fn);

// The grammar of the arena: references of each tool's parameters (missing parameters are an empty schema
// unless parameters_required, then the JSON library's key error), then the response format's when
// with_schema, then the arena, lazy when out.grammar_lazy.
void common_chat_family_build_grammar(common_chat_params & out, const common_peg_arena & arena,
                                      const autoparser::generation_params & params, bool with_schema,
                                      bool parameters_required);

// The function object's "parameters", or an empty object when it has none.
nlohmann::ordered_json common_chat_family_parameters_of(const nlohmann::ordered_json & function);

// The strings of an object schema's "required" array (none when it is missing or not an array).
std::set<std::string> common_chat_family_required_names(const nlohmann::ordered_json & schema);

// A JSON answer in a fence: "```json", optional space, the "content" tag around the schema parser, optional
// space, "```".
common_peg_parser common_chat_family_fenced_json(common_chat_peg_builder & p, const std::string & schema_name,
                                                 const nlohmann::ordered_json & schema);

// ---------------------------------------------------------------------------------------------------------------
// handlers

common_chat_params common_chat_params_init_ministral_3(const common_chat_template & tmpl,
                                                       const autoparser::generation_params & params);
common_chat_params common_chat_params_init_gpt_oss(const common_chat_template & tmpl,
                                                   const autoparser::generation_params & params);
common_chat_params common_chat_params_init_functionary_v3_2(const common_chat_template & tmpl,
                                                            const autoparser::generation_params & params);
common_chat_params common_chat_params_init_kimi_k2(const common_chat_template & tmpl,
                                                   const autoparser::generation_params & params);
common_chat_params common_chat_params_init_cohere2moe(const common_chat_template & tmpl,
                                                      const autoparser::generation_params & params);
// is_lfm2: the template carries the tool-list markers (LFM2); cleared for LFM2.5.
common_chat_params common_chat_params_init_lfm2(const common_chat_template & tmpl,
                                                const autoparser::generation_params & params, bool is_lfm2);
common_chat_params common_chat_params_init_gigachat_v3(const common_chat_template & tmpl,
                                                       const autoparser::generation_params & params);
common_chat_params common_chat_params_init_minimax_m3(const common_chat_template & tmpl,
                                                      const autoparser::generation_params & params);
common_chat_params common_chat_params_init_deepseek_v3_2(const common_chat_template & tmpl,
                                                         const autoparser::generation_params & params);
common_chat_params common_chat_params_init_gemma4(const common_chat_template & tmpl,
                                                  const autoparser::generation_params & params);
common_chat_params common_chat_params_init_minicpm5(const common_chat_template & tmpl,
                                                    const autoparser::generation_params & params);
common_chat_params common_chat_params_init_qwen3_coder(const common_chat_template & tmpl,
                                                       const autoparser::generation_params & params);

// Tool results that follow an assistant message with calls, put back into the order of the calls.
nlohmann::ordered_json common_chat_deepseek_v4_sort_tool_results(const nlohmann::ordered_json & messages);

// Deepest nesting of object, array and alternative schemas the MiniMax-M3 argument parser follows; a
// deeper tool schema is refused with std::invalid_argument.
constexpr int COMMON_CHAT_MINIMAX_M3_MAX_SCHEMA_DEPTH = 64;

namespace workaround {

// Older Gemma4 templates read a tool-call turn as one assistant message holding the calls, their results
// ("tool_responses") and the answer; rewrites the messages in place.
void convert_tool_responses_gemma4(nlohmann::ordered_json & messages);

// Merges one assistant tool-call turn starting at index; refers to the caller's messages.
struct gemma4_model_turn_builder {
    nlohmann::ordered_json & messages;
    size_t                   index;
    nlohmann::ordered_json   tool_calls        = nlohmann::ordered_json::array();
    nlohmann::ordered_json   tool_responses    = nlohmann::ordered_json::array();
    nlohmann::ordered_json   content           = nullptr;
    nlohmann::ordered_json   reasoning_content = nullptr;

    gemma4_model_turn_builder(nlohmann::ordered_json & msgs, size_t start) : messages(msgs), index(start) {}

    nlohmann::ordered_json build();
    void                   collect();
    void                   collect_result(const nlohmann::ordered_json & msg);
    static bool            has_content(const nlohmann::ordered_json & msg);
};

} // namespace workaround
