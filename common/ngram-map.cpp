/*
 * Drafts tokens by finding an earlier place in the history where the latest tokens, ending with
 * the sampled one, already occurred, and copying what followed. The simple variant searches
 * backwards anew on each call and keeps no state. The map variant remembers positions in the
 * history, not tokens: a hash table helps to find a match, and a list of keys holds hit counts and
 * draft lengths. Order matters there: begin drops positions a shortened history made stale, draft
 * searches before it indexes and notes the key and slot it used, and accept stores the accepted
 * length in that slot.
 */
#include "ngram-map.h"

#include "speculative-internal.h"

#include <algorithm>
#include <cstring>
#include <string>

std::vector<vomba_token> common_ngram_simple_draft(const common_ngram_simple_config & config,
                                                   const std::vector<vomba_token> & history, vomba_token sampled) {
    const size_t cur = history.size();
    const size_t n   = config.size_n;
    const size_t m   = config.size_m;
    // Past this test cur - n - 1 is greater than m, so the unsigned start of the search cannot
    // wrap. With n == 0 the pattern below would begin beyond the end of the history.
    if (cur <= n + m + 1 || n == 0) {
        return {};
    }
    // sampled is not in the history yet. With n = 3, a history ending in 5, 6 and sampled = 7, the
    // pattern is {5, 6, 7}.
    std::vector<vomba_token> pattern(history.end() - (ptrdiff_t) (n - 1), history.end());
    pattern.push_back(sampled);

    size_t match = 0;
    // The newest match wins. Starting at cur - n - 1 leaves at least one token after the match,
    // and ending at 1 leaves 0 free to mean no match.
    for (size_t p = cur - n - 1; p >= 1; --p) {
        if (std::equal(pattern.begin(), pattern.end(), history.begin() + (ptrdiff_t) p)) {
            match = p;
            break;
        }
    }
    if (match == 0) {
        return {};
    }
    // With n = 3, m = 8 and cur = 20, a match at 10 leaves 20 - 13 = 7 tokens, and tokens 13 to 19
    // are drafted. A match at 16 leaves 1, fewer than n, so there is no draft, and older matches
    // are not tried.
    const size_t copy_max = std::min(m, cur - (match + n));
    if (copy_max < n) {
        return {};
    }
    LOG_DBG("%s: #tokens = %zu: found matching pattern at pos %zu, length %zu, draft length %zu\n", __func__, cur,
            match, n, copy_max);
    return std::vector<vomba_token>(history.begin() + (ptrdiff_t) (match + n),
                                    history.begin() + (ptrdiff_t) (match + n + copy_max));
}

// The table starts with every slot 0, which means empty; position 0 is therefore not indexed.
common_ngram_map::common_ngram_map(uint16_t size_key, uint16_t size_value, bool key_only, uint16_t min_hits) :
    size_key(size_key), size_value(size_value), key_only(key_only), min_hits(min_hits),
    key_map(COMMON_NGRAM_MAP_INDEX_SIZE, 0) {}

namespace {

uint32_t map_hash(const vomba_token * tokens, size_t n) {
    uint32_t h = 0;
    for (size_t i = 0; i < n; ++i) {
        // Unsigned overflow wraps by definition, and multiplying before each addition makes the
        // order of tokens count. Lookup and indexing must hash the same number of tokens to reach
        // the same slot.
        h = h * 0x9E3779B1u + (uint32_t) tokens[i];
    }
    return h;
}

bool tokens_equal(const std::vector<vomba_token> & history, size_t p, const vomba_token * key, size_t n) {
    // No bounds check: the caller sees to it that p + n stays within the history.
    return std::equal(key, key + n, history.begin() + (ptrdiff_t) p);
}

// Calls f(p) for the positions not yet indexed: the part before the last begin, then the newer part.
template <typename F> void for_each_region_pos(const common_ngram_map & map, int64_t top, F && f) {
    const int64_t n = map.size_key;
    const int64_t m = map.size_value;
    const int64_t last_begin = (int64_t) map.size_last_begin;
    const int64_t last_idx   = (int64_t) map.key_map_last_idx;
    // Two descending ranges, so that a key and the m tokens after it lie wholly before the last
    // begin or wholly after it. With n = 3, m = 5, last_begin = 100, last_idx = 0 and top = 111, p
    // goes from 91 to 1 and then from 111 to 101; 92 to 100 are left out. Signed arithmetic lets
    // the bounds go below zero without wrapping. A true from f ends both ranges.
    if (last_begin > n + m + 1) {
        for (int64_t p = last_begin - n - m - 1; p >= last_idx + 1; --p) {
            if (f(p)) {
                return;
            }
        }
    }
    for (int64_t p = top; p >= std::max(last_begin, last_idx) + 1; --p) {
        if (f(p)) {
            return;
        }
    }
}

std::string tokens_str(const std::vector<vomba_token> & history, size_t p, size_t n) {
    std::string s = "[";
    for (size_t i = 0; i < n; ++i) {
        s += (i > 0 ? ", " : "") + std::to_string(history[p + i]);
    }
    return s + "]";
}

} // namespace

