#pragma once

// Matcher for lazy-grammar trigger patterns. Patterns come from clients, so it never backtracks: a pattern
// is compiled to a small program run as a set of threads over the text, one step per byte, so a search
// costs at most (text length) x (program size) steps whatever the pattern. It accepts the usual regular
// expression syntax on bytes (literals, ".", classes, \d \w \s and their negations, "^" "$" \b \B, groups,
// non-capturing groups, "|", greedy and lazy "*" "+" "?" and counted repetition); it refuses, with a
// message at construction, what it cannot run in bounded time: back-references and look-around.
// A compiled matcher is immutable and may be used by several threads at once.

#include <cstddef>
#include <string>
#include <vector>

// Largest program (after counted repetitions are unrolled) and number of capture groups a pattern may
// have: together they bound the work per byte.
constexpr size_t VOMBA_TRIGGER_REGEX_MAX_STATES = 4096;
constexpr size_t VOMBA_TRIGGER_REGEX_MAX_GROUPS = 32;

class vomba_trigger_regex {
  public:
    vomba_trigger_regex() = default;

    // Compiles the pattern; throws std::runtime_error naming what is wrong or refused.
    explicit vomba_trigger_regex(const std::string & pattern);

    // Finds the leftmost match in text[0, n) (whole: the match must span the whole text), preferring among
    // matches that start there the one a backtracking matcher would find first. On success caps holds two
    // offsets per group, group 0 being the whole match; -1 marks a group that did not take part.
    bool run(const char * text, size_t n, bool whole, std::vector<std::ptrdiff_t> & caps) const;

    size_t n_groups() const { return n_caps / 2; }

    struct inst {
        enum op_t : unsigned char { SET, SPLIT, JMP, SAVE, ASSERT, MATCH } op;
        int arg = 0; // SET: class index; SPLIT/JMP: first target; SAVE: capture slot; ASSERT: kind
        int alt = 0; // SPLIT: second target (lower priority)
    };

    struct byte_set {
        unsigned long long bits[4] = { 0, 0, 0, 0 };
        void add(unsigned c) { bits[c >> 6] |= 1ull << (c & 63); }
        bool has(unsigned c) const { return (bits[c >> 6] >> (c & 63)) & 1; }
    };

  private:
    std::vector<inst>     prog;
    std::vector<byte_set> sets;
    size_t                n_caps = 2;
};
