#pragma once

// The chat layer: messages and tools in their OpenAI JSON form, the model's chat templates, rendering a
// conversation into a prompt with its output format, grammar and saved output parser, parsing generated
// text back into a message, the differences that streaming sends, and role delimiters with message spans.
//
// Ownership: plain value types throughout; the templates object is owned through common_chat_templates_ptr
// and is read-only after common_chat_templates_init.
// Failure: bad input throws std::invalid_argument or std::runtime_error with the text a client sees;
// template errors leave as the template engine's exceptions; a null templates pointer aborts.
// Concurrency: nothing keeps state; any number of threads may render with one templates object.

#include "common.h"
#include "jinja/ast.h"
#include "jinja/caps.h"
#include "peg-parser.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// ---------------------------------------------------------------------------------------------------------------
// messages and tools

enum common_chat_role {
    COMMON_CHAT_ROLE_UNKNOWN   = 0,
    COMMON_CHAT_ROLE_SYSTEM    = 1,
    COMMON_CHAT_ROLE_ASSISTANT = 2,
    COMMON_CHAT_ROLE_USER      = 3,
    COMMON_CHAT_ROLE_TOOL      = 4,
};

enum common_chat_tool_choice {
    COMMON_CHAT_TOOL_CHOICE_AUTO     = 0,
    COMMON_CHAT_TOOL_CHOICE_REQUIRED = 1,
    COMMON_CHAT_TOOL_CHOICE_NONE     = 2,
};

// How the final message is continued instead of starting a new assistant turn.
enum common_chat_continuation {
    COMMON_CHAT_CONTINUATION_NONE              = 0,
    COMMON_CHAT_CONTINUATION_FINAL_MESSAGE     = 1,
    COMMON_CHAT_CONTINUATION_REASONING_CONTENT = 2,
    COMMON_CHAT_CONTINUATION_CONTENT           = 3,
};

struct common_chat_tool_call {
    std::string name;
    std::string arguments; // JSON text, never parsed here
    std::string id;

    bool operator==(const common_chat_tool_call &) const = default;
};

// "text" or "media_marker" (the text is the placeholder of an image or audio clip).
struct common_chat_msg_content_part {
    std::string type;
    std::string text;

    bool operator==(const common_chat_msg_content_part &) const = default;
};

// content and content_parts are never both non-empty; empty strings mean absent.
struct common_chat_msg {
    std::string                               role;
    std::string                               content;
    std::vector<common_chat_msg_content_part> content_parts;
    std::vector<common_chat_tool_call>        tool_calls;
    std::string                               reasoning_content;
    std::string                               tool_name;
    std::string                               tool_call_id;
    // the client wrote no content or null: a template sees none there, not an empty text (templates
    // test "content is none" to decide how to write tool calls)
    bool                                      content_none = false;

    bool operator==(const common_chat_msg &) const = default;

    // content, or the "text" parts joined by sep; throws std::runtime_error when both are set.
    std::string            render_content(const std::string & sep) const;
    // One message as an OpenAI JSON object; concat_typed_text joins typed parts into one string.
    nlohmann::ordered_json to_json_oaicompat(bool concat_typed_text) const;

    // Nothing but the role set.
    bool empty() const;
    // Tool call i takes ids[i]; a position first seen appends the model's id, or gen() when it wrote none,
    // so a call keeps its first id for the rest of a stream.
    void set_tool_call_ids(std::vector<std::string> & ids, const std::function<std::string()> & gen);
};

struct common_chat_tool {
    std::string name;
    std::string description;
    std::string parameters; // compact JSON schema text, "{}" when none was given
};

// Most tools one request may offer, and most bytes their names, descriptions and schemas may hold: each
// tool becomes parsers and grammar rules, so a longer list costs seconds and gigabytes before any limit of
// the parser arena is reached. Past either, rendering refuses the request (std::invalid_argument).
constexpr size_t COMMON_CHAT_MAX_TOOLS       = 512;
constexpr size_t COMMON_CHAT_MAX_TOOLS_BYTES = 1 << 20;

common_chat_role common_chat_role_from_string(const std::string & role);
std::string      common_chat_role_to_string(common_chat_role role); // "" for unknown values

// Throws std::invalid_argument "Invalid tool_choice: " + text.
common_chat_tool_choice  common_chat_tool_choice_parse_oaicompat(const std::string & tool_choice);
// Never fails: true, "reasoning_content" and "content" are recognised, anything else is NONE.
common_chat_continuation common_chat_continuation_parse(const nlohmann::ordered_json & value);

