#pragma once

// Constant Unicode 15.1 tables, generated into unicode-data.cpp by scripts/gen-unicode.mjs.

#include <array>
#include <cstdint>
#include <utility>

struct range_flags {
    uint32_t start; // the row's flags hold from here up to the next row's start
    uint16_t flags;
};

struct range_nfd {
    uint32_t first;
    uint32_t last;
    uint32_t nfd; // first code point of the full canonical decomposition
};

extern const std::array<range_flags, 2273> vomba_unicode_ranges_flags;
extern const std::array<std::pair<uint32_t, uint32_t>, 1433> vomba_unicode_map_lowercase;
extern const std::array<std::pair<uint32_t, uint32_t>, 1450> vomba_unicode_map_uppercase;
extern const std::array<range_nfd, 1828> vomba_unicode_ranges_nfd;

struct cpt_decomposition {
    uint32_t cpt;
    uint32_t first;
    uint32_t second; // 0: a decomposition to one code point
};

struct cpt_composition {
    uint32_t first;
    uint32_t second;
    uint32_t composite;
};

struct range_ccc {
    uint32_t first;
    uint32_t last;
    uint8_t  ccc; // canonical combining class, never 0 in the table
};

// Canonical decompositions one level deep, by code point (Hangul syllables are computed, not listed).
extern const std::array<cpt_decomposition, 2061> vomba_unicode_map_decomposition;
// Primary composites by (first, second), composition exclusions left out.
extern const std::array<cpt_composition, 941> vomba_unicode_map_composition;
extern const std::array<range_ccc, 388> vomba_unicode_ranges_ccc;
extern const std::array<std::pair<uint32_t, uint32_t>, 346> vomba_unicode_ranges_nonspacing_mark;
