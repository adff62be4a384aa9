#pragma once

// The tokenizer objects and per-call sessions of the vocabulary types beside SPM and BPE: WordPiece, unigram,
// RWKV and PLaMo2, and the word and DNA k-mer cutters that sit in front of a BPE session. Objects are built once
// per vocabulary and only read afterwards; sessions live for one call. Failures are std::runtime_error.

#include "vomba-vocab.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

struct llm_tokenizer {
    virtual ~llm_tokenizer() = default;
};

// A byte trie. Nodes live in one pool and refer to their children by index, so neither building nor freeing
// recurses: a token text of any length cannot exhaust the stack.
struct vomba_naive_trie {
    struct node {
        std::map<char, int32_t> children; // byte -> node index
        bool    has_value = false;
        int32_t value     = 0;
    };

    vomba_naive_trie() : nodes(1) {}

    void insert(const char * key, size_t len, int32_t value = 0);

    // The child of node n for byte c, or -1.
    int32_t child(int32_t n, char c) const {
        const auto & ch = nodes[(size_t) n].children;
        auto it = ch.find(c);
        return it == ch.end() ? -1 : it->second;
    }

    static constexpr int32_t root = 0;
    std::vector<node> nodes;
};

// ---------------------------------------------------------------------------------------------------------------
// WordPiece

struct llm_tokenizer_wpm : llm_tokenizer {};

struct llm_tokenizer_wpm_session {
    explicit llm_tokenizer_wpm_session(const vomba_vocab & vocab) : vocab(vocab) {}

    void tokenize(const std::string & text, std::vector<vomba_token> & output);

    static std::vector<std::string> preprocess(const std::string & text, const vomba_vocab::normalizer_options & opts);

    const vomba_vocab & vocab;
};

// ---------------------------------------------------------------------------------------------------------------
// unigram over a precompiled character map

struct llm_tokenizer_ugm : llm_tokenizer {
    // charsmap must stay alive and unchanged as long as the tokenizer; a map whose trie or replacement strings
    // point outside it throws std::runtime_error here, before any text is normalised.
    llm_tokenizer_ugm(const vomba_vocab & vocab, const std::vector<char> & charsmap);

    uint32_t xcda_unit(size_t i) const; // i < xcda_array_size

    const std::string escaped_space = "\xE2\x96\x81";

    const char * prefix_replacements      = nullptr;
    size_t       prefix_replacements_size = 0;

    const char * xcda_array      = nullptr; // little-endian 32-bit units, read through xcda_unit
    size_t       xcda_array_size = 0;       // in units

    vomba_naive_trie user_defined_token_matcher;

    float min_score;
    float max_score;
    float unknown_token_score_penalty = 10.0f;
    float unknown_token_score;

    vomba_naive_trie token_matcher;
};

struct llm_tokenizer_ugm_session {
    llm_tokenizer_ugm_session(const vomba_vocab & vocab, const llm_tokenizer_ugm & tokenizer)
        : vocab(vocab), tokenizer(tokenizer) {}

    // One text on its own.
    void tokenize(const std::string & text, std::vector<vomba_token> & output);
    void normalize(const std::string & input, std::string * normalized);

    // One text cut at special tokens, fed in order. A word goes on across a user-defined token, so
    // the space marker lands only where the whole text would have it; a control token starts afresh.
    void tokenize_piece(const std::string & text, std::vector<vomba_token> & output);
    void user_defined_piece(vomba_token id, std::vector<vomba_token> & output);
    void control_piece(vomba_token id, std::vector<vomba_token> & output);

    struct normalization_result {
        const char * normalized;
        size_t       normalized_len;
        size_t       consumed_input;
    };
    normalization_result normalize_prefix(const std::string & input, size_t input_offset);

    struct best_tokenization {
        vomba_token token_id;
        size_t      input_offset;
        double      score_sum;
    };

    const vomba_vocab &       vocab;
    const llm_tokenizer_ugm & tokenizer;

  private:
    void normalize_piece(const std::string & input, std::string * normalized);
    void best_tokens(const std::string & normalized, std::vector<vomba_token> & output);
    std::string space() const;

    bool in_word         = false;
    bool space_prepended = false;
};

// ---------------------------------------------------------------------------------------------------------------
// RWKV

// The bytes an RWKV token text stands for (\n, \r, \t, \xHH and backslash escapes).
std::string vomba_unescape_rwkv_token(const std::string & escaped);

struct llm_tokenizer_rwkv : llm_tokenizer {
    explicit llm_tokenizer_rwkv(const vomba_vocab & vocab);

    vomba_naive_trie token_matcher;
};

struct llm_tokenizer_rwkv_session {
    llm_tokenizer_rwkv_session(const vomba_vocab & vocab, const llm_tokenizer_rwkv & tokenizer)
        : vocab(vocab), tokenizer(tokenizer) {}

    void tokenize(const std::string & text, std::vector<vomba_token> & output);

    const vomba_vocab &        vocab;
    const llm_tokenizer_rwkv & tokenizer;
};

// ---------------------------------------------------------------------------------------------------------------
// PLaMo2: best total score over a table of all token suffixes, byte tokens for what no token covers

struct llm_tokenizer_plamo2 : llm_tokenizer {
    explicit llm_tokenizer_plamo2(const vomba_vocab & vocab) { build(vocab); }

    void build(const vomba_vocab & vocab);
    std::vector<vomba_token> encode(const std::string & text) const;

    static constexpr int32_t k_invalid_score = -20000000; // a suffix that is no token
    static constexpr int32_t k_unknown_score = -10000000; // the row that closes each suffix's rows

    struct row {
        int32_t piece_length; // code points
        int32_t token_id;     // -1: none
        int32_t score;        // scaled
        int32_t piece_id;
    };

    std::array<int32_t, 256>             byte_tokens{};
    std::unordered_map<int64_t, int32_t> suffix_map;
    std::vector<row>                     table;
};

// The byte a PLaMo2 byte token "<0xHH>" stands for, or -1 when the text has another form.
int vomba_plamo2_byte_of(const std::string & text);

// ---------------------------------------------------------------------------------------------------------------
// word and DNA k-mer cutters in front of a BPE session; bpe tokenizes one piece of plain text

using vomba_bpe_tokenize_fn = std::function<void(const std::string & text, std::vector<vomba_token> & output)>;

void vomba_tokenize_whitespace(const vomba_vocab & vocab, const std::string & text, std::vector<vomba_token> & output,
                               const vomba_bpe_tokenize_fn & bpe);

void vomba_tokenize_hybriddna(const vomba_vocab & vocab, const std::string & text, std::vector<vomba_token> & output,
                              const vomba_bpe_tokenize_fn & bpe);

// Appends the ids of the k-mers of sequence (upper-cased a-z, the last one padded with A); oov for a k-mer
// that is no token.
void vomba_emit_dna_kmers(const vomba_vocab & vocab, const std::string & sequence, int k, vomba_token oov,
                    std::vector<vomba_token> & output);

// ---------------------------------------------------------------------------------------------------------------
// shared helpers

// UTF-8 of a code point up to 0x1FFFFF (what the decoder accepts), so no decoded value fails to encode.
std::string vomba_cpt_to_utf8_lenient(uint32_t cpt);

// The unknown id of the vocabulary for text that no token covers; std::runtime_error when the vocabulary has none.
vomba_token vomba_vocab_checked_unk(const vomba_vocab & vocab);