// Throw std::runtime_error "Failed to parse messages: ..." / "Failed to parse tools: ..." around the cause.
std::vector<common_chat_msg>  common_chat_msgs_parse_oaicompat(const nlohmann::ordered_json & messages);
std::vector<common_chat_tool> common_chat_tools_parse_oaicompat(const nlohmann::ordered_json & tools);

nlohmann::ordered_json common_chat_msgs_to_json_oaicompat(const std::vector<common_chat_msg> & msgs,
                                                          bool concat_typed_text = false);
// An empty list gives null; a parameters text that is not JSON throws the JSON library's parse error.
nlohmann::ordered_json common_chat_tools_to_json_oaicompat(const std::vector<common_chat_tool> & tools);

// ---------------------------------------------------------------------------------------------------------------
// streaming differences

struct common_chat_msg_diff {
    std::string           reasoning_content_delta;
    std::string           content_delta;
    size_t                tool_call_index = std::string::npos; // npos: no tool call
    common_chat_tool_call tool_call_delta;

    bool operator==(const common_chat_msg_diff &) const = default;

    // What cur adds to prev; throws std::runtime_error "Invalid diff: ..." when cur does not extend prev.
    static std::vector<common_chat_msg_diff> compute_diffs(const common_chat_msg & prev, const common_chat_msg & cur);
};

// ---------------------------------------------------------------------------------------------------------------
// role delimiters and message spans

// Most delimiters one request may carry; every one is matched at every prompt position.
constexpr size_t COMMON_CHAT_MAX_MSG_DELIMITERS = 64;

struct common_chat_msg_delimiter {
    common_chat_role         role = COMMON_CHAT_ROLE_UNKNOWN;
    std::string              delimiter;
    std::vector<vomba_token> tokens; // empty until tokenize
};

struct common_chat_msg_span {
    common_chat_role role   = COMMON_CHAT_ROLE_UNKNOWN;
    size_t           start  = 0;
    size_t           length = 0;

    bool operator==(const common_chat_msg_span &) const = default;
};

struct common_chat_msg_spans {
    std::vector<common_chat_msg_span> spans;

    void add(common_chat_role role, size_t start, size_t length);
};

struct common_chat_msg_delimiters {
    std::vector<common_chat_msg_delimiter> delimiters; // the first that matches at a position wins

    void                   add(common_chat_role role, const std::string & delimiter);
    nlohmann::ordered_json to_json() const;
    void                   tokenize(const vomba_vocab * vocab);
    // Spans from the first marker to the end; skip maps a position to a count of positions no marker is
    // tried at (media chunks).
    common_chat_msg_spans  split(const std::vector<vomba_token> & tokens, const std::map<size_t, size_t> & skip) const;
};

// Not an array: empty. Throws std::invalid_argument for an empty delimiter text or more than
// COMMON_CHAT_MAX_MSG_DELIMITERS entries, the JSON library's type error for a non-string member.
common_chat_msg_delimiters common_chat_msg_delimiters_parse(const nlohmann::ordered_json & value);

// ---------------------------------------------------------------------------------------------------------------
// templates

namespace autoparser {
struct autoparser;
}

// One parsed template with the capabilities its probe found. Throws what the lexer, parser or probe throw.
struct common_chat_template {
    jinja::program program;
    std::string    bos_token;
    std::string    eos_token;
    std::string    source; // normalised by the lexer; every source test searches this text
    jinja::caps    caps;

    // The output-format analysis, run once by common_chat_templates_init for a template that no
    // hand-written family handles (analysed set). Null after a failed analysis: the template then serves
    // plain chat, its output parsed as content only. Not analysed: each request analyses it anew.
    bool                                          analysed = false;
    std::shared_ptr<const autoparser::autoparser> analysis;

    common_chat_template(const std::string & src, const std::string & bos_token, const std::string & eos_token);
    common_chat_template(const common_chat_template &)             = delete;
    common_chat_template & operator=(const common_chat_template &) = delete;
};

struct common_chat_templates {
    bool add_bos               = false;
    bool add_eos               = false;
    bool has_explicit_template = false; // false only when the built-in ChatML template stands in

    std::unique_ptr<common_chat_template> template_default;  // never null after init
    std::unique_ptr<common_chat_template> template_tool_use; // may be null
};

void common_chat_templates_free(common_chat_templates * tmpls);

struct common_chat_templates_deleter {
    void operator()(common_chat_templates * tmpls) const { common_chat_templates_free(tmpls); }
};

using common_chat_templates_ptr = std::unique_ptr<common_chat_templates, common_chat_templates_deleter>;

// The override wins over the model's templates; without an override the model must be given. Throws
// when the default template cannot be parsed; a broken tool-use template is logged and dropped.
common_chat_templates_ptr common_chat_templates_init(const vomba_model * model, const std::string & chat_template_override,
                                                     const std::string & bos_token_override = "",
                                                     const std::string & eos_token_override = "");

