#pragma once

// Code points, their Unicode 15.1 properties, the byte-level alphabet and pre-tokenizer splitting.
// Every table is built once (thread-safe) and only read afterwards; all functions may run concurrently.
// Failures are exceptions (std::invalid_argument for malformed UTF-8 and out-of-range code points,
// std::out_of_range for a text outside the byte-level alphabet, std::runtime_error for bad expressions);
// the engine's plain functions catch them at their edge.

#include <cstdint>
#include <string>
#include <vector>

struct vomba_unicode_cpt_flags {
    static constexpr uint16_t CPT_UNASSIGNED         = 0x0001;
    static constexpr uint16_t CPT_NUMBER             = 0x0002;
    static constexpr uint16_t CPT_LETTER             = 0x0004;
    static constexpr uint16_t CPT_SEPARATOR          = 0x0008;
    static constexpr uint16_t CPT_MARK               = 0x0010;
    static constexpr uint16_t CPT_PUNCTUATION        = 0x0020;
    static constexpr uint16_t CPT_SYMBOL             = 0x0040;
    static constexpr uint16_t CPT_OTHER              = 0x0080;
    static constexpr uint16_t CPT_CATEGORY_MASK      = 0x00FF;
    static constexpr uint16_t CPT_WHITESPACE         = 0x0100;
    static constexpr uint16_t CPT_LOWER              = 0x0200;
    static constexpr uint16_t CPT_UPPER              = 0x0400;
    static constexpr uint16_t CPT_DECOMPOSITION_BASE = 0x0800;
    static constexpr uint16_t CPT_NONSPACING_MARK    = 0x1000; // general category Mn

    uint16_t bits = 0;

    constexpr vomba_unicode_cpt_flags(uint16_t b = 0) : bits(b) {}

    uint16_t category()       const { return bits & CPT_CATEGORY_MASK; }
    bool     empty()          const { return bits == 0; }
    bool     is_unassigned()  const { return bits & CPT_UNASSIGNED; }
    bool     is_number()      const { return bits & CPT_NUMBER; }
    bool     is_letter()      const { return bits & CPT_LETTER; }
    bool     is_separator()   const { return bits & CPT_SEPARATOR; }
    bool     is_mark()        const { return bits & CPT_MARK; }
    bool     is_punctuation() const { return bits & CPT_PUNCTUATION; }
    bool     is_symbol()      const { return bits & CPT_SYMBOL; }
    bool     is_whitespace()  const { return bits & CPT_WHITESPACE; }
    bool     is_lowercase()   const { return bits & CPT_LOWER; }
    bool     is_uppercase()   const { return bits & CPT_UPPER; }
    bool     is_nfd_base()    const { return bits & CPT_DECOMPOSITION_BASE; }
    bool     is_nonspacing_mark() const { return bits & CPT_NONSPACING_MARK; }

    bool operator==(const vomba_unicode_cpt_flags & o) const { return bits == o.bits; }
};

// Length 1 to 4 of the UTF-8 sequence a byte starts (a continuation byte counts as 1).
size_t vomba_unicode_len_utf8(char src);

// Decodes the sequence at offset (offset < size) and advances past it. Where no valid sequence starts (a
// continuation byte, a cut or broken sequence, a value above U+10FFFF) it gives U+FFFD, advances one byte
// and returns false. Over-long forms and surrogates are accepted as decoded. Never throws: invalid text
// costs what valid text does.
bool vomba_unicode_decode_utf8(const std::string & utf8, size_t & offset, uint32_t & cpt);

// The same, but std::invalid_argument on malformed input, the offset left unchanged.
uint32_t vomba_unicode_cpt_from_utf8(const std::string & utf8, size_t & offset);

// UTF-8 of a code point; std::invalid_argument "invalid codepoint" above 0x10FFFF.
std::string vomba_unicode_cpt_to_utf8(uint32_t cpt);

// Never fails: each byte that cannot start a valid sequence becomes U+FFFD.
std::vector<uint32_t> vomba_unicode_cpts_from_utf8(const std::string & utf8);

// Each code point replaced by the first code point of its canonical decomposition.
std::vector<uint32_t> vomba_unicode_cpts_normalize_nfd(const std::vector<uint32_t> & cpts);

// Normalisation form D: every canonical decomposition in full (Hangul syllables to all their jamo), combining
// marks in canonical order. Code points above U+10FFFF pass unchanged.
std::vector<uint32_t> vomba_unicode_cpts_decompose(const std::vector<uint32_t> & cpts);

// Normalisation form C: form D, then every primary composite recomposed.
std::vector<uint32_t> vomba_unicode_cpts_normalize_nfc(const std::vector<uint32_t> & cpts);

// Form C of a UTF-8 text; bytes that are not valid UTF-8 stay as they are, so byte-level vocabularies keep them.
std::string vomba_unicode_utf8_normalize_nfc(const std::string & utf8);

vomba_unicode_cpt_flags vomba_unicode_cpt_flags_from_cpt(uint32_t cpt);
vomba_unicode_cpt_flags vomba_unicode_cpt_flags_from_utf8(const std::string & utf8);

uint32_t vomba_unicode_tolower(uint32_t cpt);
bool     vomba_unicode_cpt_is_han(uint32_t cpt);

// The byte-level alphabet: every byte stands for one printable code point.
std::string vomba_unicode_byte_to_utf8(uint8_t byte);
uint8_t     vomba_unicode_utf8_to_byte(const std::string & utf8); // std::out_of_range for any other text

// Cuts text into pre-tokens with the expressions in order, each refining the pieces of the one before;
// with byte_encode every byte of the words is written in the byte-level alphabet.
std::vector<std::string> vomba_unicode_regex_split(const std::string & text, const std::vector<std::string> & regex_exprs,
                                             bool byte_encode);

// The same with the hand-written splitters switched off, so every expression runs through the matcher.
// Lets tests compare the two paths.
std::vector<std::string> vomba_unicode_regex_split_matcher_only(const std::string & text,
                                                          const std::vector<std::string> & regex_exprs,
                                                          bool byte_encode);
