/*
 * Turns UTF-8 text into code points, normalises and classifies them, and cuts text into
 * pre-tokenizer words. The category table and the byte maps are function-local statics, built on
 * first use and only read afterwards. In a split, the text is decoded once and then held as a list
 * of piece lengths in code points; each expression cuts the pieces left by the one before it,
 * through a hand-written splitter if its text is recognised and through the general matcher
 * otherwise. The lengths must keep adding up to the code point count, because the last step walks
 * them to encode the words. Normalisation is a separate path over the sorted decomposition,
 * composition and combining-class tables.
 */
#include "unicode.h"

#include "unicode-data.h"
#include "unicode-regex.h"
#include "vomba-impl.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace {

// These are ORed into the flags table on top of the range data. The members above ASCII are
// unknown to the matcher's \s, so the split code folds them to 0x0B before matching.
const std::unordered_set<uint32_t> vomba_unicode_set_whitespace = {
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003,
    0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
};

// One past the last code point and also the size of the flags table, so an index must be tested
// against it first.
constexpr uint32_t k_max_cpt = 0x110000;

// One flags entry per code point, so a lookup is a plain index. The range rows assign whole
// entries and the later loops OR single bits in, so the ranges must come first or they would wipe
// those bits.
const std::vector<vomba_unicode_cpt_flags> & vomba_unicode_cpt_flags_array() {
    static const std::vector<vomba_unicode_cpt_flags> flags = [] {
        std::vector<vomba_unicode_cpt_flags> f(k_max_cpt, vomba_unicode_cpt_flags(vomba_unicode_cpt_flags::CPT_UNASSIGNED));
        // A row holds only its start and runs up to the start of the next row. The last row
        // therefore only closes the one before it, and its own flags are not applied.
        for (size_t i = 1; i < vomba_unicode_ranges_flags.size(); i++) {
            const range_flags & prev = vomba_unicode_ranges_flags[i - 1];
            for (uint32_t c = prev.start; c < vomba_unicode_ranges_flags[i].start; c++) f[c] = vomba_unicode_cpt_flags(prev.flags);
        }
        for (uint32_t c : vomba_unicode_set_whitespace) f[c].bits |= vomba_unicode_cpt_flags::CPT_WHITESPACE;
        // The bit goes to the target of the mapping, not its source: the pair 'A' to 'a' marks 'a'
        // as lower case. The upper-case loop works the same way.
        for (const auto & p : vomba_unicode_map_lowercase) f[p.second].bits |= vomba_unicode_cpt_flags::CPT_LOWER;
        for (const auto & p : vomba_unicode_map_uppercase) f[p.second].bits |= vomba_unicode_cpt_flags::CPT_UPPER;
        for (const auto & r : vomba_unicode_ranges_nfd) f[r.nfd].bits |= vomba_unicode_cpt_flags::CPT_DECOMPOSITION_BASE;
        for (const auto & r : vomba_unicode_ranges_nonspacing_mark) {
            for (uint32_t c = r.first; c <= r.second; c++) f[c].bits |= vomba_unicode_cpt_flags::CPT_NONSPACING_MARK;
        }
        return f;
    }();
    return flags;
}

// Two inverse tables: each byte has one printable character as its image, and no two bytes share
// one.
struct byte_maps {
    std::unordered_map<uint8_t, std::string> to_utf8;
    std::unordered_map<std::string, uint8_t> to_byte;
};

// Printable bytes keep their own value as a code point; the other 68 take U+0100 to U+0143 in byte
// order. The space 0x20 has 32 such bytes before it and becomes U+0120. As nothing reaches U+0800,
// an image is one or two UTF-8 bytes long.
const byte_maps & vomba_unicode_byte_maps() {
    static const byte_maps maps = [] {
        byte_maps m;
        uint32_t  next = 0x100;
        for (int b = 0; b < 256; b++) {
            const bool printable = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
            // The counter moves only when the byte is not printable, since the conditional
            // evaluates just one branch. Changing the ranges above would shift every later image.
            const std::string u = vomba_unicode_cpt_to_utf8(printable ? (uint32_t) b : next++);
            m.to_utf8[(uint8_t) b] = u;
            m.to_byte[u]           = (uint8_t) b;
        }
        return m;
    }();
    return maps;
}

} // namespace

// Indexes by the high nibble of the lead byte: 0xE2 gives entry 14, length 3. Continuation bytes
// (nibbles 8 to B) count as 1, so a scan moves on from them. The bytes that follow are not looked
// at.
size_t vomba_unicode_len_utf8(char src) {
    static const size_t lookup[] = { 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4 };
    return lookup[(uint8_t) src >> 4];
}

// Needs offset < utf8.size(). It moves the offset forward on failure too, so a loop over it ends.
// Surrogates and over-long forms decode successfully here; a caller that cares, such as the NFC
// routine, has to test for them.
bool vomba_unicode_decode_utf8(const std::string & utf8, size_t & offset, uint32_t & cpt) {
    const size_t  n  = utf8.size();
    const uint8_t b0 = (uint8_t) utf8[offset];
    auto cont = [&](size_t k) { return ((uint8_t) utf8[offset + k] & 0xC0) == 0x80; };
    uint32_t r   = 0;
    size_t   len = 0;
    // The tests peel the lead byte from the top bit down, so each branch knows the bits above are
    // set. E2 82 AC takes the three-byte branch: 2 << 12 | 2 << 6 | 0x2C = U+20AC.
    if (!(b0 & 0x80)) {
        r   = b0;
        len = 1;
    } else if (!(b0 & 0x40)) {
        len = 0; // a continuation byte starts nothing
    } else if (!(b0 & 0x20)) {
        if (offset + 1 < n && cont(1)) {
            r   = ((b0 & 0x1F) << 6) | ((uint8_t) utf8[offset + 1] & 0x3F);
            len = 2;
        }
    } else if (!(b0 & 0x10)) {
        if (offset + 2 < n && cont(1) && cont(2)) {
            r   = ((b0 & 0x0F) << 12) | (((uint8_t) utf8[offset + 1] & 0x3F) << 6) | ((uint8_t) utf8[offset + 2] & 0x3F);
            len = 3;
        }
    } else if (!(b0 & 0x08)) {
        if (offset + 3 < n && cont(1) && cont(2) && cont(3)) {
            r = ((b0 & 0x07) << 18) | (((uint8_t) utf8[offset + 1] & 0x3F) << 12) |
                (((uint8_t) utf8[offset + 2] & 0x3F) << 6) | ((uint8_t) utf8[offset + 3] & 0x3F);
            // no code point lies above U+10FFFF: such a sequence (F4 90.., F5..F7 leads) is as malformed as any
            len = r <= 0x10FFFF ? 4 : 0;
        }
    }
    // Truncated sequences, wrong continuation bytes, stray ones and leads from F8 up all end here.
    // Only one byte is skipped, so the next is tried as a lead: E2 41 gives U+FFFD and then 'A'.
    if (len == 0) {
        cpt = 0xFFFD;
        offset += 1;
        return false;
    }
    cpt = r;
    offset += len;
    return true;
}

