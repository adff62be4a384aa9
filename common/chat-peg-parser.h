#pragma once

// Chat output parsers: a PEG builder with the tags that mark reasoning, content and tool calls, and the
// mapper that turns a tagged parse tree into a chat message.
//
// Tags are the contract between the parsers (which are saved with a request) and the mappers: "reasoning",
// "content", "tool", "tool-open", "tool-name", "tool-id", "tool-args", "tool-close", "tool-arg",
// "tool-arg-open", "tool-arg-name", "tool-arg-value", "tool-arg-string-value", "tool-arg-close".
// The *_open/_name/_id/_close helpers are atomic, so a streamed cut never leaves half a name or marker.
// A builder and a mapper belong to one thread for one build or one parse.

#include "chat.h"
#include "peg-parser.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

class common_chat_peg_builder : public common_peg_parser_builder {
  public:
    common_peg_parser tool_open(const common_peg_parser & p) { return atomic(tag("tool-open", p)); }
    common_peg_parser tool_name(const common_peg_parser & p) { return atomic(tag("tool-name", p)); }
    common_peg_parser tool_id(const common_peg_parser & p) { return atomic(tag("tool-id", p)); }
    common_peg_parser tool_close(const common_peg_parser & p) { return atomic(tag("tool-close", p)); }
    common_peg_parser tool_arg_open(const common_peg_parser & p) { return atomic(tag("tool-arg-open", p)); }
    common_peg_parser tool_arg_name(const common_peg_parser & p) { return atomic(tag("tool-arg-name", p)); }
    common_peg_parser tool_arg_close(const common_peg_parser & p) { return atomic(tag("tool-arg-close", p)); }

    // Text interleaved with matches of p; the text, never starting with the marker, is tagged "content".
    common_peg_parser tag_with_safe_content(const std::string & rule_name, const std::string & marker,
                                            const common_peg_parser & p);
    // Every parser exactly once in any order (rules name-1 ... name-(2^n-1)); one parser, or more than six,
    // in list order; none gives epsilon.
    common_peg_parser permute(const std::string & name, const std::vector<common_peg_parser> & parsers);
    // The text before the first delimiter (all of it without one); an empty text gives epsilon.
    common_peg_parser prefix(const std::string & text, const std::string & delimiter);
    // The text with each leading and trailing white-space byte optional.
    common_peg_parser optspace(const std::string & text);
    // A Python or JSON literal (rule "python-or-json-value").
    common_peg_parser python_or_json_value();

    // Tool calls written as JSON objects between the section texts, under the trigger rule "tool-call"
    // (optional unless forced). Keys may be one dotted level deep ("function.name"); empty name and
    // arguments keys mean "name" and "arguments". An empty or non-array tool list gives epsilon.
    common_peg_parser standard_json_tools(const std::string & section_start, const std::string & section_end,
                                          const nlohmann::ordered_json & tools, bool parallel_tool_calls,
                                          bool force_tool_calls, const std::string & name_field,
                                          const std::string & args_field, bool array_wrapped, bool function_is_key,
                                          const std::string & id_field, const std::string & gen_id_field,
                                          const std::vector<std::string> & parameter_order, bool function_type_prefix);
    // Calls written argument by argument between markers (defaults "<tool_call>", "<function=", ">",
    // "</function>", "<param=", ">", "</param>", "</tool_call>"), under the trigger rule "tool-call".
    common_peg_parser standard_constructed_tools(const std::map<std::string, std::string> & markers,
                                                 const nlohmann::ordered_json & tools, bool parallel_tool_calls,
                                                 bool force_tool_calls);
    // A bracketed list of name(key=value, ...) calls; the caller places it and decides if it is optional.
    common_peg_parser python_style_tool_calls(const nlohmann::ordered_json & tools, bool parallel_tool_calls,
                                              bool allow_json_literals);
};

// Runs fn on a fresh chat builder, makes its result the root and returns the built arena.
common_peg_arena common_build_chat_peg_parser(const std::function<common_peg_parser(common_chat_peg_builder &)> & fn);

// Fills a message from a tagged parse tree; one mapper per parse.
class common_chat_peg_mapper {
  public:
    common_chat_msg & result;

    explicit common_chat_peg_mapper(common_chat_msg & msg) : result(msg) {}
    virtual ~common_chat_peg_mapper() = default;

    virtual void        from_ast(const common_peg_ast_arena & arena, const common_peg_parse_result & parse_result);
    virtual void        map(const common_peg_ast_node & node);
    // A JSON or Python literal as JSON text; a cut Python word becomes the same prefix of its JSON word.
    virtual std::string normalize_container_value(const std::string & text);

  protected:
    std::optional<common_chat_tool_call> pending_tool_call;
    common_chat_tool_call *              current_tool = nullptr;
    int32_t                              arg_count    = 0;
    bool                                 string_open  = false;
    std::string                          args_buffer;

    std::string & args_target();
};

// The text as the inside of a JSON string (no quotes). Bytes the JSON library would refuse (invalid or
// overlong UTF-8, surrogates) become U+FFFD; with may_continue a multi-byte character cut at the end is
// left out, so that the text of a growing stream only ever grows.
std::string common_chat_escape_json_string_inner(const std::string & text, bool may_continue = false);

// Without leading and trailing C-locale white space.
std::string common_chat_trim_whitespace(const std::string & text);

// Mappers of the two formats whose tool-call arguments are not JSON: each call enters the message whole,
// through its "tool" node, with its argument tree converted to JSON text; while the output streams,
// partial strings and containers are left open so the text only grows.
class common_chat_peg_gemma4_mapper : public common_chat_peg_mapper {
  public:
    using common_chat_peg_mapper::common_chat_peg_mapper;

    void from_ast(const common_peg_ast_arena & arena, const common_peg_parse_result & parse_result) override;
    void visit(const common_peg_ast_arena & arena, common_peg_ast_id id);
};

class common_chat_peg_minimax_m3_mapper : public common_chat_peg_mapper {
  public:
    using common_chat_peg_mapper::common_chat_peg_mapper;

    void from_ast(const common_peg_ast_arena & arena, const common_peg_parse_result & parse_result) override;
    void visit(const common_peg_ast_arena & arena, common_peg_ast_id id);
};

// The Gemma4 value under a node (by its rule name) as JSON text; unknown rules give "".
std::string common_chat_gemma4_to_json(const common_peg_ast_arena & arena, common_peg_ast_id id);

// MiniMax-M3 argument trees as JSON text.
std::string common_chat_minimax_m3_container_to_json(const common_peg_ast_arena & arena, const common_peg_ast_node & node,
                                                     bool is_object, bool complete);
std::string common_chat_minimax_m3_value_to_json(const common_peg_ast_arena & arena, std::optional<common_peg_ast_id> id,
                                                 bool complete);
std::optional<common_peg_ast_id> common_chat_minimax_m3_value_of(const common_peg_ast_arena &         arena,
                                                                 const std::vector<common_peg_ast_id> & children);
// The outermost nodes below node with the tag, in document order.
void common_chat_minimax_m3_collect(const common_peg_ast_arena & arena, const common_peg_ast_node & node,
                                    const std::string & tag, std::vector<common_peg_ast_id> & out);
