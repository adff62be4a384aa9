#pragma once

// ZBNF grammars: the parser that turns grammar text into a rule table, and the matcher that follows
// generated text through the rules and masks the candidates no parse can continue with.
// A parser is made for one text: parse once, then read the rules. Grammar text comes from requests, so every
// failure of `parse` is a false result plus one truncated log line; nothing is thrown out of it.
// A grammar (matcher) is created by vomba_grammar_init_impl (null plus one log line on bad input), owned by
// its caller and freed with vomba_grammar_free_impl; it takes no locks and is used by one thread at a time.
// Accepting text that no parse can take throws std::runtime_error; broken caller contracts abort.

#include "vomba.h"
#include "vomba-trigger-regex.h"

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

struct vomba_vocab;

enum vomba_gretype : uint32_t {
    VOMBA_GRETYPE_END            = 0, // end of a rule definition
    VOMBA_GRETYPE_ALT            = 1, // start of the next alternative of the same rule
    VOMBA_GRETYPE_RULE_REF       = 2, // non-terminal: the rule whose id is value
    VOMBA_GRETYPE_CHAR           = 3, // code point; first member of a positive class
    VOMBA_GRETYPE_CHAR_NOT       = 4, // first member of a negated class
    VOMBA_GRETYPE_CHAR_RNG_UPPER = 5, // turns the preceding member into a range up to value
    VOMBA_GRETYPE_CHAR_ALT       = 6, // further member of the same class
    VOMBA_GRETYPE_CHAR_ANY       = 7, // any code point
    VOMBA_GRETYPE_TOKEN          = 8, // exactly the token id value
    VOMBA_GRETYPE_TOKEN_NOT      = 9, // any single token other than value
};

struct vomba_grammar_element {
    uint32_t type;  // a vomba_gretype
    uint32_t value; // code point, rule id or token id; 0 for END, ALT and CHAR_ANY
};

using vomba_grammar_rule  = std::vector<vomba_grammar_element>;
using vomba_grammar_rules = std::vector<vomba_grammar_rule>;

// Deepest nesting of parenthesised groups accepted; deeper text is refused so the recursive descent
// cannot exhaust the call stack.
constexpr int VOMBA_GRAMMAR_MAX_NESTING = 256;

// Most parse stacks a grammar may hold at once. Grammars whose rules can each be empty in several ways
// multiply their stacks with every level of nesting; past the bound they are refused (or, during
// generation, end) instead of stalling every masking step.
constexpr size_t VOMBA_GRAMMAR_MAX_STACKS = 4096;

// Most stacks one accepting or masking step may expand, so a grammar near the stack bound still answers
// each step in a bounded time.
constexpr size_t VOMBA_GRAMMAR_MAX_EXPANSIONS = 1 << 18;

// Longest parse error message put into the log line; the rest of the text after a position is cut.
constexpr size_t VOMBA_GRAMMAR_MAX_LOGGED_ERROR = 256;

struct vomba_grammar_parser {
    const vomba_vocab * vocab; // optional, not owned: resolves <text> token references

    std::map<std::string, uint32_t> symbol_ids;
    vomba_grammar_rules             rules;

    // The message of the last failed parse (whole, untruncated), empty after a success.
    std::string error;

    explicit vomba_grammar_parser(const vomba_vocab * vocab = nullptr) : vocab(vocab) {}

    // True on success; false on any error, with the rule table emptied and one log line.
    bool parse(const char * src);

    // The rest throw std::runtime_error on bad text.
    const char * parse_rule(const char * src);
    const char * parse_alternates(const char * src, const std::string & rule_name, uint32_t rule_id, bool is_nested);
    const char * parse_sequence(const char * src, const std::string & rule_name, vomba_grammar_rule & rule,
                                bool is_nested);

    uint32_t get_symbol_id(const char * src, size_t len);
    uint32_t generate_symbol_id(const std::string & base_name);
    void     add_rule(uint32_t rule_id, const vomba_grammar_rule & rule);

    // Writes the rule table as text, one rule a line; errors are reported on stderr and stop the output.
    void print(std::ostream & out);

    // A pointer to the first element of each rule, in id order; valid while the parser lives.
    std::vector<const vomba_grammar_element *> c_rules() const;

  private:
    // pos at '<'; returns the token id and the position after '>'.
    std::pair<uint32_t, const char *> parse_token(const char * pos) const;

    int depth = 0; // current group nesting
};

