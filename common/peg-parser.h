#pragma once

// PEG parsers for model output: a flat arena of parser nodes that refer to each other by id, named rules
// for recursion, a builder with combinators and ready-made JSON and Python value rules, an incremental
// executor that reports need-more-input at the end of a streamed prefix, ZBNF emission and a JSON form.
//
// Ownership: an arena owns its parsers; a builder owns one arena until `build` moves it out. Handles
// (common_peg_parser) are small values that point at their builder, valid while it lives.
// Failure: misuse throws std::runtime_error with fixed texts ("Rule not found: " + name, "No root parser
// set", ...), ids outside a list throw std::out_of_range; malformed or truncated input is never an error
// but a fail or need-more-input result. A parse that exceeds its nesting or step budget throws
// std::runtime_error. A refused `load` leaves the arena unchanged.
// Concurrency: a finished arena is read-only, so any number of threads may parse, emit, save or dump it
// at once, each parse with its own context. Building is single-threaded.

#include "trie.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

struct common_grammar_builder;

using common_peg_parser_id = size_t;
using common_peg_ast_id    = size_t;

constexpr common_peg_parser_id COMMON_PEG_INVALID_PARSER_ID = SIZE_MAX;
constexpr common_peg_ast_id    COMMON_PEG_INVALID_AST_ID    = SIZE_MAX;

// Deepest nesting of parser applications in one parse; deeper input (a model writing "[[[[..." or a deep
// arena) ends the parse with an error instead of exhausting the call stack.
constexpr size_t COMMON_PEG_MAX_PARSE_DEPTH = 2048;
// Parser applications one parse may make: a fixed allowance plus this many per input byte, so that
// grammars that backtrack badly end with an error instead of running without bound.
constexpr size_t COMMON_PEG_MAX_STEPS_BASE     = 1 << 20;
constexpr size_t COMMON_PEG_MAX_STEPS_PER_BYTE = 256;
// Limits on arenas read from JSON (their text can come from a request).
constexpr size_t COMMON_PEG_MAX_PARSERS    = 1 << 16; // parsers in one arena
constexpr size_t COMMON_PEG_MAX_NESTING    = 512;     // child links in a chain between two rule parsers
constexpr size_t COMMON_PEG_MAX_JSON_DEPTH = 256;     // nesting of the JSON document and its schemas

// ---------------------------------------------------------------------------------------------------------------
// parser kinds, in their fixed variant order

struct common_peg_epsilon_parser {};
struct common_peg_start_parser {};
struct common_peg_end_parser {};

struct common_peg_literal_parser {
    std::string literal;
};

struct common_peg_sequence_parser {
    std::vector<common_peg_parser_id> children;
};

struct common_peg_choice_parser {
    std::vector<common_peg_parser_id> children; // in priority order
};

struct common_peg_repetition_parser {
    common_peg_parser_id child;
    int32_t              min_count = 0;
    int32_t              max_count = -1; // -1: unbounded
};

struct common_peg_and_parser {
    common_peg_parser_id child;
};

struct common_peg_not_parser {
    common_peg_parser_id child;
};

struct common_peg_any_parser {};
struct common_peg_space_parser {};

struct common_peg_char_range {
    uint32_t start; // inclusive
    uint32_t end;   // inclusive
};

struct common_peg_chars_parser {
    std::string                        pattern; // the class text as given
    std::vector<common_peg_char_range> ranges;
    bool                               negated   = false;
    int32_t                            min_count = 0;
    int32_t                            max_count = -1; // -1: unbounded
};

struct common_peg_string_parser {
    char delimiter; // the closing quote
};

struct common_peg_until_parser {
    std::vector<std::string> delimiters;
    // Built once from the delimiters; the arena is immutable, so sharing it between parses is safe.
    std::shared_ptr<const common_trie> trie;

    common_peg_until_parser() = default;
    explicit common_peg_until_parser(std::vector<std::string> delims);
};

struct common_peg_schema_parser {
    common_peg_parser_id                          child;
    std::string                                   name;
    std::shared_ptr<const nlohmann::ordered_json> schema; // may be null
    bool                                          raw = false;
};

