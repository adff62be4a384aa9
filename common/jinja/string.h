#pragma once

// Text of the template engine: an ordered list of parts, each flagged as coming from the caller's
// input or from the template. Lengths, positions and case rules work on bytes; only ASCII letters
// and ASCII whitespace are ever recognised.

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jinja {

// 64-bit FNV-1a over whole little-endian 8-byte words; pending bytes are zero-padded by digest().
struct hasher {
    uint8_t  buffer[8]  = {};
    size_t   buffer_len = 0;
    uint64_t state      = 0xcbf29ce484222325ULL;

    void     update(const void * data, size_t n);
    void     update(std::string_view text) { update(text.data(), text.size()); }
    void     update(uint64_t v);
    void     mix_word(uint64_t w);
    uint64_t digest() const;
};

struct string_part {
    bool        is_input = false;
    std::string text;

    bool is_uppercase() const;
    bool is_lowercase() const;
};

struct string {
    std::vector<string_part> parts;

    string() = default;
    string(std::string text, bool is_input = false);

    std::string str() const;
    size_t      length() const;
    void        hash_update(hasher & h) const;
    bool        all_parts_are_input() const;
    bool        is_uppercase() const;
    bool        is_lowercase() const;

    void mark_input();
    void mark_input_based_on(const string & other);

    // The operations below change this string and return a copy of the result.
    string append(const string & other);
    string uppercase();
    string lowercase();
    string capitalize();
    string titlecase();
    string strip(bool left, bool right, std::optional<std::string_view> chars = std::nullopt);

    // Appends without returning a copy (the output gatherers and concatenation use it).
    void append_parts(const string & other);
};

inline bool is_ascii_space(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

} // namespace jinja