const char * vomba_grammar_parse_name(const char * src);
const char * vomba_grammar_parse_int(const char * src);
std::pair<uint32_t, const char *> vomba_grammar_parse_char(const char * src);
std::pair<uint32_t, const char *> vomba_grammar_parse_hex(const char * src, int size);

// ---------------------------------------------------------------------------------------------------------------
// matcher

// An unfinished UTF-8 sequence at the end of accepted text.
struct vomba_partial_utf8 {
    uint32_t value;    // bits gathered so far
    int32_t  n_remain; // continuation bytes still missing; -1 after an invalid sequence
};

// Positions still to match, the top (last) first; only character and token elements stand on top.
using vomba_grammar_stack  = std::vector<const vomba_grammar_element *>;
using vomba_grammar_stacks = std::vector<vomba_grammar_stack>;

struct vomba_grammar_candidate {
    size_t             index;       // position in the candidate array
    const uint32_t *   code_points; // next code point still to match; the list ends with 0
    vomba_partial_utf8 partial_utf8;
    vomba_token        id;
};

using vomba_grammar_candidates = std::vector<vomba_grammar_candidate>;

// Text that trigger patterns look at: the last this many bytes of what was generated while waiting.
// Keeps the work per token and the waiting buffer bounded however long the wait.
constexpr size_t VOMBA_GRAMMAR_TRIGGER_WINDOW = 1024;

// Longest trigger pattern compiled as a regular expression (word patterns have no limit).
constexpr size_t VOMBA_GRAMMAR_MAX_PATTERN = 4096;

struct vomba_grammar_trigger_pattern {
    std::string pattern;
    vomba_trigger_regex regex; // compiled unless the pattern is made of words

    // Set when the pattern only looks for fixed words (an escaped word, or the words joined as
    // "[\s\S]*?(a|b)[\s\S]*"): they are then searched as plain substrings, with the same result.
    std::vector<std::string> words;

    // Compiles the pattern; throws std::runtime_error for a pattern that does not compile, is too long,
    // or uses what the bounded-time matcher refuses (back-references, look-around).
    explicit vomba_grammar_trigger_pattern(const std::string & pattern);

    // The byte position from which the grammar is fed, or std::string::npos when the pattern does not match.
    // Patterns see the last VOMBA_GRAMMAR_TRIGGER_WINDOW bytes of text; words are searched in all of it.
    size_t find(const std::string & text) const;
};

// Buffers masking reuses from step to step (a vocabulary-sized step would otherwise allocate and touch
// megabytes afresh). Not part of a grammar's state: a copy starts empty.
struct vomba_grammar_scratch {
    struct level {
        vomba_grammar_stacks  own;     // stacks of a nested level
        size_t                i = 0;   // the stack being tried
        std::vector<uint32_t> cands;   // candidate indices every stack before i rejected
        std::vector<uint32_t> pending; // rejected by stack i, while the next level runs
    };
    std::vector<level>                   levels;
    std::vector<uint32_t>                code_points;
    std::vector<size_t>                  offsets;
    std::vector<vomba_grammar_candidate> candidates;
    std::vector<uint32_t>                indices;
    std::vector<uint32_t>                rejected;
    std::vector<size_t>                  eog_masked; // end-of-generation candidates the grammar does not allow yet

    vomba_grammar_scratch() = default;
    vomba_grammar_scratch(const vomba_grammar_scratch &) {}
    vomba_grammar_scratch & operator=(const vomba_grammar_scratch &) { return *this; }
};

struct vomba_grammar {
    const vomba_vocab * vocab; // not owned; may be null only for grammars never applied or accepted

    vomba_grammar_rules  rules; // stacks point into it: never changed after creation
    vomba_grammar_stacks stacks;

    vomba_partial_utf8 partial_utf8 = { 0, 0 };

    // lazy: nothing is constrained until a trigger token or pattern has been generated
    bool lazy             = false;
    bool awaiting_trigger = false;

    std::string trigger_buffer; // text generated while waiting, its oldest part dropped past the window
    // per token generated while waiting: its id and the byte range its piece takes in trigger_buffer
    std::vector<std::pair<vomba_token, std::pair<size_t, size_t>>> trigger_buffer_positions;
    std::vector<vomba_token>                   trigger_tokens;
    std::vector<vomba_grammar_trigger_pattern> trigger_patterns;

    mutable vomba_grammar_scratch scratch;
};

// True when some stack is empty: the text so far is a whole sentence of the grammar, so end of
// generation may follow.
inline bool vomba_grammar_is_complete(const vomba_grammar & grammar) {
    for (const vomba_grammar_stack & stack : grammar.stacks) {
        if (stack.empty()) {
            return true;
        }
    }
    return false;
}

