#pragma once

// Learning a chat template's output syntax by rendering probe conversations that differ in one planted
// piece and comparing the renderings, then generating the output parser, grammar and lazy triggers from
// what was learned (for templates without a hand-written handler).
//
// The analysis never fails as a whole: a probe that cannot be rendered becomes ERR_TMPL and the step that
// needed it keeps its defaults. Parser generation throws std::invalid_argument on misuse; the chat layer
// turns any failure into one invalid-argument error. Everything lives for one call on one thread; the
// probe fixtures and the patch list are built once and only read.

#include "chat-peg-parser.h"
#include "chat.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace autoparser {

using json = nlohmann::ordered_json;

// Stands for a probe rendering that failed.
extern const std::string ERR_TMPL;

// ---------------------------------------------------------------------------------------------------------------
// probing and text differences

struct template_params {
    json                messages;
    json                tools;
    bool                add_generation_prompt = false;
    bool                enable_thinking       = true;
    std::optional<json> extra_context;
};

// a = prefix + left + suffix, b = prefix + right + suffix; markers are never cut.
struct diff_split {
    std::string prefix;
    std::string suffix;
    std::string left;
    std::string right;

    bool operator==(const diff_split &) const = default;
};

enum class segment_type { TEXT = 0, MARKER = 1 };

// A marker runs from "<" to the next ">" or from "[" to the next "]".
struct segment {
    segment_type type = segment_type::TEXT;
    std::string  value;

    bool operator==(const segment &) const = default;
};

struct compare_variants_result {
    diff_split  diff;
    std::string output_A;
    std::string output_B;
};

// The rendering, or ERR_TMPL when the template throws.
std::string apply_template(const common_chat_template & tmpl, const template_params & params);
// Renders the base and a modified copy; nothing when either rendering failed.
std::optional<compare_variants_result> compare_variants(const common_chat_template & tmpl, const template_params & base,
                                                        const std::function<void(template_params &)> & modifier);

diff_split           calculate_diff_split(const std::string & left, const std::string & right);
std::vector<segment> segmentize_markers(const std::string & text);
std::vector<segment> prune_whitespace_segments(const std::vector<segment> & segments);

// The part of full before the common prefix of a and b (after their common suffix); "" when none.
std::string until_common_prefix(const std::string & full, const std::string & a, const std::string & b);
std::string after_common_suffix(const std::string & full, const std::string & a, const std::string & b);

std::string trim_leading_whitespace(const std::string & text);
std::string trim_trailing_whitespace(const std::string & text);
std::string trim_trailing_newlines(const std::string & text);

// Non-overlapping occurrences; the needle must not be empty.
size_t      count_occurrences(const std::string & text, const std::string & needle);
std::string last_marker(const std::string & text);
std::string first_marker(const std::string & text);

// {"id", "type": "function", "function": {"name", "arguments"}}; the arguments stay a JSON value.
json build_tool_call(const std::string & name, const json & arguments, const std::string & id);

// ---------------------------------------------------------------------------------------------------------------
// probe parsers whose tagged parts are read as a map

struct tagged_parse_result {
    common_peg_parse_result            result;
    std::map<std::string, std::string> tags; // the text of the last node with each tag

    std::string tag(const std::string & name) const {
        auto it = tags.find(name);
        return it == tags.end() ? "" : it->second;
    }
};

struct tagged_peg_parser {
    common_peg_arena       arena;
    common_peg_parse_flags flags = 0;

    tagged_parse_result parse_and_extract(const std::string & input, common_peg_parse_flags extra = 0) const;
    // The first start position where the parser succeeds, else the attempt at the last byte.
    tagged_parse_result parse_anywhere_and_extract(const std::string & input) const;
};

// The tag-to-text map of a parse tree the caller already has; entries accumulate over calls, a later
// node with the same tag (a later sibling, or a nested node) replacing an earlier one.
struct tag_based_peg_mapper {
    std::map<std::string, std::string> tags;

    void from_ast(const common_peg_ast_arena & arena, const common_peg_parse_result & result);
};

tagged_peg_parser build_tagged_peg_parser(const std::function<common_peg_parser(common_peg_parser_builder &)> & fn);

// ---------------------------------------------------------------------------------------------------------------
// the analysis record

enum class reasoning_mode { NONE = 0, TAG_BASED = 1, TOOLS_ONLY = 2 };
enum class content_mode { PLAIN = 0, ALWAYS_WRAPPED = 1, WRAPPED_WITH_REASONING = 2 };
enum class tool_format { NONE = 0, JSON_NATIVE = 1, TAG_WITH_JSON = 2, TAG_WITH_TAGGED = 3 };
enum class call_id_position { NONE = 0, PRE_FUNC_NAME = 1, BETWEEN_FUNC_AND_ARGS = 2, POST_ARGS = 3 };

// "UNKNOWN" for values outside the lists.
const char * reasoning_mode_name(reasoning_mode mode);
const char * content_mode_name(content_mode mode);
const char * tool_format_name(tool_format mode);
const char * call_id_position_name(call_id_position pos);

struct parser_build_context;

struct analyze_base {
    const common_chat_template * tmpl = nullptr;

    virtual ~analyze_base() = default;
    virtual common_peg_parser build_parser(parser_build_context & ctx) const = 0;
};

struct analyze_reasoning : analyze_base {
    reasoning_mode mode = reasoning_mode::NONE;
    std::string    start; // as rendered, whitespace included
    std::string    end;

    analyze_reasoning() = default;
    analyze_reasoning(const common_chat_template & tmpl, bool supports_tool_calls);

