#pragma once

// Drafts from the sequence's own history: the tokens that followed an earlier occurrence of the last
// size_n tokens. The simple form searches the history on every call; the map keeps a hash index of key
// positions and, per matched key, up to four continuations with what was accepted from them.
// Plain values, one per sequence; no thread may share one.

#include "vomba.h"

#include <cstdint>
#include <vector>

struct common_ngram_simple_config {
    uint16_t size_n = 12; // key length
    uint16_t size_m = 48; // longest draft
};

// The draft after the latest earlier occurrence of (history[-n+1..], sampled); empty when none.
std::vector<vomba_token> common_ngram_simple_draft(const common_ngram_simple_config & config,
                                                   const std::vector<vomba_token> & history, vomba_token sampled);

#define COMMON_NGRAM_MAP_VALUES 4
#define COMMON_NGRAM_MAP_HITS_MAX 16380

struct common_ngram_map_value {
    uint64_t value_idx  = 0; // where the value starts in the history; 0: empty slot
    uint16_t value_hits = 0;
    int16_t  value_len  = 0; // tokens that may be drafted from this slot
};

struct common_ngram_map_key {
    uint64_t key_idx  = 0; // an occurrence of the key
    uint64_t scan_idx = 0; // occurrences before this position are counted
    uint16_t key_num  = 0; // draft calls that matched the key
    common_ngram_map_value values[COMMON_NGRAM_MAP_VALUES];
};

struct common_ngram_map {
    common_ngram_map(uint16_t size_key, uint16_t size_value, bool key_only, uint16_t min_hits);

    uint16_t size_key;
    uint16_t size_value;
    bool     key_only;
    uint16_t min_hits;

    std::vector<common_ngram_map_key> keys;

    uint64_t size_last_begin = 0;
    bool     pending_draft   = false;
    uint64_t pending_key     = 0;
    uint16_t pending_slot    = 0;
    uint64_t idx_last_check  = 0;

    std::vector<uint32_t> key_map;          // hash slot -> key position, 0 = empty
    uint32_t              key_map_last_idx = 0;
};

#define COMMON_NGRAM_MAP_INDEX_SIZE 262144

void common_ngram_map_begin(common_ngram_map & map, const std::vector<vomba_token> & history);
void common_ngram_map_draft(common_ngram_map & map, const std::vector<vomba_token> & history, vomba_token sampled,
                            std::vector<vomba_token> & draft);
void common_ngram_map_accept(common_ngram_map & map, uint16_t n_accepted);
