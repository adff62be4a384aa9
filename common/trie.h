#pragma once

// Multi-pattern matching over sequences of 32-bit symbols (code points of text, or token ids).
// common_trie answers, at a byte position of a UTF-8 text, whether a word starts there or the text ends
// inside one; common_aho_corasick, built from a trie, matches a stream against all words one symbol at a
// time. Both are plain values: no locks, no shared state, no errors (allocation failure propagates).

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

struct common_trie {
    enum match_result {
        NO_MATCH       = 0,
        PARTIAL_MATCH  = 1, // the rest of the text is a non-empty proper prefix of a word
        COMPLETE_MATCH = 2, // a word starts here (the shortest one on the path)
    };

    struct node {
        std::map<uint32_t, size_t> children;     // ascending by symbol
        int32_t                    word_id = -1; // id of the word ending here, -1 for none
    };

    std::vector<node> nodes;          // index 0 is the root; indices never change
    int32_t           word_count = 0; // distinct words so far, and the id of the next one

    common_trie();
    explicit common_trie(const std::vector<std::string> & words);

    // Inserts the code points of text up to its first undecodable byte; returns the word's id.
    uint32_t insert(const std::string & text);
    // Inserts a symbol sequence; inserting a word again returns its first id and changes nothing.
    uint32_t insert(const std::vector<uint32_t> & symbols);

    // One of match_result for the text from byte pos on.
    int check_at(std::string_view text, size_t pos) const;
};

struct common_aho_corasick {
    std::vector<common_trie::node> nodes;
    int32_t                        word_count = 0;

    std::vector<size_t>  fail;      // failure link per state; the root and depth-1 states link to 0
    std::vector<size_t>  bfs_order; // states breadth-first, children in ascending symbol order
    std::vector<int32_t> output;    // the word completed on reaching a state (also as a suffix), or -1
    std::set<uint32_t>   alphabet;  // every symbol labelling an edge

    explicit common_aho_corasick(common_trie trie);

    // The state after one more symbol; read-only. A match is output[state] >= 0.
    size_t next(size_t state, uint32_t symbol) const;
};