struct common_peg_rule_parser {
    std::string          name;
    common_peg_parser_id child;
    bool                 trigger = false;
};

struct common_peg_ref_parser {
    std::string name;
};

struct common_peg_atomic_parser {
    common_peg_parser_id child;
};

struct common_peg_tag_parser {
    common_peg_parser_id child;
    std::string          tag;
};

struct common_peg_zbnf_parser {
    common_peg_parser_id child;
    std::string          grammar;
};

struct common_peg_ac_parser {
    common_peg_parser_id     child;
    std::vector<std::string> delimiters;
};

using common_peg_parser_variant =
    std::variant<common_peg_epsilon_parser, common_peg_start_parser, common_peg_end_parser, common_peg_literal_parser,
                 common_peg_sequence_parser, common_peg_choice_parser, common_peg_repetition_parser,
                 common_peg_and_parser, common_peg_not_parser, common_peg_any_parser, common_peg_space_parser,
                 common_peg_chars_parser, common_peg_string_parser, common_peg_until_parser, common_peg_schema_parser,
                 common_peg_rule_parser, common_peg_ref_parser, common_peg_atomic_parser, common_peg_tag_parser,
                 common_peg_zbnf_parser, common_peg_ac_parser>;

// ---------------------------------------------------------------------------------------------------------------
// parse results and the parse tree

enum common_peg_parse_result_type {
    COMMON_PEG_PARSE_RESULT_FAIL            = 0,
    COMMON_PEG_PARSE_RESULT_SUCCESS         = 1,
    COMMON_PEG_PARSE_RESULT_NEED_MORE_INPUT = 2,
};

// "fail", "success", "need_more_input"; "unknown" for any other value.
const char * common_peg_parse_result_type_name(common_peg_parse_result_type type);

struct common_peg_parse_result {
    common_peg_parse_result_type   type  = COMMON_PEG_PARSE_RESULT_FAIL;
    size_t                         start = 0;
    size_t                         end   = 0;
    std::vector<common_peg_ast_id> nodes; // top-level nodes of this match, empty for a failure

    bool fail() const { return type == COMMON_PEG_PARSE_RESULT_FAIL; }
    bool success() const { return type == COMMON_PEG_PARSE_RESULT_SUCCESS; }
    bool need_more_input() const { return type == COMMON_PEG_PARSE_RESULT_NEED_MORE_INPUT; }
};

using common_peg_parse_flags = uint32_t;

constexpr common_peg_parse_flags COMMON_PEG_PARSE_FLAG_PARTIAL = 1; // the input may continue
constexpr common_peg_parse_flags COMMON_PEG_PARSE_FLAG_TRACE   = 2; // write trace lines to stderr

struct common_peg_ast_node {
    common_peg_ast_id              id;
    std::string                    rule; // empty unless made by a rule parser
    std::string                    tag;  // empty unless made by a tag parser
    size_t                         start;
    size_t                         end;
    std::string_view               text; // view of the context's input
    std::vector<common_peg_ast_id> children;
    bool                           is_partial;
};

struct common_peg_ast_arena {
    std::vector<common_peg_ast_node> nodes;
    size_t                           n_children = 0; // child links of all nodes, for the resumable context's sweep

    common_peg_ast_id add_node(const std::string & rule, const std::string & tag, size_t start, size_t end,
                               std::string_view text, std::vector<common_peg_ast_id> children, bool is_partial);

    const common_peg_ast_node & get(common_peg_ast_id id) const { return nodes.at(id); }

    // Depth-first, parents before children; an invalid id does nothing.
    void visit(common_peg_ast_id id, const std::function<void(const common_peg_ast_node &)> & visitor) const;
    void visit(const common_peg_parse_result &                             result,
               const std::function<void(const common_peg_ast_node &)> & visitor) const;

    // First node below `node` (never the node itself) with that tag or rule, searching max_depth levels;
    // COMMON_PEG_INVALID_AST_ID when none.
    common_peg_ast_id find_by_tag(const common_peg_ast_node & node, const std::string & tag, int max_depth) const;
    common_peg_ast_id find_by_rule(const common_peg_ast_node & node, const std::string & rule, int max_depth) const;