void common_ngram_map_begin(common_ngram_map & map, const std::vector<vomba_token> & history) {
    const uint64_t cur = history.size();
    const uint64_t n   = map.size_key;
    const uint64_t m   = map.size_value;
    LOG_DBG("%s: begin, idx_last_draft=%zu, new begin=%zu, #keys=%zu\n", __func__, (size_t) map.idx_last_check,
            (size_t) cur, map.keys.size());

    // Positions from cleanup on are treated as stale. Normally that is the previous begin; if the
    // history is now shorter than that, it moves back by n + m, so a kept key and its value still
    // end inside the history. With n = 3, m = 5 and 80 tokens left, cleanup is 72.
    uint64_t cleanup = map.size_last_begin;
    if (cur < map.size_last_begin) {
        cleanup = cur >= n + m ? cur - n - m : 0;
        LOG_INF("%s: shrink cleanup begin: %zu -> %zu\n", __func__, (size_t) map.size_last_begin, (size_t) cleanup);
    }
    // A history at least as long as at the last check skips the whole cleanup.
    if (cur < map.idx_last_check) {
        size_t n_hashes = 0;
        if (!map.key_map.empty()) {
            for (uint32_t & e : map.key_map) {
                if (e != 0 && e >= cleanup) {
                    e = 0;
                    ++n_hashes;
                }
            }
            // Takes the index mark back to just before cleanup, so that later drafts can index the
            // positions that follow again.
            map.key_map_last_idx = cleanup > 0 ? (uint32_t) (cleanup - 1) : 0;
        }
        const size_t n_keys = map.keys.size();
        size_t       n_keys_del = 0;
        size_t       n_values_del = 0;
        // Runs from the back, so that an erase shifts just the keys already visited.
        for (size_t i = map.keys.size(); i-- > 0;) {
            common_ngram_map_key & key = map.keys[i];
            if (key.key_idx >= cleanup) {
                LOG_DBG("%s: delete key %d at index %zu (>= idx_begin_cleanup=%zu)\n", __func__, (int) i,
                        (size_t) key.key_idx, (size_t) cleanup);
                map.keys.erase(map.keys.begin() + (ptrdiff_t) i);
                ++n_keys_del;
                continue;
            }
            // In this mode draft records no value positions, so there is nothing further to check.
            if (map.key_only) {
                continue;
            }
            for (int v = COMMON_NGRAM_MAP_VALUES - 1; v >= 0; --v) {
                if (key.values[v].value_idx != 0 && key.values[v].value_idx >= cleanup) {
                    // Closes the gap, because draft takes the first slot with value_idx 0 as free
                    // and looks no further. Going down from the last slot means that the entries
                    // moved in were already checked.
                    for (int w = v; w + 1 < COMMON_NGRAM_MAP_VALUES; ++w) {
                        key.values[w] = key.values[w + 1];
                    }
                    key.values[COMMON_NGRAM_MAP_VALUES - 1].value_idx  = 0;
                    key.values[COMMON_NGRAM_MAP_VALUES - 1].value_hits = 0;
                    ++n_values_del;
                }
            }
            // Used slots come first, so an empty slot 0 means that no value is left. This also
            // removes keys still below min_hits, whose values have not been collected yet.
            if (key.values[0].value_idx == 0) {
                LOG_DBG("%s: delete key %d at index %zu (no values left)\n", __func__, (int) i, (size_t) key.key_idx);
                map.keys.erase(map.keys.begin() + (ptrdiff_t) i);
                ++n_keys_del;
            }
        }
        LOG_INF("%s: refresh map: idx_last_draft=%zu, new begin=%zu, #keys_checked=%zu, #keys_del=%zu, "
                "#values_del=%zu, #hashes_upd=%zu\n",
                __func__, (size_t) map.idx_last_check, (size_t) cur, n_keys, n_keys_del, n_values_del, n_hashes);
    }
    // Set whether or not anything was removed: from here on, the search treats positions before
    // and after this length as separate ranges.
    map.idx_last_check  = cur;
    map.size_last_begin = cur;
}