// From grammar text: parses it, checks the root rule and left recursion, compiles the trigger patterns.
// Null plus one error line when the text does not parse, lacks the root, is left-recursive, or a trigger
// pattern does not compile.
vomba_grammar * vomba_grammar_init_impl(const vomba_vocab * vocab, const char * grammar_str, const char * grammar_root,
                                        bool lazy, const char ** trigger_patterns, size_t num_trigger_patterns,
                                        const vomba_token * trigger_tokens, size_t num_trigger_tokens);

// From rules given as element arrays, each closed by VOMBA_GRETYPE_END; not lazy. Null plus one error line
// for a reference to a missing rule, a start rule index out of range or left recursion.
vomba_grammar * vomba_grammar_init_impl(const vomba_vocab * vocab, const vomba_grammar_element ** rules,
                                        size_t n_rules, size_t start_rule_index);

void            vomba_grammar_free_impl(vomba_grammar * grammar); // null allowed
vomba_grammar * vomba_grammar_clone_impl(const vomba_grammar & grammar);

// Sets the logit of every candidate the grammar cannot continue with to -INFINITY; nothing while waiting
// for a trigger. Only logits change.
void vomba_grammar_apply_impl(const vomba_grammar & grammar, vomba_token_data_array * cur_p);

// Advances by a chosen token (or hands it to the trigger search while waiting).
void vomba_grammar_accept_impl(vomba_grammar & grammar, vomba_token token);
// Advances by a token id with the given text; throws std::runtime_error when no stack is left.
void vomba_grammar_accept_token(vomba_grammar & grammar, vomba_token token, const std::string & piece);
// Advances by a text; throws std::runtime_error when no stack is left.
void vomba_grammar_accept_str(vomba_grammar & grammar, const std::string & piece);
// Advances by one code point; the stack list may become empty. Throws std::runtime_error when the step
// would pass the stack or expansion limits (the stacks are then left as they were).
void vomba_grammar_accept(vomba_grammar & grammar, uint32_t chr);

const vomba_grammar_rules &  vomba_grammar_get_rules (const vomba_grammar * grammar);
const vomba_grammar_stacks & vomba_grammar_get_stacks(const vomba_grammar * grammar);

// Expands a stack until each result is empty or has a character or token element on top; adds the results
// to new_stacks without duplicates.
void vomba_grammar_advance_stack(const vomba_grammar_rules & rules, const vomba_grammar_stack & stack,
                                 vomba_grammar_stacks & new_stacks);

// The candidates that every stack rejects (stacks must not be empty).
vomba_grammar_candidates vomba_grammar_reject_candidates(const vomba_grammar_rules &  rules,
                                                         const vomba_grammar_stacks & stacks,
                                                         const vomba_grammar_candidates & candidates);

// may_be_empty[i]: rule i can match the empty text, directly or through the rules it references.
std::vector<bool> vomba_grammar_may_be_empty(const vomba_grammar_rules & rules);

// True when a chain of leftmost references (past rules that may be empty) leads from rule_index back to a
// rule still in progress. may_be_empty comes from vomba_grammar_may_be_empty; visited and in_progress are
// updated. Walks with its own stack, so long chains cannot exhaust the call stack.
bool vomba_grammar_detect_left_recursion(const vomba_grammar_rules & rules, size_t rule_index,
                                         std::vector<bool> & visited, std::vector<bool> & in_progress,
                                         const std::vector<bool> & may_be_empty);

// Decodes text (up to its first 0 byte) continuing from partial_start; the code points end with a 0.
// An invalid sequence gives just [0] and the state {0, -1}.
std::pair<std::vector<uint32_t>, vomba_partial_utf8> vomba_decode_utf8(const std::string & src,
                                                                 vomba_partial_utf8 partial_start);

// ---------------------------------------------------------------------------------------------------------------
// grammar sampler

extern const struct vomba_sampler_i vomba_sampler_grammar_i;

// The worker behind the three public constructors. Trigger words (joined into one pattern of escaped words)
// and trigger patterns exclude each other; an empty or null grammar text gives a sampler without grammar.
// Null when the grammar cannot be built (the reason is logged).
struct vomba_sampler * vomba_sampler_init_grammar_impl(const vomba_vocab * vocab, const char * grammar_str,
                                                       const char * grammar_root, bool lazy,
                                                       const char ** trigger_words, size_t num_trigger_words,
                                                       const vomba_token * trigger_tokens, size_t num_trigger_tokens,
                                                       const char ** trigger_patterns, size_t num_trigger_patterns);