    std::string dump() const;
};

// Where an application of a looping parser (sequence, choice, repetition, chars, string, until, space) stood
// when it first looked at the end of the input: everything it did before read only bytes that stay as they
// are when the input grows, so a parse of the grown input starts that application here.
struct common_peg_resume_point {
    size_t                         index    = 0; // next child or option, or the repetition count so far
    size_t                         position = 0;
    std::vector<common_peg_ast_id> nodes;        // nodes collected before that point
    size_t                         n_steps = 0;  // applications the skipped part made
    size_t                         depth   = 0;  // deepest nesting the skipped part reached, below the application
};

struct common_peg_resume_key {
    common_peg_parser_id parser;
    size_t               pos;
    bool operator==(const common_peg_resume_key & o) const { return parser == o.parser && pos == o.pos; }
};

struct common_peg_resume_key_hash {
    size_t operator()(const common_peg_resume_key & k) const {
        return std::hash<size_t>()(k.parser * 0x9E3779B97F4A7C15ull ^ k.pos);
    }
};

// One parse run. The node texts view `input`, so a context is neither copied nor moved.
//
// A resumable context parses an input that grows at its end (a streamed model answer): after `append`, a
// parse from the root gives the result and tree a new context over the whole input would give, but it
// starts every application that reached the old end where that application stood, and takes the rest of
// the tree from the last parse. Parses of one resumable context use one arena, the root at position 0 and
// the same flags; with the trace flag set it parses from scratch every time.
struct common_peg_parse_context {
    std::string            input;
    common_peg_parse_flags flags = 0;
    common_peg_ast_arena   ast;
    int                    parse_depth = 0; // trace indentation

    // budgets; a parse that exceeds one throws std::runtime_error
    size_t max_depth = COMMON_PEG_MAX_PARSE_DEPTH;
    size_t max_steps;
    size_t depth   = 0;
    size_t n_steps = 0;

    // resumable parsing, parse thread only
    bool   resumable = false;
    bool   touched   = false; // the running application looked at the end of the input
    size_t peak      = 0;     // deepest nesting reached by the running application
    size_t n_live    = 0;     // nodes and child links the resume points kept after the last sweep
    std::unordered_map<common_peg_resume_key, common_peg_resume_point, common_peg_resume_key_hash> resume;
    std::unordered_map<common_peg_resume_key, common_peg_resume_point, common_peg_resume_key_hash> resume_next;

    explicit common_peg_parse_context(std::string input, common_peg_parse_flags flags = 0, bool resumable = false);
    common_peg_parse_context(const common_peg_parse_context &)             = delete;
    common_peg_parse_context & operator=(const common_peg_parse_context &) = delete;

    bool is_partial() const { return (flags & COMMON_PEG_PARSE_FLAG_PARTIAL) != 0; }
    bool is_trace() const { return (flags & COMMON_PEG_PARSE_FLAG_TRACE) != 0; }
    bool resumes() const { return resumable && !is_trace(); }

    // Grows the input (resumable or not); the node texts follow the input, the step budget grows with it.
    void append(std::string_view more);
};

// ---------------------------------------------------------------------------------------------------------------
// arena

class common_peg_arena {
  public:
    std::vector<common_peg_parser_variant>                parsers;
    std::unordered_map<std::string, common_peg_parser_id> rules;
    common_peg_parser_id                                  root = COMMON_PEG_INVALID_PARSER_ID;

    common_peg_parser_id add_parser(common_peg_parser_variant parser);
    void                 add_rule(const std::string & name, common_peg_parser_id id);
    // Throws std::runtime_error "Rule not found: " + name.
    common_peg_parser_id get_rule(const std::string & name) const;

    const common_peg_parser_variant & get(common_peg_parser_id id) const { return parsers.at(id); }

