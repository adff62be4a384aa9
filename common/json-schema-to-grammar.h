#pragma once

// JSON schemas to ZBNF grammars, and a builder through which callers combine hand-written rules with
// schema-derived ones into one grammar.
//
// Grammar text: one line per rule, "name ::= body", sorted by name as unsigned bytes; the rule `space` is
// always present and the start rule is `root`.
// Failure: conversion problems are collected during the walk; afterwards all errors are thrown together as
// one std::invalid_argument ("JSON schema conversion failed:\n" + one error a line) and warnings are
// printed on stderr. A keyword of the wrong JSON type throws the JSON library's type error at once.
// Remote references are never fetched. Concurrency: every call has its own converter; any thread.

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>

struct common_grammar_options {
    bool dotall = false; // a pattern's dot also matches line breaks
};

// Valid only during the callback of common_build_grammar; all three act on that call's converter.
struct common_grammar_builder {
    // Adds a rule (name cleaned, numbered on a collision with another body); returns the name used.
    std::function<std::string(const std::string & name, const std::string & body)> add_rule;
    // Converts a schema into rules; returns the rule matching it ("root" and "" both give `root`), or ""
    // when it cannot be converted (the error is reported at the end).
    std::function<std::string(const std::string & name, const nlohmann::ordered_json & schema)> add_schema;
    // Records the references a schema holds so that later add_schema calls can follow them.
    std::function<void(nlohmann::ordered_json & schema)> resolve_refs;
};

// The text as one ZBNF string literal: quotes around, CR, LF, '"' and '\' escaped, all else unchanged.
std::string common_zbnf_format_literal(const std::string & text);

// Runs fn once with a builder and returns the finished grammar; throws as described above.
std::string common_build_grammar(const std::function<void(const common_grammar_builder &)> & fn,
                                 const common_grammar_options & options = {});

// The grammar of one schema (start rule `root`); the schema is not modified. The flag has no effect.
std::string common_json_schema_to_grammar(const nlohmann::ordered_json & schema, bool force_gbnf = false);

class common_schema_converter;

// Questions about schemas while output parsers are generated; one thread at a time.
class common_schema_info {
  public:
    common_schema_info();
    ~common_schema_info();
    common_schema_info(common_schema_info &&) noexcept;
    common_schema_info & operator=(common_schema_info &&) noexcept;
    common_schema_info(const common_schema_info &)             = delete;
    common_schema_info & operator=(const common_schema_info &) = delete;

    void resolve_refs(nlohmann::ordered_json & schema);
    // True when the schema (after its references) describes a string; false for cycles of references.
    bool resolves_to_string(const nlohmann::ordered_json & schema);

  private:
    std::unique_ptr<common_schema_converter> impl;
};
