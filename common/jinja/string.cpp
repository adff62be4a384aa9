/*
 * Implements a streaming 64-bit hash and text held as a list of parts, each carrying a flag that
 * says whether it came from input. Hash bytes collect in an eight-byte buffer and are folded into
 * the state one full word at a time, with digest() covering the remainder. Queries on a string
 * walk its parts, while case changes and strip() edit the parts in place and then return a copy of
 * the result. Case edits leave the input flags as they are, so the origin of text survives them.
 */
#include "jinja/string.h"

#include <string.h>

namespace jinja {

// XOR comes before the multiplication, so each word's bits are spread by the product; unsigned
// overflow simply wraps modulo 2^64.
void hasher::mix_word(uint64_t w) {
    state = (state ^ w) * 0x100000001b3ULL;
}

// Builds the word from the highest byte down, so the result doesn't depend on the host's byte
// order: bytes 01 02 followed by six zeros give 0x0201.
static uint64_t load_le64(const uint8_t * p) {
    uint64_t w = 0;
    for (int i = 7; i >= 0; --i) {
        w = (w << 8) | p[i];
    }
    return w;
}

// Between calls buffer_len stays below 8. Chunk borders therefore don't affect the result: "abc"
// then "defgh" mixes the same single word as "abcdefgh".
void hasher::update(const void * data, size_t n) {
    const uint8_t * p = (const uint8_t *) data;
    while (n > 0) {
        const size_t take = std::min(n, 8 - buffer_len);
        memcpy(buffer + buffer_len, p, take);
        buffer_len += take;
        p += take;
        n -= take;
        if (buffer_len == 8) {
            mix_word(load_le64(buffer));
            buffer_len = 0;
        }
    }
}

// Serialises low byte first, matching load_le64, so with an empty buffer the word mixed is v
// itself.
void hasher::update(uint64_t v) {
    uint8_t b[8];
    for (int i = 0; i < 8; ++i) {
        b[i] = (uint8_t) (v >> (8 * i));
    }
    update(b, 8);
}

uint64_t hasher::digest() const {
    if (buffer_len == 0) {
        return state;
    }
    uint8_t b[8] = {};
    memcpy(b, buffer, buffer_len);
    // Mixing the zero-padded tail into a copy leaves this hasher unchanged, so more data can be
    // added after a digest.
    hasher h = *this;
    h.mix_word(load_le64(b));
    return h.state;
}

// ASCII only and independent of locale: bytes from 0x80 up are neither case, so UTF-8 sequences
// pass through case changes intact.
static bool is_lower_ascii(unsigned char c) { return c >= 'a' && c <= 'z'; }
static bool is_upper_ascii(unsigned char c) { return c >= 'A' && c <= 'Z'; }
static char to_upper_ascii(char c) { return is_lower_ascii((unsigned char) c) ? (char) (c - 'a' + 'A') : c; }
static char to_lower_ascii(char c) { return is_upper_ascii((unsigned char) c) ? (char) (c - 'A' + 'a') : c; }

bool string_part::is_uppercase() const {
    for (unsigned char c : text) {
        if (is_lower_ascii(c)) {
            return false;
        }
    }
    return true;
}

bool string_part::is_lowercase() const {
    for (unsigned char c : text) {
        if (is_upper_ascii(c)) {
            return false;
        }
    }
    return true;
}

string::string(std::string text, bool is_input) {
    parts.push_back({is_input, std::move(text)});
}

std::string string::str() const {
    if (parts.size() == 1) {
        return parts[0].text;
    }
    std::string out;
    out.reserve(length());
    for (const auto & p : parts) {
        out += p.text;
    }
    return out;
}

// Counts bytes, not characters.
size_t string::length() const {
    size_t n = 0;
    for (const auto & p : parts) {
        n += p.text.size();
    }
    return n;
}

// No part borders or input flags enter the hash, so equal text hashes equally however it is split.
void string::hash_update(hasher & h) const {
    for (const auto & p : parts) {
        h.update(p.text);
    }
}

// One part not from input makes this false; a string with no parts gives true.
bool string::all_parts_are_input() const {
    for (const auto & p : parts) {
        if (!p.is_input) {
            return false;
        }
    }
    return true;
}

bool string::is_uppercase() const {
    for (const auto & p : parts) {
        if (!p.is_uppercase()) {
            return false;
        }
    }
    return true;
}

bool string::is_lowercase() const {
    for (const auto & p : parts) {
        if (!p.is_lowercase()) {
            return false;
        }
    }
    return true;
}

void string::mark_input() {
    for (auto & p : parts) {
        p.is_input = true;
    }
}

void string::mark_input_based_on(const string & other) {
    if (other.all_parts_are_input()) {
        mark_input();
    }
}

void string::append_parts(const string & other) {
    parts.insert(parts.end(), other.parts.begin(), other.parts.end());
}

string string::append(const string & other) {
    append_parts(other);
    return *this;
}

string string::uppercase() {
    for (auto & p : parts) {
        for (char & c : p.text) {
            c = to_upper_ascii(c);
        }
    }
    return *this;
}

string string::lowercase() {
    for (auto & p : parts) {
        for (char & c : p.text) {
            c = to_lower_ascii(c);
        }
    }
    return *this;
}

string string::capitalize() {
    for (auto & p : parts) {
        for (size_t i = 0; i < p.text.size(); ++i) {
            p.text[i] = i == 0 ? to_upper_ascii(p.text[i]) : to_lower_ascii(p.text[i]);
        }
    }
    return *this;
}

string string::titlecase() {
    for (auto & p : parts) {
        bool word_start = true;
        for (char & c : p.text) {
            if (is_ascii_space((unsigned char) c)) {
                word_start = true;
            } else {
                c          = word_start ? to_upper_ascii(c) : to_lower_ascii(c);
                word_start = false;
            }
        }
    }
    return *this;
}

// A part emptied by stripping is dropped and the scan moves to its neighbour, so a run may span
// parts: "  " and " hi" stripped on the left leave the single part "hi". If everything is
// removable, no parts remain.
string string::strip(bool left, bool right, std::optional<std::string_view> chars) {
    auto removable = [&](unsigned char c) {
        if (chars) {
            return chars->find((char) c) != std::string_view::npos;
        }
        return is_ascii_space(c);
    };
    if (parts.empty()) {
        return *this;
    }
    if (left) {
        while (!parts.empty()) {
            std::string & t = parts.front().text;
            size_t i = 0;
            while (i < t.size() && removable((unsigned char) t[i])) {
                ++i;
            }
            t.erase(0, i);
            if (!t.empty()) {
                break;
            }
            parts.erase(parts.begin());
        }
    }
    if (right) {
        // The left pass may have removed every part, so emptiness is tested again before back() is
        // used.
        while (!parts.empty()) {
            std::string & t = parts.back().text;
            size_t n = t.size();
            while (n > 0 && removable((unsigned char) t[n - 1])) {
                --n;
            }
            t.resize(n);
            if (!t.empty()) {
                break;
            }
            parts.pop_back();
        }
    }
    return *this;
}

} // namespace jinja
