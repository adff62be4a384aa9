#pragma once

// Checks grammar text in the engine's own grammar parser and matcher.

#include "vomba-grammar.h"

#include <map>
#include <sstream>
#include <string>

// True when the engine parses the grammar and builds a matcher from its `root` rule.
inline bool zbnf_parses(const std::string & grammar) {
    vomba_grammar * g = vomba_grammar_init_impl(nullptr, grammar.c_str(), "root", false, nullptr, 0, nullptr, 0);
    vomba_grammar_free_impl(g);
    return g != nullptr;
}

// True when the grammar's `root` matches the whole text; false as well when the grammar does not parse.
inline bool zbnf_accepts(const std::string & grammar, const std::string & text) {
    vomba_grammar * g = vomba_grammar_init_impl(nullptr, grammar.c_str(), "root", false, nullptr, 0, nullptr, 0);
    if (!g) {
        return false;
    }
    const auto decoded = vomba_decode_utf8(text, { 0, 0 });
    bool       ok      = decoded.second.n_remain == 0;
    for (size_t i = 0; ok && i + 1 < decoded.first.size(); i++) {
        vomba_grammar_accept(*g, decoded.first[i]);
        ok = !g->stacks.empty();
    }
    ok = ok && vomba_grammar_is_complete(*g);
    vomba_grammar_free_impl(g);
    return ok;
}

// The rules of grammar text, name to body.
inline std::map<std::string, std::string> zbnf_rules_of(const std::string & grammar) {
    std::map<std::string, std::string> out;
    std::istringstream                 in(grammar);
    std::string                        line;
    while (std::getline(in, line)) {
        const size_t sep = line.find(" ::= ");
        out[line.substr(0, sep)] = line.substr(sep + 5);
    }
    return out;
}
