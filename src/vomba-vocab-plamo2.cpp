// Turns text into token ids by finding the cheapest cut over a table of token suffixes. build,
// called by the constructor, collects the non-byte tokens and their suffixes, numbers each string
// by where its rows begin, and fills suffix_map and table. encode only reads these: it scans the
// code points from last to first, keeps in state the longest known string starting at the current
// position, and records the best step per position. It then follows the steps forward, writing
// byte tokens where no token was chosen.
#define ZARN_FILE "src/vomba-vocab"
#include "vomba-vocab-tokenizers.h"

#include "unicode.h"
#include "vomba-impl.h"
#include "zarn.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Byte offsets where the code points of a text start, plus its end; a malformed byte is one code point.
std::vector<size_t> cpt_starts(const std::string & s, std::vector<uint32_t> * cpts = nullptr) {
    // For "aé" the result is 0, 1, 3: one entry more than there are code points, so starts[k] is
    // also the byte length of the first k.
    std::vector<size_t> starts;
    size_t off = 0;
    while (off < s.size()) {
        starts.push_back(off);
        uint32_t c;
        vomba_unicode_decode_utf8(s, off, c);
        if (cpts) cpts->push_back(c);
    }
    starts.push_back(s.size());
    return starts;
}

// -3.14159 becomes -31416; NaN, which build gives to suffixes that are no token, becomes the
// invalid mark.
int32_t scaled_score(float score) {
    if (!std::isfinite(score)) return llm_tokenizer_plamo2::k_invalid_score;
    // scores beyond the integer range are clamped, never converted with overflow
    const double v = std::round((double) score * 10000.0);
    if (v >= (double) INT32_MAX) return INT32_MAX;
    if (v <= (double) INT32_MIN + 1) return INT32_MIN + 1;
    return (int32_t) v;
}

// The id passes through uint32_t so that it fills just the low half and cannot sign-extend into
// the code point.
int64_t suffix_key(uint32_t cpt, int32_t id) { return (int64_t) (((uint64_t) cpt << 32) | (uint32_t) id); }

} // namespace

int vomba_plamo2_byte_of(const std::string & text) {
    if (text.size() != 6 || text.compare(0, 3, "<0x") != 0 || text[5] != '>') return -1;
    const int hi = hex_digit(text[3]);
    const int lo = hex_digit(text[4]);
    if (hi < 0 || lo < 0) return -1; // two characters that are no hex number: not a byte token
    return hi * 16 + lo;
}

void llm_tokenizer_plamo2::build(const vomba_vocab & vocab) {
    byte_tokens.fill(0);
    suffix_map.clear();
    table.clear();

    std::unordered_map<std::string, float>   suffix_to_score;
    std::unordered_map<std::string, int32_t> token_to_id;

    for (uint32_t id = 0; id < vocab.n_tokens(); id++) {
        const auto & t = vocab.get_token_data((vomba_token) id);
        token_to_id[t.text] = (int32_t) id;
        if (t.attr & VOMBA_TOKEN_ATTR_BYTE) {
            const int b = vomba_plamo2_byte_of(t.text);
            if (b >= 0) byte_tokens[(size_t) b] = (int32_t) id;
            continue;
        }
        // Assignment replaces a NaN left by an earlier token, while emplace below leaves a real
        // score alone, so a token that is also a suffix keeps its score whichever comes first.
        suffix_to_score[t.text] = t.score;
        const auto starts = cpt_starts(t.text);
        for (size_t k = 1; k + 1 < starts.size(); k++) {
            suffix_to_score.emplace(t.text.substr(starts[k]), std::numeric_limits<float>::quiet_NaN());
        }
    }

    // 0 marks an unset entry; encode may need any byte value for text that no token covers.
    for (int b = 0; b < 256; b++) {
        if (byte_tokens[(size_t) b] == 0) throw std::runtime_error(vomba_format("Byte token for <0x%02X> is not set", b));
    }

    std::vector<std::string> suffixes;
    suffixes.reserve(suffix_to_score.size() + 1);
    for (const auto & it : suffix_to_score) suffixes.push_back(it.first);
    suffixes.emplace_back();
    // by the reversed bytes: every string after all its own suffixes, the empty one first
    std::sort(suffixes.begin(), suffixes.end(), [](const std::string & a, const std::string & b) {
        return std::lexicographical_compare(a.rbegin(), a.rend(), b.rbegin(), b.rend(),
                                            [](char x, char y) { return (unsigned char) x < (unsigned char) y; });
    });

    std::unordered_map<std::string, int32_t> suffix_to_id;
    int32_t num_pieces = 0;
    for (const std::string & s : suffixes) {
        // An id is the index of the string's first row. Tokens "a" and "ab" give the order "",
        // "a", "b", "ab" with ids 0, 1, 3, 5 and 8 rows in all.
        suffix_to_id[s] = num_pieces;
        if (!s.empty()) {
            std::vector<uint32_t> cpts;
            const auto starts = cpt_starts(s, &cpts);
            // The rest after the first code point sorts earlier, so its id exists; in that example
            // 'a' with id 3 leads to 5.
            suffix_map[suffix_key(cpts[0], suffix_to_id.at(s.substr(starts[1])))] = num_pieces;
            for (size_t k = 1; k < starts.size(); k++) {
                if (suffix_to_score.count(s.substr(0, starts[k]))) num_pieces++;
            }
        }
        num_pieces++; // the unknown row
    }

    table.resize((size_t) num_pieces);
    size_t r = 0;
    for (const std::string & s : suffixes) {
        const auto starts = cpt_starts(s);
        // Rows go longest prefix first, which encode relies on, and must match the count made
        // above. The empty string gets just the closing row.
        for (size_t k = starts.size() - 1; k >= 1; k--) {
            const std::string piece = s.substr(0, starts[k]);
            auto sc = suffix_to_score.find(piece);
            if (sc == suffix_to_score.end()) continue;
            auto tid = token_to_id.find(piece);
            table[r++] = { (int32_t) k, tid != token_to_id.end() ? tid->second : -1, scaled_score(sc->second),
                           suffix_to_id.at(piece) };
        }
        table[r++] = { 1, -1, k_unknown_score, 0 };
    }
    ZARN_ASSERT(r == table.size());
}

