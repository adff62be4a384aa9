// Turns text into token ids for two vocabulary kinds: unigram, which searches for the best-scoring
// split, and RWKV, which takes the longest match at each position. For unigram, the constructor
// checks the character map and fills the tries once; a session then normalizes text piece by piece
// and hands the result to a best-path search over characters. Two flags, in_word and
// space_prepended, carry the spacing state from one piece to the next, so the pieces of one text
// must go through the same session in order. For RWKV, token texts are unescaped into raw bytes
// and put in a trie that the session walks greedily.
#define ZARN_FILE "src/vomba-vocab"
#include "vomba-vocab-tokenizers.h"

#include "unicode.h"
#include "vomba-impl.h"
#include "zarn.h"

#include <algorithm>
#include <cfloat>
#include <cstring>
#include <stdexcept>

// ---------------------------------------------------------------------------------------------------------------
// unigram

namespace {

// One unit of the character map's double array.
uint32_t xcda_base(uint32_t unit) { return (unit >> 10) << ((unit & (1u << 9)) >> 6); }
// Bit 31 is kept along with the low byte, so a unit with that bit set can never equal a plain
// byte: 0x80000041 does not match 0x41. Such units are not taken for transitions.
uint32_t xcda_label(uint32_t unit) { return unit & ((1u << 31) | 0xFF); }
// Bit 8 tells that a replacement ends at this state, whose value unit sits at the state's own
// index.
bool     xcda_leaf(uint32_t unit) { return (unit >> 8) & 1; }
// Drops bit 31 and leaves the offset of the replacement in the replacement area.
uint32_t xcda_value(uint32_t unit) { return unit & ((1u << 31) - 1); }

const char * const k_xcda_bounds    = "Index out of array bounds in XCDA array!";
const char * const k_charsmap_bounds = "Index out of array bounds in precompiled charsmap!";
const char * const k_unterminated   = "Unterminated string in precompiled charsmap!";

} // namespace

// Reads the i-th 32-bit unit in the machine's byte order. There is no range check here: callers
// must keep i below xcda_array_size.
uint32_t llm_tokenizer_ugm::xcda_unit(size_t i) const {
    uint32_t u;
    memcpy(&u, xcda_array + 4 * i, sizeof(u)); // the map's bytes carry no alignment promise
    return u;
}

