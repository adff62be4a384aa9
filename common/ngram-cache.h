#pragma once

// N-gram lookup caches: for every run of 1 to 4 tokens, which tokens followed it and how often. Built
// from a sequence while it is generated, or loaded from a headerless file of little-endian records.
// Plain values; the functions keep no state and may run on any thread for caches they alone touch.

#include "vomba.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#define COMMON_NGRAM_MAX 4

// Up to four tokens in sequence order, unused slots -1; n-grams of different sizes never compare equal.
struct common_ngram {
    vomba_token tokens[COMMON_NGRAM_MAX];

    common_ngram();
    // The first min(size, 4) tokens of input; a size of 0 or less gives four empty slots.
    common_ngram(const vomba_token * input, int size);

    bool operator==(const common_ngram & other) const;
};

struct common_ngram_hash_function {
    size_t operator()(const common_ngram & ngram) const;
};

// token -> count, every count at least 1
using common_ngram_cache_part = std::unordered_map<vomba_token, int32_t>;
using common_ngram_cache      = std::unordered_map<common_ngram, common_ngram_cache_part, common_ngram_hash_function>;

// Counts the continuations of the last n_new positions of seq_tokens for every size in [size_min, size_max].
void common_ngram_cache_update(common_ngram_cache & cache, int size_min, int size_max,
                               const std::vector<vomba_token> & seq_tokens, int n_new, bool show_progress);

// draft holds the last sampled token on entry; appends up to n_draft tokens drafted from the three caches.
void common_ngram_cache_draft(const std::vector<vomba_token> & seq_tokens, std::vector<vomba_token> & draft,
                              int n_draft, int size_min, int size_max, const common_ngram_cache & nc_context,
                              const common_ngram_cache & nc_dynamic, const common_ngram_cache & nc_static);

// Writes the cache file, replacing any file at path. False (with a logged reason) when it cannot be written.
bool common_ngram_cache_save(const common_ngram_cache & cache, const std::string & path);

// Reads a cache file. Throws std::ios_base::failure "Unable to open file <path>" when it cannot be opened and
// std::runtime_error naming the path, the record and the broken condition for a malformed file.
common_ngram_cache common_ngram_cache_load(const std::string & path);

// Adds the source's counts into the target.
void common_ngram_cache_merge(common_ngram_cache & target, const common_ngram_cache & source);