bool        common_chat_templates_was_explicit(const common_chat_templates * tmpls);
// "" for the default, "tool_use" for the tool-use variant ("" when absent).
std::string common_chat_templates_source(const common_chat_templates * tmpls, const std::string & variant = "");
std::map<std::string, bool> common_chat_templates_get_caps(const common_chat_templates * tmpls);

// True when the source carries both tool-list markers of the LFM2 family.
bool common_chat_is_lfm2_template(const std::string & source);

// The system and user texts of a speech transcription request.
struct common_chat_prompt_preset {
    std::string system;
    std::string user;
};

common_chat_prompt_preset common_chat_get_asr_prompt(const common_chat_templates * tmpls);

// ---------------------------------------------------------------------------------------------------------------
// rendering

enum common_chat_format {
    COMMON_CHAT_FORMAT_CONTENT_ONLY   = 0,
    COMMON_CHAT_FORMAT_PEG_SIMPLE     = 1,
    COMMON_CHAT_FORMAT_PEG_NATIVE     = 2,
    COMMON_CHAT_FORMAT_PEG_GEMMA4     = 3,
    COMMON_CHAT_FORMAT_PEG_MINIMAX_M3 = 4,
};

struct common_chat_templates_inputs {
    std::vector<common_chat_msg>       messages;
    std::string                        grammar;
    std::string                        json_schema;
    bool                               add_generation_prompt  = true;
    common_chat_continuation           continue_final_message = COMMON_CHAT_CONTINUATION_NONE;
    bool                               use_jinja              = true;
    std::vector<common_chat_tool>      tools;
    common_chat_tool_choice            tool_choice         = COMMON_CHAT_TOOL_CHOICE_AUTO;
    bool                               parallel_tool_calls = false;
    common_reasoning_format            reasoning_format    = COMMON_REASONING_FORMAT_NONE;
    bool                               enable_thinking     = true;
    std::map<std::string, std::string> chat_template_kwargs; // each value is JSON text
    bool                               force_pure_content = false;
};

struct common_chat_params {
    common_chat_format                  format = COMMON_CHAT_FORMAT_CONTENT_ONLY;
    std::string                         prompt;
    std::string                         grammar;
    bool                                grammar_lazy = false;
    std::string                         generation_prompt;
    bool                                supports_thinking = false;
    std::string                         thinking_start_tag;
    std::vector<std::string>            thinking_end_tags;
    std::vector<common_grammar_trigger> grammar_triggers;
    std::vector<std::string>            preserved_tokens;
    std::vector<std::string>            additional_stops;
    std::string                         parser; // saved common_peg_arena
    common_chat_msg_delimiters          message_delimiters;
};

namespace autoparser {

// The inputs of one template rendering.
struct generation_params {
    nlohmann::ordered_json   messages = nlohmann::ordered_json::array();
    nlohmann::ordered_json   tools; // array, or null when there are none
    common_chat_tool_choice  tool_choice = COMMON_CHAT_TOOL_CHOICE_AUTO;
    nlohmann::ordered_json   json_schema;
    bool                     parallel_tool_calls = true;
    common_reasoning_format  reasoning_format    = COMMON_REASONING_FORMAT_AUTO;
    std::string              grammar;
    bool                     add_generation_prompt  = false;
    common_chat_continuation continue_final_message = COMMON_CHAT_CONTINUATION_NONE;
    common_chat_msg          continued_message;
    bool                     enable_thinking = true;
    nlohmann::ordered_json   extra_context;
    bool                     add_bos    = false;
    bool                     add_eos    = false;
    bool                     mark_input = true;
};

} // namespace autoparser

// Asserts tmpls != nullptr; everything else throws (see the header comment).
common_chat_params common_chat_templates_apply(const common_chat_templates * tmpls,
                                               const common_chat_templates_inputs & inputs);

// The first steps of the template-engine road: the template to use (tool-use variant when there are tools)
// and the generation parameters with the messages adapted to it and the continuation resolved.
autoparser::generation_params common_chat_templates_generation_params(const common_chat_templates *        tmpls,
                                                                      const common_chat_templates_inputs & inputs,
                                                                      const common_chat_template **        chosen);

// The template run on the parameters; the overrides replace the messages, the tools (whatever their
// value) and add variables after the extra context. The engine's errors are not caught.
std::string common_chat_template_direct_apply(const common_chat_template & tmpl,
                                              const autoparser::generation_params & params);
