/*
 * Builds a symbol trie from words and turns it into an automaton that scans a stream without
 * backing up. Both insert overloads end in the symbol one, which assigns ids in order of first
 * insertion. The automaton's constructor takes over the finished trie's nodes, so state numbers
 * equal trie indices, then derives failure links and outputs from them.
 */
#include "trie.h"

#include "common.h"

#include <deque>
#include <utility>

common_trie::common_trie() : nodes(1) {}

common_trie::common_trie(const std::vector<std::string> & words) : nodes(1) {
    for (const std::string & w : words) {
        insert(w);
    }
}

uint32_t common_trie::insert(const std::string & text) {
    std::vector<uint32_t> symbols;
    size_t                pos = 0;
    while (pos < text.size()) {
        const utf8_parse_result r = common_parse_utf8_codepoint(text, pos);
        if (r.status != UTF8_PARSE_SUCCESS) {
            break;
        }
        symbols.push_back(r.codepoint);
        pos += r.bytes_consumed;
    }
    return insert(symbols);
}

uint32_t common_trie::insert(const std::vector<uint32_t> & symbols) {
    size_t cur = 0;
    for (const uint32_t s : symbols) {
        auto it = nodes[cur].children.find(s);
        if (it != nodes[cur].children.end()) {
            cur = it->second;
            continue;
        }
        // Nodes are addressed by index because emplace_back may reallocate the vector, which would
        // leave a reference or iterator into it dangling.
        const size_t child = nodes.size();
        nodes.emplace_back();
        nodes[cur].children.emplace(s, child);
        cur = child;
    }
    if (nodes[cur].word_id < 0) {
        nodes[cur].word_id = word_count++;
    }
    return static_cast<uint32_t>(nodes[cur].word_id);
}

int common_trie::check_at(std::string_view text, size_t pos) const {
    size_t cur = 0;
    while (pos < text.size()) {
        const utf8_parse_result r = common_parse_utf8_codepoint(text, pos);
        // Undecodable or cut-off bytes end the walk like the end of the text: partial if a symbol
        // has already matched, otherwise no match.
        if (r.status != UTF8_PARSE_SUCCESS) {
            break;
        }
        auto it = nodes[cur].children.find(r.codepoint);
        if (it == nodes[cur].children.end()) {
            return NO_MATCH;
        }
        cur = it->second;
        if (nodes[cur].word_id >= 0) {
            return COMPLETE_MATCH;
        }
        pos += r.bytes_consumed;
    }
    return cur != 0 ? PARTIAL_MATCH : NO_MATCH;
}

common_aho_corasick::common_aho_corasick(common_trie trie) : nodes(std::move(trie.nodes)), word_count(trie.word_count) {
    fail.assign(nodes.size(), 0);
    bfs_order.reserve(nodes.size());
    std::deque<size_t> queue;
    queue.push_back(0);
    while (!queue.empty()) {
        const size_t g = queue.front();
        queue.pop_front();
        bfs_order.push_back(g);
        for (const auto & [u, c] : nodes[g].children) {
            // Children of the root keep link 0; the search below would link them to themselves,
            // and next() would never end.
            if (g != 0) {
                size_t o = fail[g];
                while (o != 0 && nodes[o].children.find(u) == nodes[o].children.end()) {
                    o = fail[o];
                }
                // With "abcd" (states 1-4) and "bc" (5, 6), state 3 links to 6.
                auto it = nodes[o].children.find(u);
                fail[c] = it != nodes[o].children.end() ? it->second : 0;
            }
            queue.push_back(c);
        }
    }
    output.assign(nodes.size(), -1);
    // Links lead to shallower states, so breadth-first order finds their output already final. In
    // that example state 3 inherits id 1, "bc".
    for (const size_t s : bfs_order) {
        if (nodes[s].word_id >= 0) {
            output[s] = nodes[s].word_id;
        } else if (s != 0) {
            output[s] = output[fail[s]];
        }
    }
    for (const common_trie::node & n : nodes) {
        for (const auto & [u, c] : n.children) {
            alphabet.insert(u);
        }
    }
}

size_t common_aho_corasick::next(size_t state, uint32_t symbol) const {
    for (;;) {
        auto it = nodes[state].children.find(symbol);
        if (it != nodes[state].children.end()) {
            return it->second;
        }
        if (state == 0) {
            return 0;
        }
        // Each link is strictly shallower, so the loop ends at the root at the latest.
        state = fail[state];
    }
}