    void compare_reasoning_presence();
    void compare_thinking_enabled();
    void compare_reasoning_scope();

    common_peg_parser build_parser(parser_build_context & ctx) const override;
};

struct analyze_content : analyze_base {
    content_mode mode = content_mode::PLAIN;
    std::string  start;
    std::string  end;

    analyze_content() = default;
    analyze_content(const common_chat_template & tmpl, const analyze_reasoning & reasoning);

    bool is_always_wrapped() const { return mode == content_mode::ALWAYS_WRAPPED && !start.empty() && !end.empty(); }

    common_peg_parser build_parser(parser_build_context & ctx) const override;
    common_peg_parser build_optional_wrapped(parser_build_context & ctx) const;
};

struct tool_format_analysis {
    tool_format              mode = tool_format::NONE;
    std::string              section_start;
    std::string              section_end;
    std::string              per_call_start;
    std::string              per_call_end;
    bool                     fun_name_is_key             = false;
    bool                     tools_array_wrapped         = false;
    bool                     name_parameters_instruction = false; // a call may begin with "type": "function"
    std::string              function_field              = "function";
    std::string              name_field                  = "name";
    std::string              args_field                  = "arguments";
    std::string              id_field;
    std::string              gen_id_field;
    std::vector<std::string> parameter_order;
};

struct tool_function_analysis {
    std::string name_prefix;
    std::string name_suffix;
    std::string args_separator;
    std::string close;
};

struct tool_arguments_analysis {
    std::string start;
    std::string end;
    std::string name_prefix;
    std::string name_suffix;
    std::string value_prefix;
    std::string value_suffix;
    std::string separator;
    bool        markers_trimmed = false; // whitespace may stand before the per-call end
};

struct tool_id_analysis {
    call_id_position pos = call_id_position::NONE;
    std::string      prefix;
    std::string      suffix;
};

struct analyze_tools : analyze_base {
    tool_format_analysis    format;
    tool_function_analysis  function;
    tool_arguments_analysis arguments;
    tool_id_analysis        call_id;

    analyze_tools() = default;
    analyze_tools(const common_chat_template & tmpl, const jinja::caps & caps, const analyze_reasoning & reasoning);

    common_peg_parser build_parser(parser_build_context & ctx) const override;

  private:
    void analyze_tool_calls(const analyze_reasoning & reasoning, bool parallel);
    void analyze_tool_call_format(const std::string & text, const std::string & fun_name, const std::string & arg_name,
                                  const analyze_reasoning & reasoning, bool parallel);
    bool analyze_tool_call_format_json_native(const std::string & text, const std::string & fun_name,
                                              const std::string & arg_name);
    void analyze_json_native_parallel_calls();
    void analyze_tool_call_format_non_json(const std::string & text, const std::string & fun_name);
    void check_per_call_markers();
    void extract_function_markers();
    void extract_argument_name_markers();
    void extract_argument_value_markers();
    void extract_argument_separator();
    void extract_args_markers();
    void extract_call_id_markers();

    std::optional<compare_variants_result> compare_calls(const json & base_calls, const json & variant_calls) const;

    common_peg_parser build_tool_parser_json_native(parser_build_context & ctx) const;
    common_peg_parser build_tool_parser_tag_json(parser_build_context & ctx) const;
    common_peg_parser build_tool_parser_tag_tagged(parser_build_context & ctx) const;
    common_peg_parser build_func_parser(common_chat_peg_builder & p, const std::string & name,
                                        const common_peg_parser & id, bool id_expected, const common_peg_parser & args,
                                        const std::optional<common_peg_parser> & lookahead) const;
};

struct autoparser {
    jinja::caps              caps;
    std::string              user_msg_start;
    std::string              assistant_msg_start;
    analyze_reasoning        reasoning;
    analyze_content          content;
    analyze_tools            tools;
    bool                     analysis_complete = false;
    std::vector<std::string> preserved_tokens;
    std::vector<std::string> additional_stops;

    void        analyze_template(const common_chat_template & tmpl);
    void        collect_preserved_tokens();
    std::string detect_assistant_start_marker(const common_chat_template & tmpl) const;
    std::string detect_user_start_marker(const common_chat_template & tmpl) const;

    // Throws std::invalid_argument before analyze_template has completed.
    common_peg_arena build_parser(const generation_params & params, const std::string & generation_prompt) const;
};

// What every analysis's build_parser receives.
struct parser_build_context {
    common_chat_peg_builder &   builder;
    const generation_params &   inputs;
    common_peg_parser           reasoning_parser;
    bool                        extracting_reasoning = false;
    const analyze_reasoning *   reasoning            = nullptr;
    const analyze_content *     content              = nullptr;

    parser_build_context(common_chat_peg_builder & b, const generation_params & in) :
        builder(b),
        inputs(in),
        reasoning_parser(b.epsilon()) {}
};

struct peg_generator {
    static common_chat_params generate_parser(const common_chat_template & tmpl, const generation_params & params);
    static common_chat_params generate_parser(const common_chat_template & tmpl, const generation_params & params,
                                              const autoparser & analysis);
};

// Calls fn for every element of an array (or member of an object) that is an object with "type"
// "function" and a "function" member.
void foreach_function(const json & tools, const std::function<void(const json &)> & fn);

// The corrections for template families the probes misread, in their fixed order.
using template_patch = std::function<void(const common_chat_template &, autoparser &)>;
const std::vector<template_patch> & template_patches();

} // namespace autoparser