std::string common_chat_template_direct_apply_impl(const common_chat_template & tmpl,
                                                   const autoparser::generation_params & params,
                                                   const std::optional<nlohmann::ordered_json> & messages_override,
                                                   const std::optional<nlohmann::ordered_json> & tools_override,
                                                   const std::optional<nlohmann::ordered_json> & additional_context);

// What the template writes for the generation prompt: the rendering with it minus the common prefix with
// the rendering without it.
std::string common_chat_template_generation_prompt(const common_chat_template & tmpl,
                                                   const autoparser::generation_params & params);
std::string common_chat_template_generation_prompt_impl(const common_chat_template & tmpl,
                                                        const autoparser::generation_params & params,
                                                        const std::optional<nlohmann::ordered_json> & messages_override,
                                                        const std::optional<nlohmann::ordered_json> & tools_override,
                                                        const std::optional<nlohmann::ordered_json> & additional_context);

// Messages shaped for a template's content capabilities.
nlohmann::ordered_json common_chat_render_message_to_json(const std::vector<common_chat_msg> & msgs,
                                                          const jinja::caps & caps);

// Local time of the point through the format's strftime conversions.
std::string common_chat_format_time(const std::chrono::system_clock::time_point & now, const std::string & format);

// Throw std::runtime_error for values outside the tables.
std::string             common_chat_format_name(common_chat_format format);
std::string             common_reasoning_format_name(common_reasoning_format format);
common_reasoning_format common_reasoning_format_from_name(const std::string & name);

// False (with a log line) for a template that does not render; never throws for that.
bool        common_chat_verify_template(const std::string & tmpl, bool use_jinja);
bool        common_chat_templates_support_enable_thinking(const common_chat_templates * tmpls);
// The text the new message adds to the rendered past messages.
std::string common_chat_format_single(const common_chat_templates * tmpls, const std::vector<common_chat_msg> & past_msg,
                                      const common_chat_msg & new_msg, bool add_ass, bool use_jinja);
std::string common_chat_format_example(const common_chat_templates * tmpls, bool use_jinja,
                                       const std::map<std::string, std::string> & chat_template_kwargs);

// Whether a hand-written handler knows the template family of this source.
bool common_chat_is_specialized_template(const std::string & src);

// A hand-written handler for a known template family, or nothing when no family matches the source.
std::optional<common_chat_params> common_chat_try_specialized_template(const common_chat_template & tmpl,
                                                                       const std::string & src,
                                                                       autoparser::generation_params & params);

// ---------------------------------------------------------------------------------------------------------------
// parsing model output

struct common_chat_parser_params {
    common_chat_format      format              = COMMON_CHAT_FORMAT_CONTENT_ONLY;
    common_reasoning_format reasoning_format    = COMMON_REASONING_FORMAT_NONE;
    bool                    reasoning_in_content = false;
    std::string             generation_prompt;
    bool                    parse_tool_calls       = true;
    bool                    continue_final_message = false;
    bool                    echo                   = false;
    common_peg_arena        parser; // empty: pure content
};

// The saved parser run over generation_prompt + output. A partial parse that consumed something is
// accepted; anything else the parser refuses throws std::runtime_error
// "The model produced output that does not match the expected <format> format".
common_chat_msg common_chat_parse(const std::string & output, bool is_partial, const common_chat_parser_params & params);
common_chat_msg common_chat_peg_parse(const common_peg_arena & arena, const std::string & output, bool is_partial,
                                      const common_chat_parser_params & params);

// A streamed output parsed as it grows: each call gives what common_chat_parse gives for the whole output,
// but the parse resumes where the previous one left the input, so a stream costs about its length, not its
// square. `output` must begin with the output of the previous call (it is not compared: that would cost the
// pass this saves); a shorter one starts over. Every call passes the same params. Errors are those of
// common_chat_parse. A copy starts over on its next call. Used by one thread at a time.
class common_chat_stream_parser {
  public:
    common_chat_stream_parser() = default;
    common_chat_stream_parser(const common_chat_stream_parser &) {}
    common_chat_stream_parser & operator=(const common_chat_stream_parser & other) {
        if (this != &other) {
            ctx_.reset();
        }
        return *this;
    }
    common_chat_stream_parser(common_chat_stream_parser &&) noexcept             = default;
    common_chat_stream_parser & operator=(common_chat_stream_parser &&) noexcept = default;

    common_chat_msg parse(const std::string & output, bool is_partial, const common_chat_parser_params & params);

  private:
    // over generation prompt + cleaned output; a character cut at the end of the output stays raw
    std::unique_ptr<common_peg_parse_context> ctx_;
    size_t                                    n_clean_ = 0; // output bytes before that character
    size_t                                    n_tail_  = 0; // its bytes, ending the input
};