llm_tokenizer_ugm::llm_tokenizer_ugm(const vomba_vocab & vocab, const std::vector<char> & charsmap) {
    // The two limits start crossed, so the first normal token sets both.
    min_score = FLT_MAX;
    max_score = -FLT_MAX;

    if (!charsmap.empty()) {
        // The first four bytes hold the size of the double array, so a shorter map cannot even be
        // measured.
        if (charsmap.size() < 4) throw std::runtime_error("precompiled_charsmap too small for xcda_blob_size header!");
        uint32_t xcda_blob_size;
        memcpy(&xcda_blob_size, charsmap.data(), sizeof(xcda_blob_size));
        // The sum is taken in 64 bits so that a size near 2^32 cannot wrap. Equality fails too,
        // since at least one byte of replacements must follow: a blob of 8 bytes needs a map of 13
        // or more.
        if ((uint64_t) xcda_blob_size + 4 >= (uint64_t) charsmap.size()) throw std::runtime_error(k_charsmap_bounds);
        // These pointers go into the caller's vector and nothing is copied, so that vector must
        // outlive this object and keep its storage.
        xcda_array               = charsmap.data() + 4;
        // Only whole units count, while the replacements start after the full blob: a blob of 10
        // bytes gives 2 units and replacements from byte 14.
        xcda_array_size          = xcda_blob_size / 4;
        prefix_replacements      = charsmap.data() + 4 + xcda_blob_size;
        prefix_replacements_size = charsmap.size() - xcda_blob_size - 4;
    }

    // Every state the trie can reach, with every byte a text can bring there, must stay inside the array, and
    // every replacement it names inside the replacement area: a broken map fails here, with the load, and never
    // later on some user's text.
    if (xcda_array_size > 0) {
        // A state already scanned is skipped, which also ends the walk when transitions form a
        // cycle.
        std::vector<char>     seen(xcda_array_size, 0);
        // The base is the unit shifted right by 10, and by another 8 to the left when bit 9 is
        // set. With 3 in the upper bits that gives 3, or 768 with bit 9.
        std::vector<uint32_t> todo = { xcda_base(xcda_unit(0)) };
        while (!todo.empty()) {
            const uint32_t state = todo.back();
            todo.pop_back();
            // XOR with a byte changes only the low eight bits, so state | 0xFF is the highest
            // index the inner loop can reach. State 0x1234 needs units up to 0x12FF; one check
            // here covers all 255 reads below.
            if ((uint64_t) (state | 0xFF) >= xcda_array_size) throw std::runtime_error(k_xcda_bounds);
            if (seen[state]) continue;
            seen[state] = 1;
            for (uint32_t c = 1; c < 256; c++) { // a NUL byte ends every walk
                const uint32_t node = state ^ c;
                const uint32_t unit = xcda_unit(node);
                // A label other than the byte means that the state has no transition for it.
                if (xcda_label(unit) != c) continue;
                // The same two steps as in normalize_prefix: XOR with the byte finds the unit, XOR
                // with its base gives the next state. Both walks must stay alike, or this check
                // would cover other states than those used.
                const uint32_t next = node ^ xcda_base(unit);
                if (xcda_leaf(unit)) {
                    // The value is read now, before the next state is popped and checked, so its
                    // index needs a check of its own.
                    if (next >= xcda_array_size) throw std::runtime_error(k_xcda_bounds);
                    const uint32_t off = xcda_value(xcda_unit(next));
                    if (off >= prefix_replacements_size) throw std::runtime_error(k_charsmap_bounds);
                    // normalize_prefix takes the replacement as a string ended by a zero byte, so
                    // a terminator must lie between the offset and the end of the area.
                    if (!memchr(prefix_replacements + off, 0, prefix_replacements_size - off)) {
                        throw std::runtime_error(k_unterminated);
                    }
                }
                // A state with a value may still go on to longer prefixes, so it is followed in
                // either case.
                todo.push_back(next);
            }
        }
    }

    const uint32_t n_tokens = vocab.n_tokens();
    for (uint32_t id = 0; id < n_tokens; id++) {
        const auto & t = vocab.get_token_data((vomba_token) id);
        if (vocab.is_normal((vomba_token) id)) {
            // Only normal tokens shape the score range; the scores of user-defined and unused ones
            // do not move the penalty for unknown characters.
            min_score = std::min(min_score, t.score);
            max_score = std::max(max_score, t.score);
        }
        // Tokens with none of these attributes stay out of the trie, so the search over text
        // cannot yield control or byte tokens.
        if (vocab.is_normal((vomba_token) id) || vocab.is_user_defined((vomba_token) id) ||
            vocab.is_unused((vomba_token) id)) {
            token_matcher.insert(t.text.data(), t.text.size(), (int32_t) id);
        }
        // The stored value 0 has no meaning: normalize_prefix looks only at whether a token ends
        // at the node.
        if (vocab.is_user_defined((vomba_token) id)) user_defined_token_matcher.insert(t.text.data(), t.text.size(), 0);
    }
    // Unknown characters are scored relative to the lowest normal score. best_tokens uses this for
    // a character that no single-character token covers.
    unknown_token_score = n_tokens > 0 ? min_score - unknown_token_score_penalty : FLT_MAX;
}