    // A ref's rule id, any other id unchanged; out_of_range for an id outside the list.
    common_peg_parser_id resolve_ref(common_peg_parser_id id) const;
    // Replaces every child id (and the root) that names a ref by its rule's id.
    void                 resolve_refs();

    // Applies the root (throws "No root parser set" without one) or the given parser at `start`.
    common_peg_parse_result parse(common_peg_parse_context & ctx, size_t start = 0) const;
    common_peg_parse_result parse(common_peg_parser_id id, common_peg_parse_context & ctx, size_t start = 0) const;

    // ZBNF rules for the same output through the builder; lazy: the root is the alternation of the trigger
    // rules. Throws std::out_of_range without a root (normal mode), "Rule not found: " for a dangling ref.
    void build_grammar(const common_grammar_builder & builder, bool lazy = false) const;

    // The JSON document {"parsers", "root", "rules"} and its compact text.
    nlohmann::json          to_json() const;
    std::string             save() const;
    // Reads and checks a document: every id in range, no cycle of child links without a rule parser,
    // bounded size and nesting. Throws std::runtime_error (fixed texts) or the JSON library's errors.
    static common_peg_arena from_json(const nlohmann::json & doc);
    // Replaces this arena by the one read from text; unchanged when that throws.
    void                    load(const std::string & text);

    // One-line description of the graph under id.
    std::string dump(common_peg_parser_id id) const;
};

// ---------------------------------------------------------------------------------------------------------------
// builder

class common_peg_parser_builder;

// A parser id plus the builder whose arena holds it. Assignment copies the id only.
class common_peg_parser {
  public:
    common_peg_parser_id id;

    common_peg_parser(common_peg_parser_id id, common_peg_parser_builder & builder) : id(id), builder_(&builder) {}
    common_peg_parser(const common_peg_parser &) = default;

    common_peg_parser & operator=(const common_peg_parser & other) {
        id = other.id;
        return *this;
    }

    common_peg_parser_builder & builder() const { return *builder_; }

    common_peg_parser & operator+=(const common_peg_parser & other);
    common_peg_parser & operator|=(const common_peg_parser & other);

  private:
    common_peg_parser_builder * builder_;
};

common_peg_parser operator+(const common_peg_parser & a, const common_peg_parser & b);
common_peg_parser operator+(const common_peg_parser & a, const char * text);
common_peg_parser operator+(const common_peg_parser & a, const std::string & text);
common_peg_parser operator+(const char * text, const common_peg_parser & a);
common_peg_parser operator+(const std::string & text, const common_peg_parser & a);

common_peg_parser operator|(const common_peg_parser & a, const common_peg_parser & b);
common_peg_parser operator|(const common_peg_parser & a, const char * text);
common_peg_parser operator|(const common_peg_parser & a, const std::string & text);
common_peg_parser operator|(const char * text, const common_peg_parser & a);
common_peg_parser operator|(const std::string & text, const common_peg_parser & a);

// a << b: a, a new space parser, b
common_peg_parser operator<<(const common_peg_parser & a, const common_peg_parser & b);
common_peg_parser operator<<(const common_peg_parser & a, const char * text);
common_peg_parser operator<<(const common_peg_parser & a, const std::string & text);
common_peg_parser operator<<(const char * text, const common_peg_parser & a);
common_peg_parser operator<<(const std::string & text, const common_peg_parser & a);

class common_peg_parser_builder {
  public:
    common_peg_arena arena;

    common_peg_parser_builder()          = default;
    virtual ~common_peg_parser_builder() = default;

    common_peg_parser_builder(const common_peg_parser_builder &)             = delete;
    common_peg_parser_builder & operator=(const common_peg_parser_builder &) = delete;

    common_peg_parser add(common_peg_parser_variant parser);
    common_peg_parser wrap(common_peg_parser_id id) { return common_peg_parser(id, *this); }

    common_peg_parser epsilon() { return add(common_peg_epsilon_parser{}); }
    common_peg_parser start() { return add(common_peg_start_parser{}); }
    common_peg_parser end() { return add(common_peg_end_parser{}); }
    common_peg_parser any() { return add(common_peg_any_parser{}); }
    common_peg_parser space() { return add(common_peg_space_parser{}); }