// The strict form of the decoder. It works on a copy of the offset, so the caller's offset is
// unchanged when it throws.
uint32_t vomba_unicode_cpt_from_utf8(const std::string & utf8, size_t & offset) {
    size_t   end = offset;
    uint32_t cpt = 0;
    if (!vomba_unicode_decode_utf8(utf8, end, cpt)) {
        throw std::invalid_argument("invalid character");
    }
    offset = end;
    return cpt;
}

// Picks the shortest form by value, so U+00E9 becomes C3 A9. Surrogates are encoded as three bytes
// like their neighbours; only values above U+10FFFF throw.
std::string vomba_unicode_cpt_to_utf8(uint32_t cpt) {
    std::string r;
    if (cpt < 0x80) {
        r.push_back((char) cpt);
    } else if (cpt < 0x800) {
        r.push_back((char) (0xC0 | (cpt >> 6)));
        r.push_back((char) (0x80 | (cpt & 0x3F)));
    } else if (cpt < 0x10000) {
        r.push_back((char) (0xE0 | (cpt >> 12)));
        r.push_back((char) (0x80 | ((cpt >> 6) & 0x3F)));
        r.push_back((char) (0x80 | (cpt & 0x3F)));
    } else if (cpt <= 0x10FFFF) {
        r.push_back((char) (0xF0 | (cpt >> 18)));
        r.push_back((char) (0x80 | ((cpt >> 12) & 0x3F)));
        r.push_back((char) (0x80 | ((cpt >> 6) & 0x3F)));
        r.push_back((char) (0x80 | (cpt & 0x3F)));
    } else {
        throw std::invalid_argument("invalid codepoint");
    }
    return r;
}

// Does not fail on malformed input: each bad byte adds one U+FFFD. The output cannot have more
// entries than the input has bytes, so the reservation is enough.
std::vector<uint32_t> vomba_unicode_cpts_from_utf8(const std::string & utf8) {
    std::vector<uint32_t> out;
    out.reserve(utf8.size());
    size_t offset = 0;
    while (offset < utf8.size()) {
        uint32_t cpt;
        vomba_unicode_decode_utf8(utf8, offset, cpt);
        out.push_back(cpt);
    }
    return out;
}

// Replaces each code point by at most one other, so the result has the same length as the input
// and an index means the same place in both. The full canonical decomposition is
// vomba_unicode_cpts_decompose.
std::vector<uint32_t> vomba_unicode_cpts_normalize_nfd(const std::vector<uint32_t> & cpts) {
    std::vector<uint32_t> out(cpts.size());
    for (size_t i = 0; i < cpts.size(); i++) {
        const uint32_t c = cpts[i];
        // Finds the first row that starts after c; the row before it is the only one that can hold
        // c. The test against last leaves code points in the gaps between rows as they are.
        auto it = std::upper_bound(vomba_unicode_ranges_nfd.begin(), vomba_unicode_ranges_nfd.end(), c,
                                   [](uint32_t v, const range_nfd & r) { return v < r.first; });
        --it; // the first row starts at 0, so there is always one at or before c
        out[i] = (c <= it->last) ? it->nfd : c;
    }
    return out;
}

namespace {

// Hangul syllables are computed, not looked up: syllable = S + (l * 21 + v) * 28 + t. The T base
// lies one below the first trailing consonant, so t = 0 means there is none.
constexpr uint32_t k_hangul_s = 0xAC00, k_hangul_l = 0x1100, k_hangul_v = 0x1161, k_hangul_t = 0x11A7;
constexpr uint32_t k_hangul_v_count = 21, k_hangul_t_count = 28;
// 21 * 28 = 588 syllables per leading consonant, and 19 * 588 = 11172 in total.
constexpr uint32_t k_hangul_n_count = k_hangul_v_count * k_hangul_t_count, k_hangul_s_count = 19 * k_hangul_n_count;

// Returns 0 for starters and for code points in no row. The test against begin() is needed before
// stepping back, as the first row may start after c.
uint8_t canonical_class(uint32_t c) {
    if (c < 0x300) return 0; // nothing below U+0300 combines
    auto it = std::upper_bound(vomba_unicode_ranges_ccc.begin(), vomba_unicode_ranges_ccc.end(), c,
                               [](uint32_t v, const range_ccc & r) { return v < r.first; });
    if (it == vomba_unicode_ranges_ccc.begin()) return 0;
    --it;
    return c <= it->last ? it->ccc : 0;
}

// Appends the full decomposition of c, or c itself when it has none. For U+D55C, s = 10588: 10588
// / 588 = 18 gives U+1112, the remainder 4 / 28 = 0 gives U+1161, and 10588 % 28 = 4 gives U+11AB.
void decompose_into(uint32_t c, std::vector<uint32_t> & out) {
    if (c >= k_hangul_s && c < k_hangul_s + k_hangul_s_count) {
        const uint32_t s = c - k_hangul_s;
        out.push_back(k_hangul_l + s / k_hangul_n_count);
        out.push_back(k_hangul_v + (s % k_hangul_n_count) / k_hangul_t_count);
        if (s % k_hangul_t_count) out.push_back(k_hangul_t + s % k_hangul_t_count);
        return;
    }
    auto it = std::lower_bound(vomba_unicode_map_decomposition.begin(), vomba_unicode_map_decomposition.end(), c,
                               [](const cpt_decomposition & d, uint32_t v) { return d.cpt < v; });
    if (it == vomba_unicode_map_decomposition.end() || it->cpt != c) {
        out.push_back(c);
        return;
    }
    // mappings are at most four levels deep, so the recursion stays shallow
    decompose_into(it->first, out);
    // A zero second half marks a mapping to a single code point. The first half must be expanded
    // before it, to keep the marks in their order.
    if (it->second) decompose_into(it->second, out);
}

// Returns 0 when the pair has no composite, which the caller reads as false. Three Hangul letters
// join in two calls: U+1112 with U+1161 gives U+D558, and that with U+11AB gives U+D55C.
uint32_t compose_pair(uint32_t a, uint32_t b) {
    if (a >= k_hangul_l && a < k_hangul_l + 19 && b >= k_hangul_v && b < k_hangul_v + k_hangul_v_count) {
        return k_hangul_s + ((a - k_hangul_l) * k_hangul_v_count + (b - k_hangul_v)) * k_hangul_t_count;
    }
    // The remainder test accepts only a syllable without a trailing consonant, so a second one
    // cannot be added. b must lie above the T base, since offset 0 stands for no consonant.
    if (a >= k_hangul_s && a < k_hangul_s + k_hangul_s_count && (a - k_hangul_s) % k_hangul_t_count == 0 &&
        b > k_hangul_t && b < k_hangul_t + k_hangul_t_count) {
        return a + (b - k_hangul_t);
    }
    auto it = std::lower_bound(vomba_unicode_map_composition.begin(), vomba_unicode_map_composition.end(), std::make_pair(a, b),
                               [](const cpt_composition & c, const std::pair<uint32_t, uint32_t> & v) {
                                   return c.first < v.first || (c.first == v.first && c.second < v.second);
                               });
    return (it != vomba_unicode_map_composition.end() && it->first == a && it->second == b) ? it->composite : 0;
}

} // namespace