// Gives the normalized form of the text at input_offset and the number of input bytes it stands
// for. The tries are asked in order: user-defined tokens, then the character map, then one plain
// UTF-8 character. The returned pointer may go into the input, the replacement area or a literal,
// so it must be used before the input changes.
llm_tokenizer_ugm_session::normalization_result llm_tokenizer_ugm_session::normalize_prefix(const std::string & input,
                                                                                            size_t input_offset) {
    if (input_offset == input.size()) return { input.data() + input_offset, 0, 0 };

    // the longest user-defined token passes unchanged; bytes that only begin one (NBSP shares its first byte
    // with "£") are left to the character map
    {
        const vomba_naive_trie & trie = tokenizer.user_defined_token_matcher;
        int32_t node = vomba_naive_trie::root;
        size_t  k = 0;
        // The walk goes on past a finished token to look for a longer one, and k keeps the last
        // end seen. With tokens "ab" and "abcd", the text "abcx" gives k = 2.
        for (size_t p = input_offset; p < input.size(); p++) {
            node = trie.child(node, input[p]);
            if (node < 0) break;
            if (trie.nodes[(size_t) node].has_value) k = p + 1 - input_offset;
        }
        if (k > 0) return { input.data() + input_offset, k, k };
    }

    size_t   longest_prefix_length = 0;
    uint32_t longest_prefix_offset = 0;
    if (tokenizer.xcda_array_size > 0) {
        const size_t size = tokenizer.xcda_array_size;
        uint32_t node = xcda_base(tokenizer.xcda_unit(0));
        // A zero byte stops the walk, matching the load check, which tries only the bytes 1 to
        // 255.
        for (size_t p = input_offset; p < input.size() && input[p] != 0; ) {
            const uint32_t c = (unsigned char) input[p];
            node ^= c;
            if (node >= size) throw std::runtime_error(k_xcda_bounds);
            const uint32_t unit = tokenizer.xcda_unit(node);
            if (xcda_label(unit) != c) break;
            p++;
            node ^= xcda_base(unit);
            if (xcda_leaf(unit)) {
                if (node >= size) throw std::runtime_error(k_xcda_bounds);
                // Each later leaf overwrites the former, so the longest mapped prefix wins. The
                // length counts input bytes, not replacement bytes.
                longest_prefix_length = p - input_offset;
                longest_prefix_offset = xcda_value(tokenizer.xcda_unit(node));
            }
        }
    }
    if (longest_prefix_length > 0) {
        if (longest_prefix_offset >= tokenizer.prefix_replacements_size) throw std::runtime_error(k_charsmap_bounds);
        const char * s   = tokenizer.prefix_replacements + longest_prefix_offset;
        const size_t max = tokenizer.prefix_replacements_size - longest_prefix_offset;
        const size_t len = strnlen(s, max);
        // strnlen returns the limit when it meets no zero byte, which here means the string runs
        // off the area.
        if (len == max) throw std::runtime_error(k_unterminated);
        // The replacement may be empty while the consumed length is not; the mapped text then
        // disappears from the result.
        return { s, len, longest_prefix_length };
    }

    size_t   end = input_offset;
    uint32_t cpt = 0;
    if (vomba_unicode_decode_utf8(input, end, cpt)) {
        return { input.data() + input_offset, end - input_offset, end - input_offset };
    }
    return { "\xEF\xBF\xBD", 3, 1 }; // one malformed byte becomes U+FFFD
}

// normalize_piece and user_defined_piece both take the space from here, so that a space put before
// a piece looks the same as one inside the text.
std::string llm_tokenizer_ugm_session::space() const {
    return vocab.get_escape_whitespaces() ? tokenizer.escaped_space : " ";
}

// Starts a fresh text. normalize_piece alone leaves the flags as the previous piece set them.
void llm_tokenizer_ugm_session::normalize(const std::string & input, std::string * normalized) {
    in_word = space_prepended = false;
    normalize_piece(input, normalized);
}

// Copies the input in normalized form and decides where spaces go. With a space prefix and no
// merging, "a b" becomes space, a, space, b. With merging, spaces are dropped as they come and one
// is written before each word, so "a  b" gives the same result and trailing spaces vanish.
void llm_tokenizer_ugm_session::normalize_piece(const std::string & input, std::string * normalized) {
    normalized->clear();
    // An escaped space takes three bytes, so a text of spaces alone fits without regrowth.
    normalized->reserve(input.size() * 3);

    const std::string sp = space();
    const bool shall_prepend = vocab.get_add_space_prefix() && !vocab.get_treat_whitespace_as_suffix();
    const bool shall_append  = vocab.get_add_space_prefix() && vocab.get_treat_whitespace_as_suffix();
    const bool shall_merge   = vocab.get_remove_extra_whitespaces();

    for (size_t off = 0; off < input.size();) {
        const auto r = normalize_prefix(input, off);
        // The normalized bytes are examined, not the input, so a character that the map turns into
        // a space ends a word as well.
        for (size_t i = 0; i < r.normalized_len; i++) {
            const char c = r.normalized[i];
            if (c != ' ') {
                if (!in_word) {
                    in_word = true;
                    // Without merging, the prefix is written at most once until the flags are
                    // reset. With merging, every word start gets a space, including the first.
                    if ((shall_prepend && !space_prepended) || shall_merge) {
                        normalized->append(sp);
                        space_prepended = true;
                    }
                }
                normalized->push_back(c);
            } else {
                in_word = false;
                // When merging, the space is held back: the next word start writes it.
                if (!shall_merge) normalized->append(sp);
            }
        }
        off += r.consumed_input;
    }
    if (shall_append) normalized->append(sp);
}

