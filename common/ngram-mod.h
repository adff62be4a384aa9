#pragma once

// A fixed-size table from the hash of an n-gram to the token that followed it last. Collisions are not
// detected: a lookup may give the follower of another n-gram with the same slot. Not thread-safe.

#include "vomba.h"

#include <cstddef>
#include <cstdint>
#include <vector>

struct common_ngram_mod {
    common_ngram_mod(uint16_t n, size_t size);

    size_t      idx(const vomba_token * tokens) const; // slot of n tokens
    void        add(const vomba_token * tokens);       // slot of the first n takes the (n + 1)-th
    vomba_token get(const vomba_token * tokens) const; // -1 when empty
    void        reset();

    size_t get_n() const { return n; }
    size_t get_used() const { return used; }
    size_t size() const { return entries.size(); }
    size_t size_bytes() const { return entries.size() * sizeof(int32_t); }

  private:
    size_t               n;
    size_t               used = 0;
    std::vector<int32_t> entries;
};