    common_peg_parser literal(const std::string & text);

    // Nested sequences (choices) are flattened one level; rules and refs are kept as one child.
    common_peg_parser sequence(const std::vector<common_peg_parser_id> & ids);
    common_peg_parser sequence(const std::vector<common_peg_parser> & parsers);
    common_peg_parser sequence(std::initializer_list<common_peg_parser> parsers);
    common_peg_parser choice(const std::vector<common_peg_parser_id> & ids);
    common_peg_parser choice(const std::vector<common_peg_parser> & parsers);
    common_peg_parser choice(std::initializer_list<common_peg_parser> parsers);

    common_peg_parser optional(const common_peg_parser & p) { return repeat(p, 0, 1); }
    common_peg_parser zero_or_more(const common_peg_parser & p) { return repeat(p, 0, -1); }
    common_peg_parser one_or_more(const common_peg_parser & p) { return repeat(p, 1, -1); }
    common_peg_parser repeat(const common_peg_parser & p, int32_t min_count, int32_t max_count) {
        return add(common_peg_repetition_parser{ p.id, min_count, max_count });
    }
    common_peg_parser lookahead(const common_peg_parser & p) { return add(common_peg_and_parser{ p.id }); }
    common_peg_parser negative_lookahead(const common_peg_parser & p) { return add(common_peg_not_parser{ p.id }); }
    common_peg_parser atomic(const common_peg_parser & p) { return add(common_peg_atomic_parser{ p.id }); }

    // A character class text such as "[a-zA-Z_]" or "[^\"\\\\]", repeated min to max times (-1 unbounded).
    common_peg_parser chars(const std::string & class_text, int32_t min_count = 1, int32_t max_count = 1);
    common_peg_parser string_content(char quote);
    common_peg_parser until(const std::string & delimiter);
    common_peg_parser until_one_of(const std::vector<std::string> & delimiters);
    // Throws "ac parser requires at least one delimiter" for an empty list.
    common_peg_parser ac(const common_peg_parser & p, const std::vector<std::string> & delimiters);
    common_peg_parser ac(const common_peg_parser & p, const std::string & delimiter);
    common_peg_parser schema(const common_peg_parser & p, const std::string & name,
                             const nlohmann::ordered_json & schema, bool raw = false);
    common_peg_parser tag(const std::string & name, const common_peg_parser & p);
    common_peg_parser zbnf(const common_peg_parser & p, const std::string & grammar);
    common_peg_parser ref(const std::string & name);

    // Registers a rule under the sanitised name and returns a new ref to it.
    common_peg_parser rule(const std::string & name, const common_peg_parser & p, bool trigger = false);
    // The recursive form: an already registered name returns a ref without running the callback.
    common_peg_parser rule(const std::string & name, const std::function<common_peg_parser()> & builder,
                           bool trigger = false);

    void             set_root(const common_peg_parser & p) { arena.root = p.id; }
    // Resolves refs and moves the arena out; throws "Rule not found: " for a dangling ref.
    common_peg_arena build();

    // shared value rules, registered once per builder under fixed names
    common_peg_parser double_quoted_string();
    common_peg_parser single_quoted_string();
    common_peg_parser quoted_string();
    common_peg_parser json_number();
    common_peg_parser json_string();
    common_peg_parser json_bool();
    common_peg_parser json_null();
    common_peg_parser json_object();
    common_peg_parser json_array();
    common_peg_parser json();
    common_peg_parser python_string();
    common_peg_parser python_number();
    common_peg_parser python_bool();
    common_peg_parser python_null();
    common_peg_parser python_dict();
    common_peg_parser python_array();
    common_peg_parser python_value();

    // plain combinations, new parsers on every call
    common_peg_parser marker();
    common_peg_parser json_member(const std::string & key, const common_peg_parser & value);
};

// Creates a builder, runs the callback, sets its result as root and returns the built arena.
common_peg_arena common_build_peg_parser(const std::function<common_peg_parser(common_peg_parser_builder &)> & fn);