// For a whole text on its own; text cut into fragments goes through tokenize_piece so that the
// flags survive between calls.
void llm_tokenizer_ugm_session::tokenize(const std::string & text, std::vector<vomba_token> & output) {
    in_word = space_prepended = false;
    tokenize_piece(text, output);
}

void llm_tokenizer_ugm_session::tokenize_piece(const std::string & text, std::vector<vomba_token> & output) {
    std::string normalized;
    normalize_piece(text, &normalized);
    best_tokens(normalized, output);
}

// Adds a user-defined token that was cut from the text beforehand. It follows the same spacing
// rules as normalize_piece, because the token's text never passes through there.
void llm_tokenizer_ugm_session::user_defined_piece(vomba_token id, std::vector<vomba_token> & output) {
    // the token's text is no space: it starts a word or goes on with one, as inside the text
    if (!in_word) {
        const bool shall_prepend = vocab.get_add_space_prefix() && !vocab.get_treat_whitespace_as_suffix();
        if ((shall_prepend && !space_prepended) || vocab.get_remove_extra_whitespaces()) {
            // The space is tokenized alone, since the id that follows is already fixed and cannot
            // join with it.
            best_tokens(space(), output);
            space_prepended = true;
        }
        in_word = true;
    }
    output.push_back(id);
}

// A control token splits the text: what follows starts anew and may get its own space prefix.
void llm_tokenizer_ugm_session::control_piece(vomba_token id, std::vector<vomba_token> & output) {
    output.push_back(id);
    in_word = space_prepended = false;
}

// Finds the split with the highest score sum by going forward over the characters and then back
// along the recorded starts. With a at -1, b at -2 and ab at -2.5, the text "ab" gives -3 for two
// tokens and -2.5 for one, so ab wins.
void llm_tokenizer_ugm_session::best_tokens(const std::string & normalized, std::vector<vomba_token> & output) {
    const size_t n = normalized.size();
    // The backward walk reads at least one entry, which for an empty text would add an unknown
    // token.
    if (n == 0) return;

    // the best tokenization ending at each character boundary, indexed by character: a token that ends inside
    // a character leads nowhere, since tokenizations only go on from character starts
    auto char_len = [&](size_t off) { return std::min(vomba_unicode_len_utf8(normalized[off]), n - off); };
    size_t n_chars = 0;
    for (size_t off = 0; off < n; off += char_len(off)) n_chars++;

    const vomba_token unk = vocab.token_unk();
    // Each entry holds the last token, the character index where it starts and the sum. The lowest
    // double lets the first candidate win.
    std::vector<best_tokenization> results(n_chars + 1, { unk, 0, -DBL_MAX });
    results[0] = { unk, 0, 0.0 };

    const vomba_naive_trie & trie = tokenizer.token_matcher;
    size_t ci = 0;
    // When index ci is reached, its entry is final, because each token that ends there starts at
    // an earlier character.
    for (size_t off = 0; off < n; ci++) {
        const size_t len  = char_len(off);
        const double best = results[ci].score_sum;
        bool single_char_token = false;

        size_t  char_end = off + len; // the end of the character the match has reached, and its index
        size_t  end_ci   = ci + 1;
        int32_t node     = vomba_naive_trie::root;
        for (size_t p = off; p < n;) {
            node = trie.child(node, normalized[p]);
            if (node < 0) break;
            p++;
            // The match has entered the next character, so the boundary and its index move on
            // together. Bytes inside a character leave both as they are.
            if (p > char_end) {
                char_end += char_len(char_end);
                end_ci++;
            }
            const auto & nd = trie.nodes[(size_t) node];
            if (!nd.has_value || p != char_end) continue;
            if (p == off + len) single_char_token = true;
            const vomba_token id = nd.value;
            // user-defined tokens add nothing, so they win over split pieces
            const double score = vocab.is_user_defined(id) ? 0.0 : (double) vocab.token_get_score(id);
            const double cand  = best + score;
            // Only a strictly better sum replaces an entry. On equal sums the candidate from the
            // earlier start, the longer token, stays.
            if (cand > results[end_ci].score_sum) results[end_ci] = { id, ci, cand };
        }
        // Without this step a character with no token of its own could leave its end unreached,
        // and the search would go on from the -DBL_MAX entry.
        if (!single_char_token) {
            const double cand = best + tokenizer.unknown_token_score;
            if (cand > results[ci + 1].score_sum) results[ci + 1] = { unk, ci, cand };
        }
        off += len;
    }

    std::vector<vomba_token> reversed;
    bool is_prev_unknown = false;
    // Follows each token's start back from the end of the text; the ids come out last first.
    for (const best_tokenization * t = &results[n_chars];; t = &results[t->input_offset]) {
        const bool is_unknown = t->token_id == unk;
        // Only a path that really uses the unknown token needs it to exist, so the check, which
        // throws, is made here and not before the search.
        if (is_unknown) vomba_vocab_checked_unk(vocab);
        // A run of unknown characters becomes a single unknown token.
        if (!(is_prev_unknown && is_unknown)) reversed.push_back(t->token_id);
        if (t->input_offset == 0) break;
        is_prev_unknown = is_unknown;
    }
    output.insert(output.end(), reversed.rbegin(), reversed.rend());
}