std::vector<vomba_token> llm_tokenizer_plamo2::encode(const std::string & text) const {
    std::vector<uint32_t> cpts = vomba_unicode_cpts_from_utf8(text);
    if (!cpts.empty() && cpts[0] == 0xFEFF) cpts.erase(cpts.begin());
    if (cpts.empty()) return {};

    const size_t n = cpts.size();
    // 64-bit costs: 2^60 minus any scaled score never overflows
    std::vector<int64_t> best(n + 1, (int64_t) 1 << 60);
    best[n] = 0;
    struct step {
        int32_t length;
        int32_t token_id;
        int32_t count;
    };
    std::vector<step> path(n + 1, { 0, 0, 0 });

    int32_t state = 0;
    for (size_t i = n; i-- > 0;) {
        const uint32_t c = cpts[i];

        // Tries c in front of each prefix of the previous match, longest first. The closing row
        // holds piece 0, the empty string, so c alone comes last; with no hit, state 0 offers just
        // the unknown row.
        int32_t next = 0;
        for (size_t p = (size_t) state; p < table.size(); p++) {
            auto it = suffix_map.find(suffix_key(c, table[p].piece_id));
            if (it != suffix_map.end() && it->second > 0) {
                next = it->second;
                break;
            }
            if (table[p].score == k_unknown_score) break;
        }
        state = next;

        for (size_t p = (size_t) state; p < table.size(); p++) {
            const row & rw = table[p];
            const bool unknown = rw.score == k_unknown_score;
            if (rw.score != k_invalid_score && i + (size_t) rw.piece_length <= n) {
                const int64_t cost = best[i + (size_t) rw.piece_length] - rw.score;
                // On equal cost the longer piece stays, since its row came first.
                if (cost < best[i]) {
                    best[i] = cost;
                    const int32_t count = unknown ? path[i + 1].count + (int32_t) vomba_cpt_to_utf8_lenient(c).size()
                                                  : path[i + (size_t) rw.piece_length].count + 1;
                    path[i] = { rw.piece_length, rw.token_id, count };
                }
            }
            if (unknown) break;
        }
    }

    std::vector<vomba_token> out;
    out.reserve((size_t) path[0].count);
    for (size_t pos = 0; pos < n;) {
        const step & s = path[pos];
        if (s.token_id >= 0) {
            out.push_back(s.token_id);
        } else {
            for (unsigned char b : vomba_cpt_to_utf8_lenient(cpts[pos])) out.push_back(byte_tokens[b]);
        }
        pos += (size_t) std::max(s.length, 1);
    }
    return out;
}
