#pragma once

// Template lexer: turns a template's text into a flat token list. Line ends are normalised first;
// whitespace control ("-" marks, the newline after a block tag, the indentation before a block tag on a
// line of its own) is always applied. Failures throw lexer_exception; a lexer may be shared by threads.

#include <stddef.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace jinja {

struct token {
    // the numeric values are printed by the parser's "Unexpected token" message
    enum type {
        eof                     = 0,
        text                    = 1,
        numeric_literal         = 2,
        string_literal          = 3,
        identifier              = 4,
        equals                  = 5,
        open_paren              = 6,
        close_paren             = 7,
        open_statement          = 8,
        close_statement         = 9,
        open_expression         = 10,
        close_expression        = 11,
        open_square_bracket     = 12,
        close_square_bracket    = 13,
        open_curly_bracket      = 14,
        close_curly_bracket     = 15,
        comma                   = 16,
        dot                     = 17,
        colon                   = 18,
        pipe                    = 19,
        additive_operator       = 21,
        multiplicative_operator = 22,
        comparison_operator     = 23,
        unary_operator          = 24,
        comment                 = 25,
    };

    type        t = eof;
    std::string str;
    size_t      pos = 0;
};

struct lexer_result {
    std::vector<token> tokens;
    std::string        source; // the normalised text every position refers to
};

// The message quotes the source around the position, with a caret line under it.
std::string format_source_error(const std::string & tag, const std::string & message, const std::string & source,
                                size_t pos);

struct lexer_exception : std::runtime_error {
    lexer_exception(const std::string & message, const std::string & source, size_t pos);
};

struct lexer {
    lexer();

    // Throws lexer_exception on malformed input; the lexer itself is not changed.
    lexer_result tokenize(const std::string & source) const;

    static bool is_integer(char c) { return c >= '0' && c <= '9'; }
    static bool is_word(char c) {
        return c == '_' || is_integer(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    }

  private:
    std::vector<std::pair<char, char>>               escapes;
    std::vector<std::pair<std::string, token::type>> operators;
};

} // namespace jinja