void common_ngram_map_draft(common_ngram_map & map, const std::vector<vomba_token> & history, vomba_token sampled,
                            std::vector<vomba_token> & draft) {
    // Cleared before any return, so that an accept after a call without a draft changes nothing.
    map.pending_draft = false;
    map.pending_key   = 0;
    map.pending_slot  = 0;

    const uint64_t cur = history.size();
    const uint64_t n   = map.size_key;
    const uint64_t m   = map.size_value;
    // Also keeps top from going negative: with n at least 1, cur - n - m - 1 is n - 1 or more.
    if (n == 0 || cur < 2 * n + m) {
        return;
    }
    // key_map and key_map_last_idx hold positions in 32 bits.
    if (cur >= UINT32_MAX) {
        ZARN_ABORT("%s: cur_len exceeds UINT32_MAX: %zu", __func__, (size_t) cur);
    }
    // The history lost tokens without a begin (the caller dropped some): start over from this history.
    if (cur < map.idx_last_check || cur < map.size_last_begin) {
        common_ngram_map_begin(map, history);
    }
    // begin compares the new length with this one to learn whether the history shrank.
    map.idx_last_check = cur;

    std::vector<vomba_token> key(history.end() - (ptrdiff_t) (n - 1), history.end());
    key.push_back(sampled);

    // The last start whose key and m following tokens fit in the history. With n = 3, m = 5 and
    // cur = 20, top is 11: the key is tokens 11 to 13, the value 14 to 18.
    const int64_t top   = (int64_t) (cur - n - m - 1);
    int64_t       match = -1;
    if (!map.key_map.empty()) {
        const uint32_t slot = map_hash(key.data(), n) % (uint32_t) map.key_map.size();
        const uint32_t c    = map.key_map[slot];
        // Different keys can share a slot, so the position found there is a candidate until its
        // tokens are compared.
        if (c != 0 && (int64_t) c < top) {
            const bool eq = tokens_equal(history, c, key.data(), n);
            LOG_DBG("%s: key hash %x -> idx_key %d: match %d\n", __func__, slot, (int) c, eq ? 1 : 0);
            if (eq) {
                match = c;
            }
        }
    }
    // Falls back to comparing positions the table does not cover yet. This has to come before the
    // indexing below, which raises key_map_last_idx to top and so leaves no such positions.
    if (match < 0) {
        for_each_region_pos(map, top, [&](int64_t p) {
            if (tokens_equal(history, (size_t) p, key.data(), n)) {
                match = p;
                return true;
            }
            return false;
        });
    }
    if (match >= 0) {
        LOG_DBG("%s: cur_len = %zu, n = %d, m = %d, sz_tkns = %zu, sampled = %d, match_pos = %zu\n", __func__,
                (size_t) cur, (int) n, (int) m, history.size(), sampled, (size_t) match);
    }
    if (!map.key_map.empty()) {
        const uint32_t size = (uint32_t) map.key_map.size();
        for_each_region_pos(map, top, [&](int64_t p) {
            // A slot holds one position and the first to arrive keeps it. As the walk descends,
            // the newest of several new positions with the same hash within a range gets a free
            // slot.
            uint32_t & e = map.key_map[map_hash(history.data() + p, n) % size];
            if (e == 0) {
                e = (uint32_t) p;
            }
            return false;
        });
        map.key_map_last_idx = std::max(map.key_map_last_idx, (uint32_t) top);
    }
    if (match < 0) {
        return;
    }

    size_t ik = 0;
    // A key stores where its tokens stand, not the tokens, so it is compared through the history.
    // This is why begin must drop keys whose position is stale.
    for (; ik < map.keys.size(); ++ik) {
        if (tokens_equal(history, map.keys[ik].key_idx, key.data(), n)) {
            break;
        }
    }
    if (ik == map.keys.size()) {
        common_ngram_map_key k;
        k.key_idx = (uint64_t) match;
        // Until accept reports a result, a draft may use the full m tokens.
        for (auto & v : k.values) {
            v.value_len = (int16_t) m;
        }
        map.keys.push_back(k);
    }
    common_ngram_map_key & entry = map.keys[ik];
    // Counts the draft calls that found a match for this key and stops at
    // COMMON_NGRAM_MAP_HITS_MAX, so it cannot wrap to 0.
    entry.key_num = (uint16_t) (std::min<int>(entry.key_num, COMMON_NGRAM_MAP_HITS_MAX - 1) + 1);

    const auto append = [&](int16_t value_len) {
        // Copies from right behind the match. The bound m keeps this inside the history, as match
        // is at most top; a value_len of 0 adds nothing.
        const int64_t k = std::min<int64_t>(value_len, (int64_t) m);
        for (int64_t i = 0; i < k; ++i) {
            draft.push_back(history[(size_t) match + n + (size_t) i]);
        }
    };

    // Drafts from the first match on, without a look at min_hits or the values; slot 0 serves only
    // to hold the accepted length.
    if (map.key_only) {
        append(entry.values[0].value_len);
        LOG_DBG("%s: key_idx = %zu, key_offset = %zu, key_num = %d, draft.size = %zu\n", __func__,
                (size_t) entry.key_idx, ik, entry.key_num, draft.size());
        map.pending_draft = true;
        map.pending_key   = ik;
        map.pending_slot  = 0;
        return;
    }

    if (entry.key_num < map.min_hits) {
        LOG_DBG("%s: key_offset = %zu, key_num = %d, min_hits = %d, no draft\n", __func__, ik, entry.key_num,
                map.min_hits);
        return;
    }
    if (entry.scan_idx <= (uint64_t) match) {
        for (uint64_t p = entry.scan_idx; p <= (uint64_t) match; ++p) {
            if (!tokens_equal(history, p, key.data(), n)) {
                continue;
            }
            // n is at least 1 here, so a value position is at least 1 too and 0 can mark a free
            // slot.
            const uint64_t vi = p + n;
            for (auto & v : entry.values) {
                // The value goes to the first free slot, or adds a hit to the slot holding the
                // same m tokens. When all slots hold other values, it is not recorded.
                if (v.value_idx == 0) {
                    v.value_idx  = vi;
                    v.value_hits = 1;
                    v.value_len  = (int16_t) m;
                    break;
                }
                if (std::equal(history.begin() + (ptrdiff_t) v.value_idx, history.begin() + (ptrdiff_t) (v.value_idx + m),
                               history.begin() + (ptrdiff_t) vi)) {
                    v.value_hits = (uint16_t) (std::min<int>(v.value_hits, COMMON_NGRAM_MAP_HITS_MAX - 1) + 1);
                    break;
                }
            }
        }
        entry.scan_idx = (uint64_t) match;
    }
    int slot_max = 0;
    for (int v = 1; v < COMMON_NGRAM_MAP_VALUES; ++v) {
        // On a tie the lower slot stays, as the comparison is strict.
        if (entry.values[v].value_hits > entry.values[slot_max].value_hits) {
            slot_max = v;
        }
    }
    const int max_occur = entry.values[slot_max].value_hits;
    int       sum_occur = 0;
    for (int v = 0; v < COMMON_NGRAM_MAP_VALUES; ++v) {
        if (v != slot_max) {
            sum_occur += entry.values[v].value_hits;
        }
    }
    LOG_DBG("%s: key_offset = %zu, max_occur = %d, sum_occur = %d, slot_max = %d [%zu/%d, %zu/%d, %zu/%d, %zu/%d]\n",
            __func__, ik, max_occur, sum_occur, slot_max, (size_t) entry.values[0].value_idx, entry.values[0].value_hits,
            (size_t) entry.values[1].value_idx, entry.values[1].value_hits, (size_t) entry.values[2].value_idx,
            entry.values[2].value_hits, (size_t) entry.values[3].value_idx, entry.values[3].value_hits);
    for (int v = 0; v < COMMON_NGRAM_MAP_VALUES; ++v) {
        if (entry.values[v].value_idx != 0) {
            LOG_DBG("%s: value[%d] = %s\n", __func__, v, tokens_str(history, entry.values[v].value_idx, m).c_str());
        }
    }
    // Drafts when the leading value has at least twice the hits of all others together. Hits of 4,
    // 1 and 1 pass, as 4 >= 2 * 2; hits of 3 and 2 do not, as 3 < 4. A single value always passes.
    if (sum_occur != 0 && max_occur < 2 * sum_occur) {
        return;
    }
    append(entry.values[slot_max].value_len);
    LOG_DBG("%s: key_offset = %zu, slot_max = %d, key_num = %d, draft.size = %zu\n", __func__, ik, slot_max,
            entry.key_num, draft.size());
    map.pending_draft = true;
    map.pending_key   = ik;
    map.pending_slot  = (uint16_t) slot_max;
}

