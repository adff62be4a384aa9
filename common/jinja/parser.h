#pragma once

// Template parser: a recursive-descent parser over the lexer's tokens that builds the program tree.
// Syntax errors throw parser_exception (quoting the source) or std::runtime_error; nesting deeper than
// k_max_parse_depth is refused with a parser_exception instead of exhausting the stack.

#include "jinja/ast.h"
#include "jinja/lexer.h"

#include <stdexcept>
#include <string>

namespace jinja {

constexpr int k_max_parse_depth = 300;

struct parser_exception : std::runtime_error {
    parser_exception(const std::string & message, const std::string & source, size_t pos);
};

program parse_from_tokens(const lexer_result & lexed);

} // namespace jinja