// ---------------------------------------------------------------------------------------------------------------
// RWKV

std::string vomba_unescape_rwkv_token(const std::string & escaped) {
    std::string out;
    out.reserve(escaped.size());
    bool    escaping      = false;
    // Counts the hex digits still expected after \x. The text \x41 sets it to 2, then 4 and 1
    // build 4 * 16 + 1 = 65, which is added as the byte A.
    int     hex_remaining = 0;
    uint8_t hex_acc       = 0;
    for (const char ch : escaped) {
        const uint8_t c = (uint8_t) ch;
        if (hex_remaining > 0) {
            // only 0-9 and a-f give their usual values
            const uint8_t digit = c < 0x61 ? (uint8_t) (c - 0x30) : (uint8_t) (c - 0x57);
            hex_acc = (uint8_t) (hex_acc * 16 + digit);
            if (--hex_remaining == 0) {
                out.push_back((char) hex_acc);
                hex_acc = 0;
            }
        } else if (escaping) {
            escaping = false;
            switch (c) {
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'x': hex_remaining = 2; break;
                // Any other escaped character stands for itself, which covers the backslash and
                // the quotes.
                default:  out.push_back(ch); break;
            }
        } else if (c == '\\') {
            // The backslash itself adds nothing; the next character decides. An escape still open
            // at the end of the text adds no byte.
            escaping = true;
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

// The trie holds the unescaped bytes, so it can be matched against raw text. If two token texts
// unescape to the same bytes, the later id replaces the earlier one.
llm_tokenizer_rwkv::llm_tokenizer_rwkv(const vomba_vocab & vocab) {
    for (uint32_t id = 0; id < vocab.n_tokens(); id++) {
        const std::string bytes = vomba_unescape_rwkv_token(vocab.get_token_data((vomba_token) id).text);
        token_matcher.insert(bytes.data(), bytes.size(), (int32_t) id);
    }
}

// Takes the longest token at each position and never goes back. With tokens a and ab, the text
// "abd" yields ab and then goes on at d.
void llm_tokenizer_rwkv_session::tokenize(const std::string & text, std::vector<vomba_token> & output) {
    const vomba_naive_trie & trie = tokenizer.token_matcher;
    const size_t n = text.size();
    output.reserve(output.size() + n); // at most one token per byte
    for (size_t pos = 0; pos < n;) {
        int32_t     node  = trie.child(vomba_naive_trie::root, text[pos]);
        vomba_token token = VOMBA_TOKEN_NULL;
        size_t      end   = pos;
        // On entry node stands for the bytes from pos up to p, so a token found there ends at p.
        // The value is tested before the end of the text is, or a token that closes the text would
        // be missed.
        for (size_t p = pos + 1; node >= 0; p++) {
            if (trie.nodes[(size_t) node].has_value) {
                token = trie.nodes[(size_t) node].value;
                end   = p;
            }
            if (p >= n) break;
            node = trie.child(node, text[p]);
        }
        if (token == VOMBA_TOKEN_NULL) {
            // Throws if the vocabulary has no unknown token. Otherwise one byte is skipped, so
            // each uncovered byte gives its own unknown token.
            output.push_back(vomba_vocab_checked_unk(vocab));
            pos++;
        } else {
            output.push_back(token);
            pos = end;
        }
    }
}