void common_ngram_map_accept(common_ngram_map & map, uint16_t n_accepted) {
    // The index is tested as well, since begin may have removed keys after the draft was made.
    if (!map.pending_draft || map.pending_key >= map.keys.size()) {
        return;
    }
    common_ngram_map_value & v = map.keys[map.pending_key].values[map.pending_slot];
    LOG_DBG("common_ngram_map_send_accepted: n_accepted = %d, prev value_num = %d\n", n_accepted, v.value_len);
    // The accepted count becomes the length limit of the next draft from this slot: with m = 5 and
    // 2 tokens accepted, it offers at most 2.
    v.value_len = (int16_t) std::min<int>(n_accepted, INT16_MAX);
}

// ---------------------------------------------------------------------------------------------

namespace {

struct common_speculative_impl_ngram_simple : common_speculative_impl {
    uint16_t                   size_n;
    uint16_t                   size_m;
    uint16_t                   min_hits;
    // The search in draft takes its sizes from here.
    common_ngram_simple_config config;

    common_speculative_impl_ngram_simple(const common_params_speculative & params, uint32_t n_seq,
                                         const common_ngram_simple_config & config) :
        common_speculative_impl(COMMON_SPECULATIVE_TYPE_NGRAM_SIMPLE, n_seq), size_n(params.ngram_simple_size_n),
        size_m(params.ngram_simple_size_m), min_hits(params.ngram_simple_min_hits), config(config) {
        static const char * name = "common_speculative_impl_ngram_simple";
        SPEC_INF(name, "%s", "adding speculative implementation 'ngram-simple'\n");
        SPEC_INF(name, "- size_n=%d, size_m=%d, min_hits=%d\n", size_n, size_m, min_hits);
    }