std::vector<uint32_t> vomba_unicode_cpts_decompose(const std::vector<uint32_t> & cpts) {
    std::vector<uint32_t> out;
    out.reserve(cpts.size());
    for (const uint32_t c : cpts) decompose_into(c, out);
    // canonical order: a stable sort of each run of combining marks by class
    for (size_t i = 0; i < out.size();) {
        // Starters are barriers: a mark is sorted only among the marks between two of them and
        // never moves to another base.
        if (canonical_class(out[i]) == 0) { i++; continue; }
        size_t j = i;
        while (j < out.size() && canonical_class(out[j]) != 0) j++;
        // The sort must be stable, since the order of marks with equal class carries meaning.
        // U+0301 (class 230) before U+0323 (class 220) is swapped; two marks of class 230 stay as
        // they are.
        std::stable_sort(out.begin() + (ptrdiff_t) i, out.begin() + (ptrdiff_t) j,
                         [](uint32_t a, uint32_t b) { return canonical_class(a) < canonical_class(b); });
        i = j;
    }
    return out;
}

// Decomposes and orders first, then joins in one pass. Starting from the full decomposition gives
// different spellings of the same text one result. Marks ahead of the first starter are copied
// unchanged.
std::vector<uint32_t> vomba_unicode_cpts_normalize_nfc(const std::vector<uint32_t> & cpts) {
    std::vector<uint32_t> d = vomba_unicode_cpts_decompose(cpts);
    if (d.empty()) return d;
    std::vector<uint32_t> out;
    out.reserve(d.size());
    size_t starter = SIZE_MAX;  // index in out of the last starter, while marks may still join it
    int    last_class = -1;     // class of the last code point kept after the starter; -1: none yet
    for (const uint32_t c : d) {
        const int cls = canonical_class(c);
        // With -1 nothing stands between the starter and c, so even another starter may join, as
        // Hangul letters do. After a kept mark, a starter has class 0 and fails the comparison,
        // and so does a mark of equal or lower class.
        if (starter != SIZE_MAX && (last_class < cls || last_class == -1)) {
            // a mark of a higher class than every mark kept since the starter is not blocked
            if (const uint32_t comp = compose_pair(out[starter], c)) {
                // The composite replaces the starter in place and last_class stays unchanged,
                // because the joined mark no longer stands between the starter and what follows.
                out[starter] = comp;
                continue;
            }
        }
        if (cls == 0) {
            starter = out.size();
            last_class = -1;
        } else {
            last_class = cls;
        }
        out.push_back(c);
    }
    return out;
}

namespace {

// A code point before which form C never changes what comes earlier: a starter that is never the second half
// of a composite (everything below U+0300, the unified ideographs). Text is normalised between such places.
bool is_nfc_boundary(uint32_t c) {
    // Leaving a code point out only makes the stretches longer. Adding one that can join to its
    // left would cut a composition in two and change the result.
    return c < 0x300 || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF);
}

// Gives the shortest encoding length. If the decoder consumed more bytes than this, the form was
// over-long.
size_t utf8_len_of(uint32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

} // namespace

