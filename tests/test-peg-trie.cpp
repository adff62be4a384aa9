// Code-point trie and Aho-Corasick automaton.

#include "trie.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Each row builds a trie from words and asks check_at about text at byte offset pos. The offset
// may lie past the end of the text, and why labels the row when a check fails.
struct check_case {
    std::vector<std::string> words;
    std::string              text;
    size_t                   pos;
    int                      expected;
    const char *             why;
};

// A partial match means the text ran out on the path into a word: "abc</thi" at 3 leaves "</thi",
// five of the eight characters of "</think>". An undecodable byte after a prefix also counts as
// partial, not as a mismatch.
const check_case k_check_cases[] = {
    { { "</think>" }, "abc</thi", 3, common_trie::PARTIAL_MATCH, "text ends inside the word" },
    { { "</think>" }, "abc</thi", 0, common_trie::NO_MATCH, "no word starts here" },
    { { "</think>" }, "</think>more", 0, common_trie::COMPLETE_MATCH, "whole word, text goes on" },
    { { "ab", "abc" }, "abc", 0, common_trie::COMPLETE_MATCH, "shortest word on the path wins" },
    { { "</think>" }, "abc", 3, common_trie::NO_MATCH, "at the end of the text" },
    { { "</think>" }, "abc", 7, common_trie::NO_MATCH, "past the end of the text" },
    { { "" }, "abc", 0, common_trie::NO_MATCH, "the empty word is never reported" },
    { { "\xC3\xA9t\xC3\xA9" }, "x\xC3\xA9t\xC3", 1, common_trie::PARTIAL_MATCH, "cut inside a multi-byte letter" },
    { { "\xC3\xA9t\xC3\xA9" }, "\xC3\xA9t\xC3\xA9", 0, common_trie::COMPLETE_MATCH, "multi-byte word" },
    { { "ab" }, "a\xFF", 0, common_trie::PARTIAL_MATCH, "undecodable byte after a prefix" },
};

TEST(peg_trie, check_at) {
    for (const check_case & c : k_check_cases) {
        SCOPED_TRACE(c.why);
        const common_trie trie(c.words);
        EXPECT_EQ(trie.check_at(c.text, c.pos), c.expected);
    }
}

TEST(peg_trie, insert_ids_and_invalid_bytes) {
    common_trie trie;
    EXPECT_EQ(trie.insert(std::string("he")), 0u);
    EXPECT_EQ(trie.insert(std::string("she")), 1u);
    EXPECT_EQ(trie.insert(std::string("he")), 0u) << "a word inserted again keeps its id";
    EXPECT_EQ(trie.word_count, 2);

    common_trie cut;
    // The literal is split because a hex escape takes in every hex digit that follows, and b is
    // one.
    cut.insert(std::string("a\xFF" "b"));
    ASSERT_EQ(cut.nodes.size(), 2u) << "only the symbols before the invalid byte are stored";
    // The word is stored as if it were "a": its id sits on the node of the last symbol before the
    // invalid byte.
    EXPECT_EQ(cut.nodes[1].word_id, 0);
    EXPECT_EQ(cut.nodes[0].children.at('a'), 1u);

    common_trie tokens;
    EXPECT_EQ(tokens.insert(std::vector<uint32_t>{ 100000, 7 }), 0u);
    EXPECT_EQ(tokens.nodes.size(), 3u);
}

TEST(peg_aho_corasick, streams_find_words) {
    common_trie trie({ "he", "she", "his", "hers" });
    const common_aho_corasick ac(trie);
    // The state outlives both loops, so "rs" carries on where "ushe" stopped, as a second chunk of
    // a stream would.
    size_t state = 0;
    for (const char c : std::string("ushe")) {
        state = ac.next(state, static_cast<uint32_t>(c));
    }
    EXPECT_EQ(ac.output[state], 1) << "she is reported, he is not reported separately";
    for (const char c : std::string("rs")) {
        state = ac.next(state, static_cast<uint32_t>(c));
    }
    // There is no edge for r after "she", so the automaton falls back to the suffix "he" and goes
    // on from there to "hers".
    EXPECT_EQ(ac.output[state], 3) << "hers";
    EXPECT_EQ(ac.output[0], -1);
    EXPECT_EQ(ac.alphabet, (std::set<uint32_t>{ 'e', 'h', 'i', 'r', 's' }));
    EXPECT_EQ(ac.bfs_order.size(), ac.nodes.size());
    EXPECT_EQ(ac.bfs_order.front(), 0u);
    EXPECT_EQ(ac.next(0, 'x'), 0u);
}

TEST(peg_aho_corasick, empty_word_reported_everywhere) {
    common_trie trie({ "", "ab" });
    const common_aho_corasick ac(trie);
    EXPECT_EQ(ac.output[0], 0);
    const size_t a = ac.next(0, 'a');
    EXPECT_EQ(ac.output[a], 0) << "through the failure chain the empty word's id reaches every state";
    // A word that ends in the state itself, here id 1, wins over the id inherited through the
    // failure chain.
    EXPECT_EQ(ac.output[ac.next(a, 'b')], 1);
}

}  // namespace