    // No state to reset, as each draft searches the prompt it is given.
    void begin(vomba_seq_id, const std::vector<vomba_token> &) override {}
    bool process(const vomba_batch &) override { return true; }
    void draft(std::vector<common_speculative_draft_params> & dparams) override {
        for (uint32_t s = 0; s < n_seq && s < dparams.size(); ++s) {
            common_speculative_draft_params & dp = dparams[s];
            if (dp.drafting) {
                *dp.result = common_ngram_simple_draft(config, *dp.prompt, dp.id_last);
            }
        }
    }
    void accept(vomba_seq_id, uint16_t, bool) override {}
    bool need_embd() const override { return false; }
};

struct common_speculative_impl_ngram_map_k : common_speculative_impl {
    // One copy of the given map per sequence, so positions and hit counts of different histories
    // do not mix.
    std::vector<common_ngram_map> maps;

    common_speculative_impl_ngram_map_k(const common_ngram_map & map, uint32_t n_seq) :
        common_speculative_impl(map.key_only ? COMMON_SPECULATIVE_TYPE_NGRAM_MAP_K : COMMON_SPECULATIVE_TYPE_NGRAM_MAP_K4V,
                                n_seq),
        maps(n_seq, map) {
        static const char * name = "common_speculative_impl_ngram_map_k";
        SPEC_INF(name, "adding speculative implementation '%s'\n", common_speculative_type_to_str(type).c_str());
        SPEC_INF(name, "- size_key=%d, size_value=%d, key_only=%d, min_hits=%d\n", map.size_key, map.size_value,
                 map.key_only ? 1 : 0, map.min_hits);
    }

    void begin(vomba_seq_id seq_id, const std::vector<vomba_token> & prompt) override {
        // The sequence id indexes maps directly, so it has to be in range.
        ZARN_ASSERT(seq_id >= 0 && (uint32_t) seq_id < n_seq);
        common_ngram_map_begin(maps[seq_id], prompt);
    }
    bool process(const vomba_batch &) override { return true; }
    void draft(std::vector<common_speculative_draft_params> & dparams) override {
        for (uint32_t s = 0; s < n_seq && s < dparams.size(); ++s) {
            common_speculative_draft_params & dp = dparams[s];
            if (dp.drafting) {
                // Tokens are appended to the result, whereas the simple variant replaces it.
                common_ngram_map_draft(maps[s], *dp.prompt, dp.id_last, *dp.result);
            }
        }
    }
    void accept(vomba_seq_id seq_id, uint16_t n_accepted, bool is_other) override {
        // With is_other set, the count does not belong to the pending draft of this map and must
        // not change its stored length.
        if (is_other) {
            return;
        }
        ZARN_ASSERT(seq_id >= 0 && (size_t) seq_id < maps.size());
        common_ngram_map_accept(maps[seq_id], n_accepted);
    }
    bool need_embd() const override { return false; }
};

} // namespace

common_speculative_impl_ptr common_speculative_impl_ngram_simple_make(const common_params_speculative & params,
                                                                      uint32_t n_seq, const common_ngram_simple_config & config) {
    return std::make_unique<common_speculative_impl_ngram_simple>(params, n_seq, config);
}

common_speculative_impl_ptr common_speculative_impl_ngram_map_k_make(const common_ngram_map & map, uint32_t n_seq) {
    return std::make_unique<common_speculative_impl_ngram_map_k>(map, n_seq);
}