// Copies unaffected bytes as they are and normalises only stretches that hold a code point that
// may change. In "xe" followed by CC 81, 'x' is copied, the stretch starts at 'e', and its three
// bytes become U+00E9.
std::string vomba_unicode_utf8_normalize_nfc(const std::string & utf8) {
    // nothing below U+0300 changes, and every code point from there on has a lead byte of 0xCC or more
    bool any = false;
    for (const char ch : utf8) {
        if ((unsigned char) ch >= 0xCC) { any = true; break; }
    }
    if (!any) return utf8;
    std::string out;
    out.reserve(utf8.size());
    size_t copied = 0;     // the bytes before this offset are in out
    size_t seg    = 0;     // where the stretch that may change as a whole begins
    bool   needs  = false; // the stretch holds a code point that may change
    std::vector<uint32_t> cpts;
    // Closes the stretch [seg, end): first the pending untouched bytes, then the normalised text.
    // It must run before seg moves. With needs unset it does nothing, and the bytes wait for a
    // later copy.
    auto finish = [&](size_t end) {
        if (!needs) return;
        needs = false;
        out.append(utf8, copied, seg - copied);
        cpts.clear();
        for (size_t p = seg; p < end;) {
            uint32_t c = 0;
            vomba_unicode_decode_utf8(utf8, p, c); // the stretch holds only well-formed code points
            cpts.push_back(c);
        }
        for (const uint32_t c : vomba_unicode_cpts_normalize_nfc(cpts)) out += vomba_unicode_cpt_to_utf8(c);
        copied = end;
    };
    for (size_t off = 0; off < utf8.size();) {
        const size_t at = off;
        // ASCII is a boundary as well; this branch just saves decoding it. The stretch starts at
        // the byte itself, not after it, since a following mark may join it.
        if ((unsigned char) utf8[at] < 0x80) {
            finish(at);
            seg = at;
            off++;
            continue;
        }
        uint32_t c = 0;
        if (!vomba_unicode_decode_utf8(utf8, off, c)) {
            c = UINT32_MAX; // a malformed byte: decoding moved one byte on
        }
        // surrogates, values past U+10FFFF and over-long forms are not characters: they stay byte for byte
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF) || utf8_len_of(c) != off - at) {
            // Setting seg behind the bad bytes keeps them out of any stretch, so they are copied
            // verbatim and a mark after them cannot join what came before.
            finish(at);
            seg = off;
        } else if (is_nfc_boundary(c)) {
            finish(at);
            seg = at;
        } else {
            needs = true;
        }
    }
    // The last stretch has no boundary after it, so it is closed here. The append then takes the
    // remaining bytes, which may be none.
    finish(utf8.size());
    out.append(utf8, copied, std::string::npos);
    return out;
}

// Accepts any value: those beyond the table count as unassigned.
vomba_unicode_cpt_flags vomba_unicode_cpt_flags_from_cpt(uint32_t cpt) {
    const auto & flags = vomba_unicode_cpt_flags_array();
    return cpt < k_max_cpt ? flags[cpt] : vomba_unicode_cpt_flags(vomba_unicode_cpt_flags::CPT_UNASSIGNED);
}

// Looks only at the first character. An empty string counts as unassigned, but a malformed first
// character throws from the strict decoder.
vomba_unicode_cpt_flags vomba_unicode_cpt_flags_from_utf8(const std::string & utf8) {
    if (utf8.empty()) return vomba_unicode_cpt_flags(vomba_unicode_cpt_flags::CPT_UNASSIGNED);
    size_t offset = 0;
    return vomba_unicode_cpt_flags_from_cpt(vomba_unicode_cpt_from_utf8(utf8, offset));
}

// A binary search that relies on the table being sorted by its first member. Code points without a
// row come back unchanged.
uint32_t vomba_unicode_tolower(uint32_t cpt) {
    auto it = std::lower_bound(vomba_unicode_map_lowercase.begin(), vomba_unicode_map_lowercase.end(), cpt,
                               [](const std::pair<uint32_t, uint32_t> & p, uint32_t v) { return p.first < v; });
    return (it != vomba_unicode_map_lowercase.end() && it->first == cpt) ? it->second : cpt;
}

