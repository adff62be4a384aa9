#pragma once

// A small ECMAScript-style matcher over 32-bit code units for the pre-tokenizer expressions.
// It backtracks on a heap stack (never on the call stack, so long inputs cannot overflow it) and
// remembers failed (instruction, position) states, which keeps a search over a chunk near linear.
// Supported: literals, '.', classes with ranges and \d \D \s \S \w \W, escapes, groups (?:) (),
// alternation, greedy and lazy * + ? {n} {n,} {n,m}, anchors ^ $ \b \B and look-ahead (?= (?!.
// \s is the ASCII white space set; the caller maps other white space to 0x0B first.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

struct vomba_unicode_regex_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class vomba_unicode_regex {
public:
    // Throws vomba_unicode_regex_error when the expression is not understood.
    explicit vomba_unicode_regex(const std::vector<uint32_t> & pattern);

    // Every match inside the subject s[lo, hi), as (position, length), enumerated like a standard regex
    // iterator: each search starts where the previous match ended, and after an empty match the next one
    // must be non-empty at the same place or start one code unit later. Anchors and look-ahead see lo and
    // hi as the subject's ends.
    std::vector<std::pair<size_t, size_t>> find_all(const uint32_t * s, size_t lo, size_t hi) const;

    struct inst {
        enum op_t : uint8_t { CHAR, ANY, CLASS, STAR, SPLIT, JMP, MATCH, BOL, EOL, WORDB, NWORDB, LOOK, NLOOK, SAVE, CHECK };
        op_t     op;
        uint32_t a = 0; // CHAR: code unit; CLASS/STAR: class; SPLIT/JMP: preferred target; LOOK: body; SAVE/CHECK: register
        uint32_t b = 0; // SPLIT: the other target; STAR: most repetitions (UINT32_MAX: unbounded)
    };
    struct char_class {
        std::vector<std::pair<uint32_t, uint32_t>> ranges; // sorted, merged
        uint64_t low[4] = { 0, 0, 0, 0 };                 // members below 256, for the collapsed 8-bit text
        bool contains(uint32_t c) const;
        void finish();
    };

private:
    std::vector<inst>       prog;
    std::vector<char_class> classes;
    std::vector<int32_t>    memo_slot; // per instruction: its row in the failure memo, -1 when not memoised
    int32_t                 n_memo = 0;
    int32_t                 n_regs = 0;
    // the code units a match can start with, when every match consumes one; lets the search skip ahead
    bool                    has_first = false;
    char_class              first;

    bool collect_first(uint32_t pc, std::vector<char> & seen, std::vector<std::pair<uint32_t, uint32_t>> & out) const;

    friend struct vomba_unicode_regex_compiler;
    friend struct vomba_unicode_regex_runner;
};
