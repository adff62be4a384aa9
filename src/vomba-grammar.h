#pragma once

// ZBNF grammar notation: the parser that turns grammar text into a rule table for the grammar matcher.
// A parser is made for one text: parse once, then read the rules. Grammar text comes from requests, so every
// failure of `parse` is a false result plus one truncated log line; nothing is thrown out of it.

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

const char * parse_name(const char * src);
const char * parse_int(const char * src);
std::pair<uint32_t, const char *> parse_char(const char * src);
std::pair<uint32_t, const char *> parse_hex(const char * src, int size);