// Tests fixed ranges without the flags table, so unassigned code points inside them count too.
bool vomba_unicode_cpt_is_han(uint32_t c) {
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
           (c >= 0x2A700 && c <= 0x2EBEF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

// All 256 bytes have an image, so the lookup cannot fail.
std::string vomba_unicode_byte_to_utf8(uint8_t byte) {
    return vomba_unicode_byte_maps().to_utf8.at(byte);
}

// Expects the complete image of one byte. Any other string, the empty one included, makes at()
// throw std::out_of_range.
uint8_t vomba_unicode_utf8_to_byte(const std::string & utf8) {
    return vomba_unicode_byte_maps().to_byte.at(utf8);
}

// ---------------------------------------------------------------------------------------------------------------
// Hand-written splitters for the common expressions: one pass over the code points with a flags lookup each.

namespace {

using offsets_t = std::vector<size_t>;

// Lies above every code point, so it compares unequal to any character a splitter tests for.
constexpr uint32_t k_out_of_range = 0xFFFFFFFF;

// The reading helpers and the cut operation shared by the splitters, for one chunk [ini, end).
struct chunk_reader {
    const std::vector<uint32_t> &        cpts;
    const std::vector<vomba_unicode_cpt_flags> & table;
    offsets_t &                          out;
    // All three are positions in the whole text, not in the chunk. last is where the previous cut
    // ended, and the code points from there on belong to no piece yet.
    size_t                               ini = 0, end = 0, last = 0;

    // Reads outside the chunk give a marker, even if the text goes on. This lets the splitters
    // look ahead freely without seeing the neighbouring chunk.
    uint32_t cpt(size_t p) const { return (p >= ini && p < end) ? cpts[p] : k_out_of_range; }
    // Outside the chunk the flags are default-constructed. The scanning loops without a bound
    // check of their own rely on this to stop at the end.
    vomba_unicode_cpt_flags flags(size_t p) const {
        if (p < ini || p >= end) return vomba_unicode_cpt_flags();
        const uint32_t c = cpts[p];
        return c < k_max_cpt ? table[c] : vomba_unicode_cpt_flags(vomba_unicode_cpt_flags::CPT_UNASSIGNED);
    }
    // Stores a length, not a position: with last = 5, cut(8) adds 3. A cut at last adds nothing,
    // so splitters may cut twice at one place without making an empty piece.
    void cut(size_t e) {
        if (e > last) out.push_back(e - last);
        last = e;
    }
};

bool is_crlf(uint32_t c) { return c == '\r' || c == '\n'; }

// Runs body once per chunk and gathers the pieces of all chunks in one list. The body must cut up
// to r.end; otherwise the lengths no longer add up and later pieces shift. A zero-length chunk
// yields no piece.
template <typename F>
offsets_t split_chunks(const std::vector<uint32_t> & cpts, const offsets_t & offsets, F && body) {
    const auto & tab = vomba_unicode_cpt_flags_array();
    offsets_t out;
    out.reserve(offsets.size());
    size_t start = 0;
    for (size_t len : offsets) {
        chunk_reader r{ cpts, tab, out, start, start + len, start };
        body(r);
        start += len;
    }
    return out;
}

// The apostrophe contraction at pos: the length consumed (2 or 3), or 0. lower: compare case-insensitively.
size_t contraction_len(const chunk_reader & r, size_t pos, bool lower) {
    // The apostrophe needs at least one code point after it inside the chunk. With lower set,
    // "'RE" gives 3 and "'S" gives 2; without it both give 0.
    if (r.cpt(pos) != '\'' || pos + 1 >= r.end) return 0;
    auto lc = [&](size_t p) { uint32_t c = r.cpt(p); return lower ? vomba_unicode_tolower(c) : c; };
    const uint32_t c1 = lc(pos + 1);
    if (c1 == 's' || c1 == 't' || c1 == 'm' || c1 == 'd') return 2;
    if (pos + 2 < r.end) {
        const uint32_t c2 = lc(pos + 2);
        if ((c1 == 'r' && c2 == 'e') || (c1 == 'v' && c2 == 'e') || (c1 == 'l' && c2 == 'l')) return 3;
    }
    return 0;
}

// Whitespace rule shared by the splitters; with_newlines: cut after the last CR/LF of the run.
void whitespace_rule(chunk_reader & r, size_t pos, bool with_newlines) {
    // Sees the whole run before it decides. For two spaces before a letter it cuts one, leaving
    // the other to lead the next word; a run that reaches the chunk's end is taken whole.
    size_t n = 0, after_nl = 0;
    while (r.flags(pos + n).is_whitespace()) {
        if (is_crlf(r.cpt(pos + n))) after_nl = pos + n + 1;
        n++;
    }
    // Only the part up to the last line break is cut; spaces after it are handled in the next
    // round. For "\n\n  x" that is 2 code points, then one space, then " x".
    if (with_newlines && after_nl) { r.cut(after_nl); return; }
    if (n > 1 && pos + n < r.end) { r.cut(pos + n - 1); return; }
    if (n > 0) { r.cut(pos + n); return; }
    // Reached when there is no white space at pos. Cutting one code point makes sure the caller
    // moves on, since it continues from r.last.
    r.cut(pos + 1);
}

// Tries the branches in the order of the expression, and the first that fits wins. "hi  you"
// becomes "hi", " " and " you".
offsets_t split_gpt2(const std::vector<uint32_t> & cpts, const offsets_t & offsets) {
    return split_chunks(cpts, offsets, [](chunk_reader & r) {
        size_t pos = r.ini;
        while (pos < r.end) {
            if (size_t k = contraction_len(r, pos, false)) { pos += k; r.cut(pos); continue; }
            // A space is looked through to the code point after it, which decides the branch, and
            // joins that piece. If another space or the chunk's end follows, the white space rule
            // gets the space itself.
            const size_t sp = r.cpt(pos) == ' ' ? 1 : 0;
            const vomba_unicode_cpt_flags f2 = sp ? r.flags(pos + 1) : r.flags(pos);
            if (f2.is_letter()) {
                pos += sp;
                while (r.flags(pos).is_letter()) pos++;
                r.cut(pos);
            } else if (f2.is_number()) {
                pos += sp;
                while (r.flags(pos).is_number()) pos++;
                r.cut(pos);
            } else if (!f2.empty() && !(f2.is_whitespace() || f2.is_letter() || f2.is_number())) {
                pos += sp;
                for (;;) {
                    vomba_unicode_cpt_flags f = r.flags(pos);
                    if (f.empty() || f.is_whitespace() || f.is_letter() || f.is_number()) break;
                    pos++;
                }
                r.cut(pos);
            } else {
                whitespace_rule(r, pos, false);
                pos = r.last;
            }
        }
    });
}

// Selects two things: vomba3 groups digits by up to three while the others cut each alone, and
// only letter_marks lets combining marks be part of a word.
enum class family { vomba3, single_digits, letter_marks };

// One scanner for three expressions that differ only in digits and marks. Contractions are tried
// first and ignore case, so "'sam" gives "'s" and "am" and the apostrophe is not taken as a prefix
// of the word.
offsets_t split_vomba3_family(const std::vector<uint32_t> & cpts, const offsets_t & offsets, family fam) {
    const bool marks = fam == family::letter_marks;
    return split_chunks(cpts, offsets, [&](chunk_reader & r) {
        auto wordish = [&](vomba_unicode_cpt_flags f) { return f.is_letter() || (marks && f.is_mark()); };
        auto punct   = [&](vomba_unicode_cpt_flags f) {
            return !(f.is_whitespace() || f.is_letter() || f.is_number() || (marks && f.is_mark()));
        };
        size_t pos = r.ini;
        while (pos < r.end) {
            if (size_t k = contraction_len(r, pos, true)) { pos += k; r.cut(pos); continue; }
            const vomba_unicode_cpt_flags f = r.flags(pos);
            // The first code point is taken whatever it is: either it starts the word or it is the
            // one allowed prefix, so "(foo" stays in one piece. Line breaks and digits cannot be
            // that prefix.
            if (!is_crlf(r.cpt(pos)) && !f.is_number() && (wordish(f) || wordish(r.flags(pos + 1)))) {
                pos++;
                while (wordish(r.flags(pos))) pos++;
                r.cut(pos);
                continue;
            }
            if (f.is_number()) {
                if (fam == family::vomba3) {
                    size_t s = pos;
                    // Cuts after every third digit: "12345" gives "123" and "45". The cut behind
                    // the loop does nothing when the count is a multiple of three.
                    while (r.flags(pos).is_number()) {
                        pos++;
                        if (pos - s >= 3) { r.cut(pos); s = pos; }
                    }
                    r.cut(pos);
                } else {
                    pos++;
                    r.cut(pos);
                }
                continue;
            }
            const vomba_unicode_cpt_flags f2 = r.cpt(pos) == ' ' ? r.flags(pos + 1) : f;
            if (punct(f2) && !f.empty()) {
                // Line breaks directly behind the punctuation belong to its piece, so " !!\n\nx"
                // gives " !!\n\n" and "x".
                if (r.cpt(pos) == ' ') pos++;
                while (!r.flags(pos).empty() && punct(r.flags(pos))) pos++;
                while (is_crlf(r.cpt(pos))) pos++;
                r.cut(pos);
                continue;
            }
            whitespace_rule(r, pos, true);
            pos = r.last;
        }
    });
}

// Differs from the vomba3 scanner in two ways: Han runs form pieces of their own, and a
// contraction stays with the word before it, so "don't" is one piece.
offsets_t split_kimi_k2(const std::vector<uint32_t> & cpts, const offsets_t & offsets) {
    return split_chunks(cpts, offsets, [](chunk_reader & r) {
        size_t pos = r.ini;
        while (pos < r.end) {
            const uint32_t          c = r.cpt(pos);
            const vomba_unicode_cpt_flags f = r.flags(pos);
            // Comes before the letter test, and the letter branch below excludes Han explicitly.
            // U+4E2D U+6587 followed by "abc" is therefore cut after two code points.
            if (vomba_unicode_cpt_is_han(c)) {
                while (pos < r.end && vomba_unicode_cpt_is_han(r.cpt(pos))) pos++;
                r.cut(pos);
                continue;
            }
            // One code point may lead a word, but only if a letter outside the Han ranges follows.
            // Before Han it is left to the later branches.
            const bool lead = !is_crlf(c) && !f.is_letter() && !f.is_number() && r.flags(pos + 1).is_letter() &&
                              !vomba_unicode_cpt_is_han(r.cpt(pos + 1));
            if (f.is_letter() || lead) {
                if (lead) pos++;
                while (r.flags(pos).is_letter() && !vomba_unicode_cpt_is_han(r.cpt(pos))) pos++;
                // Adds 0 when no contraction follows. The cut comes after it, which is what keeps
                // both parts together.
                pos += contraction_len(r, pos, true);
                r.cut(pos);
                continue;
            }
            if (f.is_number()) {
                size_t s = pos;
                while (r.flags(pos).is_number()) {
                    pos++;
                    if (pos - s >= 3) { r.cut(pos); s = pos; }
                }
                r.cut(pos);
                continue;
            }
            const vomba_unicode_cpt_flags f2 = c == ' ' ? r.flags(pos + 1) : f;
            if (!f2.empty() && !(f2.is_whitespace() || f2.is_letter() || f2.is_number())) {
                if (c == ' ') pos++;
                for (;;) {
                    vomba_unicode_cpt_flags g = r.flags(pos);
                    if (g.empty() || g.is_whitespace() || g.is_letter() || g.is_number()) break;
                    pos++;
                }
                while (is_crlf(r.cpt(pos))) pos++;
                r.cut(pos);
                continue;
            }
            whitespace_rule(r, pos, true);
            pos = r.last;
        }
    });
}

offsets_t split_afmoe(const std::vector<uint32_t> & cpts, const offsets_t & offsets) {
    return split_chunks(cpts, offsets, [](chunk_reader & r) {
        size_t pos = r.ini;
        while (pos < r.end) {
            if (r.flags(pos).is_number()) {
                size_t n = 0;
                while (r.flags(pos + n).is_number()) n++;
                const size_t run_end = pos + n;
                // The odd digits go first, so what remains is a multiple of three and the loop
                // below ends exactly at run_end. A chunk "1234567" is cut into "1", "234" and
                // "567".
                if (n % 3) { pos += n % 3; r.cut(pos); }
                while (pos < run_end) { pos += 3; r.cut(pos); }
            } else {
                pos++;
            }
        }
        // Takes the text behind the last digit run, so that the lengths cover the whole chunk. It
        // adds nothing if the chunk ends in digits.
        r.cut(r.end);
    });
}

offsets_t split_newlines(const std::vector<uint32_t> & cpts, const offsets_t & offsets) {
    return split_chunks(cpts, offsets, [](chunk_reader & r) {
        size_t pos = r.ini;
        while (pos < r.end) {
            // The first code point fixes the kind of run, so the inner loop moves at least one
            // step. "a\n\nb" gives the lengths 1, 2 and 1.
            const bool nl = r.cpt(pos) == '\n';
            while (pos < r.end && (r.cpt(pos) == '\n') == nl) pos++;
            r.cut(pos);
        }
    });
}

// An empty result tells the caller that no splitter took the expression. Empty text gives the same
// result, and the matcher then handles it.
offsets_t vomba_unicode_regex_split_custom(const std::vector<uint32_t> & cpts, const std::string & expr, const offsets_t & offsets) {
    static const std::string k_gpt2 =
        "'s|'t|'re|'ve|'m|'ll|'d| ?\\p{L}+| ?\\p{N}+| ?[^\\s\\p{L}\\p{N}]+|\\s+(?!\\S)";
    static const std::string k_vomba3_i =
        "(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}{1,3}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";
    static const std::string k_vomba3 =
        "(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}{1,3}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";
    static const std::string k_single_digits =
        "(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";
    static const std::string k_letter_marks =
        "(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\\r\\n\\p{L}\\p{N}]?[\\p{L}\\p{M}]+|\\p{N}| ?[^\\s\\p{L}\\p{M}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";

    // Expressions are compared character by character. One that means the same but is written
    // differently goes to the general matcher.
    if (expr == k_gpt2) return split_gpt2(cpts, offsets);
    if (expr == k_vomba3_i || expr == k_vomba3) return split_vomba3_family(cpts, offsets, family::vomba3);
    if (expr == k_single_digits) return split_vomba3_family(cpts, offsets, family::single_digits);
    if (expr == k_letter_marks) return split_vomba3_family(cpts, offsets, family::letter_marks);
    // Han has no row in k_category_patterns, so within this code it is this comparison that gives
    // the name its meaning.
    if (expr == "\\p{Han}+") return split_kimi_k2(cpts, offsets);
    if (expr == "\\p{AFMoE_digits}") return split_afmoe(cpts, offsets);
    if (expr == "[^\\n]+|[\\n]+") return split_newlines(cpts, offsets);
    if (expr == "\\d{1,3}(?=(?:\\d{3})*\\b)") return split_afmoe(cpts, offsets);
    return {};
}

// ---------------------------------------------------------------------------------------------------------------
// Expressions without a hand-written splitter.

struct category_class {
    const char * text;
    uint16_t     bit;
};

// The letter subcategories share the letter bit, so \p{Lu} matches the same set as \p{L}.
const category_class k_category_patterns[] = {
    { "\\p{N}", vomba_unicode_cpt_flags::CPT_NUMBER },      { "\\p{L}", vomba_unicode_cpt_flags::CPT_LETTER },
    { "\\p{P}", vomba_unicode_cpt_flags::CPT_PUNCTUATION }, { "\\p{M}", vomba_unicode_cpt_flags::CPT_MARK },
    { "\\p{S}", vomba_unicode_cpt_flags::CPT_SYMBOL },      { "\\p{Lu}", vomba_unicode_cpt_flags::CPT_LETTER },
    { "\\p{Ll}", vomba_unicode_cpt_flags::CPT_LETTER },     { "\\p{Lt}", vomba_unicode_cpt_flags::CPT_LETTER },
    { "\\p{Lm}", vomba_unicode_cpt_flags::CPT_LETTER },     { "\\p{Lo}", vomba_unicode_cpt_flags::CPT_LETTER },
};

// The single unit that replaces every non-ASCII code point of a category. The subject and the
// rewritten expression both get it from here and must agree. 0xD0 marks code points of no listed
// category, so only negated classes and '.' can match it.
uint8_t category_byte(uint16_t bit) {
    switch (bit) {
        case vomba_unicode_cpt_flags::CPT_NUMBER:      return 0xD1;
        case vomba_unicode_cpt_flags::CPT_LETTER:      return 0xD2;
        case vomba_unicode_cpt_flags::CPT_PUNCTUATION: return 0xD3;
        case vomba_unicode_cpt_flags::CPT_MARK:        return 0xD4;
        case vomba_unicode_cpt_flags::CPT_SYMBOL:      return 0xD5;
        default:                                 return 0xD0;
    }
}

// ASCII is not collapsed, so each category must also list its ASCII members. The text goes inside
// brackets, hence the escapes and ranges: "<->" covers '<', '=' and '>'.
const char * category_ascii(uint16_t bit) {
    switch (bit) {
        case vomba_unicode_cpt_flags::CPT_NUMBER:      return "0-9";
        case vomba_unicode_cpt_flags::CPT_LETTER:      return "A-Za-z";
        case vomba_unicode_cpt_flags::CPT_PUNCTUATION: return "!-#%-*,-/:-;?-@\\[-\\]_\\{\\}";
        case vomba_unicode_cpt_flags::CPT_MARK:        return "";
        case vomba_unicode_cpt_flags::CPT_SYMBOL:      return "\\$\\+<->^`\\|";
        default:                                 return "";
    }
}

// The answer decides both whether the collapsed text is built and which subject an expression runs
// on, so both places must use this test.
bool uses_categories(const std::string & expr) {
    for (const auto & c : k_category_patterns) {
        if (expr.find(c.text) != std::string::npos) return true;
    }
    return false;
}

// Rewrites the category classes into bracket expressions over the collapsed text.
std::string collapse_expression(const std::string & expr) {
    // \p{N} becomes a bracket with byte 0xD1 and "0-9"; in [^\s\p{L}] only the name is replaced,
    // by 0xD2 and "A-Za-z". The result holds raw bytes and is not valid UTF-8, so it must not be
    // decoded as text.
    std::string out;
    bool inside = false;
    for (size_t i = 0; i < expr.size(); i++) {
        const char c = expr[i];
        if (c == '[' && (i == 0 || expr[i - 1] != '\\')) {
            out += '[';
            inside = true;
            continue;
        }
        if (inside && c == ']' && expr[i - 1] != '\\') {
            out += ']';
            inside = false;
            continue;
        }
        if (c == '\\' && i + 3 < expr.size() && expr[i + 1] == 'p' && expr[i + 2] == '{') {
            const size_t close = expr.find('}', i + 3);
            if (close != std::string::npos && close - i <= 10) {
                const std::string pat = expr.substr(i, close - i + 1);
                const category_class * hit = nullptr;
                for (const auto & cc : k_category_patterns) {
                    if (pat == cc.text) { hit = &cc; break; }
                }
                if (hit) {
                    // Inside a bracket expression the members join the open class; another '['
                    // there would change its meaning.
                    if (!inside) out += '[';
                    out += (char) category_byte(hit->bit);
                    out += category_ascii(hit->bit);
                    if (!inside) out += ']';
                    // Moves to the closing brace, and the loop's own step goes past it. Names
                    // without a row fall through and are copied for the matcher to judge.
                    i = close;
                    continue;
                }
            }
        }
        out += c;
    }
    return out;
}

// Matches and gaps tile every chunk, in order.
offsets_t match_chunks(const vomba_unicode_regex & re, const std::vector<uint32_t> & subject, const offsets_t & offsets) {
    // find_all reports positions in the whole subject, hence the subtraction. In a chunk of 10, a
    // match of length 4 at 3 gives the lengths 3, 4 and 3. An empty match adds a zero length,
    // which leaves the sum intact.
    offsets_t out;
    out.reserve(offsets.size());
    size_t start = 0;
    for (size_t len : offsets) {
        size_t last = 0;
        for (const auto & m : re.find_all(subject.data(), start, start + len)) {
            const size_t p = m.first - start;
            if (p > last) out.push_back(p - last);
            out.push_back(m.second);
            last = p + m.second;
        }
        if (last < len) out.push_back(len - last);
        start += len;
    }
    return out;
}

std::vector<std::string> regex_split_impl(const std::string & text, const std::vector<std::string> & exprs,
                                          bool byte_encode, bool custom) {
    // The collapsed text is built at most once and serves every expression that names a category.
    // It keeps one unit per code point, so the same offsets fit it and cpts.
    bool need_collapse = false;
    for (const auto & e : exprs) need_collapse = need_collapse || uses_categories(e);

    const auto cpts = vomba_unicode_cpts_from_utf8(text);
    const auto & tab = vomba_unicode_cpt_flags_array();

    std::vector<uint32_t> collapsed;
    if (need_collapse) {
        collapsed.resize(cpts.size());
        for (size_t i = 0; i < cpts.size(); i++) {
            const uint32_t c = cpts[i];
            if (c < 0x80) { collapsed[i] = c; continue; }
            const vomba_unicode_cpt_flags f = c < k_max_cpt ? tab[c] : vomba_unicode_cpt_flags(vomba_unicode_cpt_flags::CPT_UNASSIGNED);
            // White space is tested before the category, so that all of it lands on the one unit
            // the matcher's \s knows.
            collapsed[i] = f.is_whitespace() ? 0x0B : category_byte(f.category());
        }
    }

    // Starts with the whole text as a single piece, which is also the result when there are no
    // expressions.
    offsets_t offsets = { cpts.size() };
    for (const auto & expr : exprs) {
        if (custom) {
            offsets_t r = vomba_unicode_regex_split_custom(cpts, expr, offsets);
            if (!r.empty()) { offsets = std::move(r); continue; }
        }
        try {
            if (uses_categories(expr)) {
                // Non-ASCII text is reduced to category units here, so a non-ASCII literal could
                // not match. This exception is not a vomba_unicode_regex_error, so it passes the
                // handler below with its own message.
                for (uint32_t c : vomba_unicode_cpts_from_utf8(expr)) {
                    if (c >= 0x80) {
                        throw std::runtime_error("Regex includes both unicode categories and non-ASCII characters - not supported");
                    }
                }
                const std::string ce = collapse_expression(expr);
                std::vector<uint32_t> pattern(ce.size());
                // Widens byte by byte, so that a category byte stays one unit. Without the cast, a
                // signed char would turn 0xD1 into 0xFFFFFFD1.
                for (size_t i = 0; i < ce.size(); i++) pattern[i] = (uint8_t) ce[i];
                offsets = match_chunks(vomba_unicode_regex(pattern), collapsed, offsets);
            } else {
                // Without categories the real code points are kept, so non-ASCII literals can
                // match; only white space is folded.
                std::vector<uint32_t> wide = cpts;
                for (auto & c : wide) {
                    if (c > 0x7F && c < k_max_cpt && tab[c].is_whitespace()) c = 0x0B;
                }
                offsets = match_chunks(vomba_unicode_regex(vomba_unicode_cpts_from_utf8(expr)), wide, offsets);
            }
        } catch (const vomba_unicode_regex_error & e) {
            // The log gets the expression and the reason, while the exception carries only a
            // general message.
            VOMBA_LOG_ERROR("%s: failed to process regex '%s': %s\n", __func__, expr.c_str(), e.what());
            throw std::runtime_error("Failed to process regex");
        }
    }

    // the images of the 256 bytes (one or two bytes each), looked up by index in the loop below
    struct byte_image {
        // Two bytes are enough because the highest image is U+0143, below U+0800.
        char    b[2];
        uint8_t n;
    };
    static const std::array<byte_image, 256> byte_images = [] {
        std::array<byte_image, 256> a{};
        for (int b = 0; b < 256; b++) {
            const std::string u = vomba_unicode_byte_to_utf8((uint8_t) b);
            a[b].n = (uint8_t) u.size();
            for (size_t k = 0; k < u.size(); k++) a[b].b[k] = u[k];
        }
        return a;
    }();

    // each word is written once, in its final form (a word can be the whole text)
    std::vector<std::string> words;
    words.reserve(offsets.size());
    size_t start = 0;
    // Encodes into the caller's buffer without allocating. The code points come from the decoder
    // and do not exceed U+10FFFF, so four bytes suffice. A malformed input byte, decoded as
    // U+FFFD, comes out as EF BF BD.
    auto utf8_of = [](uint32_t c, unsigned char * u) -> size_t {
        if (c < 0x80) { u[0] = (unsigned char) c; return 1; }
        if (c < 0x800) { u[0] = (unsigned char) (0xC0 | (c >> 6)); u[1] = (unsigned char) (0x80 | (c & 0x3F)); return 2; }
        if (c < 0x10000) {
            u[0] = (unsigned char) (0xE0 | (c >> 12));
            u[1] = (unsigned char) (0x80 | ((c >> 6) & 0x3F));
            u[2] = (unsigned char) (0x80 | (c & 0x3F));
            return 3;
        }
        u[0] = (unsigned char) (0xF0 | (c >> 18));
        u[1] = (unsigned char) (0x80 | ((c >> 12) & 0x3F));
        u[2] = (unsigned char) (0x80 | ((c >> 6) & 0x3F));
        u[3] = (unsigned char) (0x80 | (c & 0x3F));
        return 4;
    };
    for (size_t len : offsets) {
        // the exact size first, then one pass that writes the bytes in place
        size_t size = 0;
        // Both passes must follow the same rules, or the writes would miss the size. With
        // byte_encode, U+00E9 is C3 A9, each byte has a two-byte image, and the count is 4.
        unsigned char u[4];
        for (size_t i = start; i < start + len; i++) {
            const size_t n = utf8_of(cpts[i], u);
            if (!byte_encode) size += n;
            else for (size_t k = 0; k < n; k++) size += byte_images[u[k]].n;
        }
        std::string w(size, '\0');
        char * out = w.data();
        for (size_t i = start; i < start + len; i++) {
            const size_t n = utf8_of(cpts[i], u);
            for (size_t k = 0; k < n; k++) {
                if (!byte_encode) {
                    *out++ = (char) u[k];
                    continue;
                }
                const byte_image & im = byte_images[u[k]];
                *out++ = im.b[0];
                if (im.n == 2) *out++ = im.b[1];
            }
        }
        words.push_back(std::move(w));
        start += len;
    }
    return words;
}

} // namespace

// Tries the hand-written splitters first; an expression they do not recognise goes to the matcher.
std::vector<std::string> vomba_unicode_regex_split(const std::string & text, const std::vector<std::string> & regex_exprs,
                                             bool byte_encode) {
    return regex_split_impl(text, regex_exprs, byte_encode, true);
}

// Skips the splitters, so every expression must be one the matcher understands; otherwise
// std::runtime_error is thrown.
std::vector<std::string> vomba_unicode_regex_split_matcher_only(const std::string & text,
                                                          const std::vector<std::string> & regex_exprs,
                                                          bool byte_encode) {
    return regex_split_impl(text, regex_exprs, byte_encode, false);
}
