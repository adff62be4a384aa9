// Loads a vocabulary from model metadata, turns text into token ids and turns ids back into text.
// All state lives in vomba_vocab::impl: load fills it in a fixed order, builds the tokenizer
// object for the vocabulary type and ends with load_final, which settles special tokens, the
// end-of-generation set and the caches. To tokenize, the text is first cut at special tokens into
// fragments, and a short-lived session for the type then handles the raw ones. Rendering reads
// cached pieces. The plain functions at the end wrap the class for outside callers and report
// failures as return values.
#define ZARN_FILE "src/vomba-vocab"
#include "vomba-vocab.h"
#include "vomba-vocab-tokenizers.h"

#include "unicode.h"
#include "vomba-impl.h"
#include "vomba-model-loader.h"
#include "vorf.h"
#include "zarn.h"

#include <algorithm>
#include <cassert>
#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <forward_list>
#include <map>
#include <mutex>
#include <queue>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

// ---------------------------------------------------------------------------------------------------------------
// helpers

namespace {

#define LOG_INFO(...)  VOMBA_LOG_INFO(__VA_ARGS__)
#define LOG_WARN(...)  VOMBA_LOG_WARN(__VA_ARGS__)
#define LOG_ERROR(...) VOMBA_LOG_ERROR(__VA_ARGS__)
#define LOG_DEBUG(...) VOMBA_LOG_DEBUG(__VA_ARGS__)

// Three bytes long; the SPM code steps back by exactly three bytes to see whether another escaped
// space stands before a position.
const std::string k_escaped_space = "\xE2\x96\x81"; // U+2581

// The two functions mirror each other, but a U+2581 that was in the text from the start also comes
// back as a space.
void vomba_escape_whitespace(std::string & text) { vomba_replace_all(text, " ", k_escaped_space); }
void vomba_unescape_whitespace(std::string & word) { vomba_replace_all(word, k_escaped_space, " "); }

// Undoes the byte-level alphabet, in which each code point of a token's text stands for one raw
// byte. The result may be a part of a UTF-8 character, completed by the next token.
std::string vomba_decode_text(const std::string & text) {
    std::string decoded;
    for (uint32_t cpt : vomba_unicode_cpts_from_utf8(text)) {
        const std::string utf8 = vomba_unicode_cpt_to_utf8(cpt);
        try {
            decoded += vomba_unicode_utf8_to_byte(utf8);
        } catch (const std::out_of_range &) {
            // A code point outside the alphabet does not fail the rendering: it leaves a visible
            // mark with its UTF-8 bytes in hex and the whole token text.
            decoded += "[UNK_BYTE_0x";
            for (unsigned char c : utf8) decoded += vomba_format("%02x", c);
            decoded += text + "]";
        }
    }
    return decoded;
}

const char * vorf_type_label(enum vorf_type t) { return vorf_type_name(t); }

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// metadata reads

namespace {

// Returns -1 for an absent key, so that callers can keep their default, but throws when the key
// exists with another type. The type must match exactly; no number is converted.
int64_t find_typed(const vorf_context * ctx, const std::string & key, enum vorf_type want) {
    const int64_t id = vorf_find_key(ctx, key.c_str());
    if (id < 0) return -1;
    const enum vorf_type t = vorf_get_kv_type(ctx, id);
    if (t != want) {
        throw std::runtime_error(vomba_format("key '%s' has type %s, expected %s", key.c_str(), vorf_type_label(t),
                                        vorf_type_label(want)));
    }
    return id;
}

// An array key with its element type checked, so that no value is read with the wrong size; -1 when absent.
int64_t find_array(const vorf_context * ctx, const std::string & key, std::initializer_list<enum vorf_type> want) {
    const int64_t id = vorf_find_key(ctx, key.c_str());
    if (id < 0) return -1;
    if (vorf_get_kv_type(ctx, id) != VORF_TYPE_ARRAY) {
        throw std::runtime_error(vomba_format("key '%s' has type %s, expected an array", key.c_str(),
                                        vorf_type_label(vorf_get_kv_type(ctx, id))));
    }
    const enum vorf_type t = vorf_get_arr_type(ctx, id);
    for (enum vorf_type w : want) {
        if (t == w) return id;
    }
    // The message names only the first accepted type, even where the list allows several.
    throw std::runtime_error(vomba_format("array '%s' holds %s elements, expected %s", key.c_str(), vorf_type_label(t),
                                    vorf_type_label(*want.begin())));
}

} // namespace

// The output is left alone when the key is absent. The loading code relies on this: it sets a
// default first and then reads over it.
bool vomba_vocab_kv_source::get_str(const std::string & key, std::string & out) const {
    const int64_t id = find_typed(ctx, key, VORF_TYPE_STRING);
    if (id < 0) return false;
    out = vorf_get_val_str(ctx, id);
    return true;
}

// Accepts only an unsigned 32-bit value; the same number stored with another width is an error.
bool vomba_vocab_kv_source::get_u32(const std::string & key, uint32_t & out) const {
    const int64_t id = find_typed(ctx, key, VORF_TYPE_UINT32);
    if (id < 0) return false;
    out = vorf_get_val_u32(ctx, id);
    return true;
}

bool vomba_vocab_kv_source::get_bool(const std::string & key, bool & out) const {
    const int64_t id = find_typed(ctx, key, VORF_TYPE_BOOL);
    if (id < 0) return false;
    out = vorf_get_val_bool(ctx, id);
    return true;
}

// ---------------------------------------------------------------------------------------------------------------
// tokenizer objects and their working records

struct llm_symbol {
    using index = int;
    // An index into the session's symbol vector, -1 at the head. Indexes are used so that the
    // links do not depend on where the vector's storage lies.
    index        prev;
    // Is -1 at the end of the list.
    index        next;
    // Points into the text being tokenized, which must stay alive while the symbols are in use.
    const char * text;
    // Length in bytes. A merge adds the right symbol's length to the left one and sets the right
    // one to 0, which marks it as gone.
    size_t       n;
};

// The pairs of neighbouring characters that some vocabulary text holds (a token, or a merge result). No merge
// can ever join two neighbours outside this set, so a long text is merged piece by piece between them with the
// same result and small working arrays. Built on the first long text.
class llm_joinable_pairs {
  public:
    // each_text(add) calls add(text) for every text of the vocabulary
    template <typename F> const llm_joinable_pairs & built(F && each_text) const {
        // The set is filled inside a const object that several sessions may share. call_once lets
        // one thread build it while the others wait, and skips the work ever after.
        std::call_once(once, [&] {
            each_text([this](std::string_view text) {
                std::string_view prev;
                for (size_t off = 0; off < text.size();) {
                    // A character cut short at the end of the text counts with the bytes that are
                    // there.
                    const size_t           len = std::min(text.size() - off, vomba_unicode_len_utf8(text[off]));
                    const std::string_view cur = text.substr(off, len);
                    // Every two neighbours inside a text are recorded, not just the place where
                    // two merge parts meet. A pair that is absent therefore lies inside no
                    // vocabulary text at all.
                    if (!prev.empty()) pairs.insert(key(prev, cur));
                    prev = cur;
                    off += len;
                }
            });
        });
        // Returned so that the caller can go straight on to cut.
        return *this;
    }

    // Calls piece(text, single) for each piece of the text in order; single: the piece is one character.
    template <typename F> void cut(std::string_view text, F && piece) const {
        // Start of the piece being collected; prev is the character before the current one.
        size_t           start = 0;
        std::string_view prev;
        uint64_t         last_key  = 0; // runs repeat the same few pairs
        bool             last_join = true;
        bool             have_last = false;
        for (size_t off = 0; off < text.size();) {
            const size_t           len = std::min(text.size() - off, vomba_unicode_len_utf8(text[off]));
            const std::string_view cur = text.substr(off, len);
            bool join = true;
            if (!prev.empty()) {
                const uint64_t k = key(prev, cur);
                // For a run of one repeated character, the set is searched once and the answer
                // reused.
                if (!have_last || k != last_key) {
                    last_key  = k;
                    last_join = pairs.count(k) != 0;
                    have_last = true;
                }
                join = last_join;
            }
            // No text holds these two neighbours, so the piece ends before the current character.
            // With only the pairs ab and cd known, "abcd" is cut into ab and cd.
            if (!join) {
                // The piece is a single character exactly when the previous character alone fills
                // the span from start to here.
                piece(text.substr(start, off - start), start + prev.size() == off);
                start = off;
            }
            prev = cur;
            off += len;
        }
        // The last piece has no cut after it. An empty text gives no piece.
        if (start < text.size()) piece(text.substr(start), start + prev.size() == text.size());
    }

    // Texts up to this size are merged whole.
    static constexpr size_t long_text_bytes = 256;

  private:
    // Packs two characters into one number, four bytes each, with unused bytes left zero. Keys are
    // compared only within the running process, so the machine's byte order does not matter.
    static uint64_t key(std::string_view a, std::string_view b) {
        uint32_t ka = 0, kb = 0;
        memcpy(&ka, a.data(), std::min<size_t>(a.size(), 4));
        memcpy(&kb, b.data(), std::min<size_t>(b.size(), 4));
        return ((uint64_t) ka << 32) | kb;
    }

    // Both members are mutable because built is called through the const tokenizer object held by
    // the sessions.
    mutable std::once_flag               once;
    mutable std::unordered_set<uint64_t> pairs;
};

struct llm_tokenizer_spm : llm_tokenizer {
    // True when every token is a run of escaped spaces followed by other text. No token can then span a
    // place where an escaped space follows other text, so the session may work on the stretches between
    // such places one at a time and get the same tokens with a small queue each.
    bool cut_before_spaces = false;

    // Filled by the first session that meets a stretch above long_text_bytes; short texts never
    // pay for it.
    llm_joinable_pairs joinable; // of the token texts
};

struct llm_tokenizer_bpe : llm_tokenizer {
    // Reads the type and the pre-tokenizer type from the vocabulary, so both must be final before
    // init_tokenizer creates this object.
    explicit llm_tokenizer_bpe(const vomba_vocab & vocab) {
        ZARN_ASSERT(vocab.get_type() == VOMBA_VOCAB_TYPE_BPE);
        regex_exprs = vomba_vocab_pre_type_exprs(vocab.get_pre_type(), byte_encode);
        // the qwen2 family is trained on text in normalisation form C
        const int32_t pre = vocab.get_pre_type();
        // Only these two kinds normalise. The session does it on the whole text before the split,
        // so composed and decomposed spellings of a letter meet the expressions in one form.
        nfc = pre == VOMBA_VOCAB_PRE_TYPE_QWEN2 || pre == VOMBA_VOCAB_PRE_TYPE_QWEN35;
    }

    // Applied by the session together with byte_encode when it splits text into words.
    std::vector<std::string> regex_exprs;
    // Also decides how the session looks up a lone byte: as the character itself when true, as
    // text such as <0x0A> when false.
    bool                     byte_encode = true;
    bool                     nfc         = false; // text normalised to form C before splitting

    // A merge can only produce a listed merge result, so pairs from those texts are enough to find
    // the cuts.
    llm_joinable_pairs joinable; // of the merge results
};

// ---------------------------------------------------------------------------------------------------------------
// state

struct vomba_vocab::impl {
    // Stays 0 when the metadata does not give a count.
    uint32_t    n_token_types = 0;
    std::string tokenizer_model;
    std::string tokenizer_pre;

    // Chosen by load from the tokenizer name. The tokenizer object is cast according to this
    // value, so the two must always agree.
    enum vomba_vocab_type     type     = VOMBA_VOCAB_TYPE_SPM;
    enum vomba_vocab_pre_type pre_type = VOMBA_VOCAB_PRE_TYPE_DEFAULT;

    // Longest token text in bytes, not characters. The WPM session uses it to limit how long a
    // piece it tries.
    int max_token_len = 0;

    // These initial ids are only a starting point: load replaces them by the tokenizer name, then
    // by the metadata.
    vomba_token special_bos_id  = 1;
    vomba_token special_eos_id  = 2;
    vomba_token special_eot_id  = VOMBA_TOKEN_NULL;
    vomba_token special_eom_id  = VOMBA_TOKEN_NULL;
    vomba_token special_unk_id  = 0;
    vomba_token special_sep_id  = VOMBA_TOKEN_NULL;
    vomba_token special_pad_id  = VOMBA_TOKEN_NULL;
    vomba_token special_mask_id = VOMBA_TOKEN_NULL;
    // Replaced during loading by the id that a line feed really gives, or by the padding id.
    vomba_token special_nl_id   = 13;

    // The fill-in-the-middle ids come from the metadata; those still unset are then searched by
    // their usual texts.
    vomba_token special_fim_pre_id = VOMBA_TOKEN_NULL;
    vomba_token special_fim_suf_id = VOMBA_TOKEN_NULL;
    vomba_token special_fim_mid_id = VOMBA_TOKEN_NULL;
    vomba_token special_fim_pad_id = VOMBA_TOKEN_NULL;
    vomba_token special_fim_rep_id = VOMBA_TOKEN_NULL;
    vomba_token special_fim_sep_id = VOMBA_TOKEN_NULL;

    // The flags below are settled in layers, each able to override the last: the vocabulary type,
    // the pre-tokenizer row, then the metadata keys.
    bool add_space_prefix           = false;
    bool add_bos                    = false;
    bool add_eos                    = false;
    bool add_sep                    = false;
    // When set, a word whose whole text is a token is taken as that token and no merging is tried.
    bool ignore_merges              = false;
    bool clean_spaces               = false;
    // Collapses runs of spaces in the unigram session's normalization.
    bool remove_extra_whitespaces   = false;
    // Decides whether spaces become U+2581 before BPE, and with it how BPE pieces are rendered
    // back.
    bool escape_whitespaces         = true;
    bool treat_whitespace_as_suffix = false;

    normalizer_options normalizer_opts;

    // Transparent hashes, so that lookups take views into the text instead of new strings.
    struct string_hash {
        using is_transparent = void;
        // Keys stored as std::string and lookups by view are hashed through the same view type, so
        // equal text gives equal hashes.
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    struct pair_hash {
        using is_transparent = void;
        // The second hash is shifted, so swapped parts do not collide as a rule, and two equal
        // parts do not cancel to zero.
        template <typename A, typename B> size_t operator()(const std::pair<A, B> & p) const {
            return std::hash<std::string_view>{}(std::string_view(p.first)) ^
                   (std::hash<std::string_view>{}(std::string_view(p.second)) << 1);
        }
    };
    struct pair_equal {
        using is_transparent = void;
        // Compares by content whatever mix of strings and views the pairs hold; this is what lets
        // find_bpe_rank look up two views without building strings.
        template <typename A, typename B, typename C, typename D>
        bool operator()(const std::pair<A, B> & x, const std::pair<C, D> & y) const {
            return std::string_view(x.first) == std::string_view(y.first) &&
                   std::string_view(x.second) == std::string_view(y.second);
        }
    };

    // Finds an id by the text as the file gives it. For DNA vocabularies the key keeps a marker
    // that the record's text loses, so key and record text can differ.
    std::unordered_map<std::string, vomba_token, string_hash, std::equal_to<>> token_to_id;
    // The index is the token id; loading sets the size once.
    std::vector<token_data>                      id_to_token;

    // Ids of the tokens that are cut out of the text before a session sees it, longest text first.
    std::vector<vomba_token> cache_special_tokens;
    // One rendered piece per id. While it is empty, token_to_piece works the piece out from the
    // record, which is how the cache itself is filled.
    std::vector<std::string> cache_token_to_piece;

    // Maps a pair of parts to its position in the merge list. A lower rank is merged earlier.
    std::unordered_map<std::pair<std::string, std::string>, int, pair_hash, pair_equal> bpe_ranks;

    // Tokens that end generation. An id here may lie outside the vocabulary, so it must be checked
    // before it is used as an index.
    std::set<vomba_token>    special_eog_ids;
    std::vector<vomba_token> suppress_tokens;

    // Its concrete class is known only from the type field; sessions receive it through a static
    // cast.
    std::unique_ptr<llm_tokenizer> tokenizer;

    // The unigram tokenizer keeps pointers into these bytes, so they must not change once it has
    // been built.
    std::vector<char> precompiled_charsmap;

    bool has_token_types = false; // the file typed its tokens (otherwise every token reads as normal)

    // The owning object. Sessions and tokenizer objects see the vocabulary through its public
    // methods, and so does part of impl itself.
    const vomba_vocab & vocab;

    explicit impl(const vomba_vocab & vocab) : vocab(vocab) {}

    // Calls init_tokenizer once the token records stand, and load_final as its last step.
    void load(const vomba_vocab_kv_source & ml, const LLM_KV & kv);
    void load_final(const vomba_vocab_kv_source & ml, const LLM_KV & kv);
    void init_tokenizer(enum vomba_vocab_type type);

    std::string type_name() const;

    // Attributes are bits, so several of these can be true for one token, such as control and
    // unused.
    bool is_normal      (vomba_token id) const { return has_attr(id, VOMBA_TOKEN_ATTR_NORMAL); }
    bool is_unknown     (vomba_token id) const { return has_attr(id, VOMBA_TOKEN_ATTR_UNKNOWN); }
    bool is_control     (vomba_token id) const { return has_attr(id, VOMBA_TOKEN_ATTR_CONTROL); }
    bool is_byte        (vomba_token id) const { return has_attr(id, VOMBA_TOKEN_ATTR_BYTE); }
    bool is_user_defined(vomba_token id) const { return has_attr(id, VOMBA_TOKEN_ATTR_USER_DEFINED); }
    bool is_unused      (vomba_token id) const { return has_attr(id, VOMBA_TOKEN_ATTR_UNUSED); }
    // A lookup in the set, so any id may be asked for, even one outside the vocabulary.
    bool is_eog         (vomba_token id) const { return id != VOMBA_TOKEN_NULL && special_eog_ids.count(id) > 0; }

    // ids come from clients: outside the vocabulary the answer is false, never a read past the records
    bool has_attr(vomba_token id, uint32_t bit) const {
        ZARN_ASSERT(type != VOMBA_VOCAB_TYPE_NONE);
        if (id < 0 || (size_t) id >= id_to_token.size()) return false;
        return (id_to_token[id].attr & bit) != 0;
    }

    // Throws std::out_of_range for a bad id, whereas the has_attr tests answer false.
    vomba_token_attr token_get_attr(vomba_token id) const {
        ZARN_ASSERT(type != VOMBA_VOCAB_TYPE_NONE);
        return id_to_token.at(id).attr;
    }

    uint8_t token_to_byte(vomba_token id) const;

    std::vector<vomba_token> tokenize(const std::string & raw_text, bool add_special, bool parse_special) const;

    int32_t token_to_piece(vomba_token token, char * buf, int32_t length, int32_t lstrip, bool special) const;
    // Returns the cached text, in which control and unknown tokens are rendered too. Usable only
    // after loading; a bad id throws.
    const std::string & token_to_piece(vomba_token token) const { return cache_token_to_piece.at(token); }

    int32_t detokenize(const vomba_token * tokens, int32_t n_tokens, char * text, int32_t text_len_max,
                       bool remove_special, bool unparse_special) const;

    std::string token_to_piece_for_cache(vomba_token token, bool special) const;

    void print_info() const;

    // Declared here because the partition method names it; the definition follows near the
    // tokenization driver.
    struct fragment;
    void tokenizer_st_partition(std::forward_list<fragment> & buffer, bool parse_special) const;
};

// ---------------------------------------------------------------------------------------------------------------
// sessions

namespace {

struct llm_bigram_spm {
    struct comparator {
        bool operator()(const llm_bigram_spm & l, const llm_bigram_spm & r) const {
            // priority_queue hands out the largest element, so the highest score comes first. On
            // equal scores the pair further left is merged first, which keeps the result
            // independent of the order of insertion.
            return (l.score < r.score) || (l.score == r.score && l.left > r.left);
        }
    };
    using queue_storage = std::vector<llm_bigram_spm>;
    using queue         = std::priority_queue<llm_bigram_spm, queue_storage, comparator>;
    llm_symbol::index left;
    llm_symbol::index right;
    float             score;
    // Joined length in bytes when the pair was queued. If the two sides no longer add up to it,
    // one of them has grown and the entry is stale.
    size_t            size;
};

// Cuts text into UTF-8 characters, each a piece linked to its neighbours.
void cut_characters(std::string_view text, std::vector<llm_symbol> & symbols) {
    // Several stretches may reuse the vector, but the links count from 0, so callers must clear it
    // first.
    symbols.reserve(symbols.size() + text.size()); // at most one symbol per byte: no regrowth on long words
    size_t offs = 0;
    int    index = 0;
    while (offs < text.size()) {
        llm_symbol sym;
        // A lead byte at the very end may promise more bytes than the text has; the length is cut
        // so that no symbol reaches past the text.
        const size_t len = std::min(text.size() - offs, vomba_unicode_len_utf8(text[offs]));
        sym.text = text.data() + offs;
        sym.n    = len;
        offs += len;
        sym.prev = index - 1;
        // The last symbol gets -1, which is where walks over the list stop.
        sym.next = offs == text.size() ? -1 : index + 1;
        index++;
        symbols.emplace_back(sym);
    }
}

// Merges neighbouring pieces while their joined text is a token, best score first. The symbol
// vector and queue are members, so that the stretches of one text can reuse them.
struct llm_tokenizer_spm_session {
    llm_tokenizer_spm_session(const vomba_vocab & vocab, const llm_tokenizer_spm & tokenizer)
        : vocab(vocab), tokenizer(tokenizer) {}

    void tokenize(const std::string & text, std::vector<vomba_token> & output) {
        // Some token holds a space after other text, so a cut there could split it; the text is
        // then merged as a whole.
        if (!tokenizer.cut_before_spaces) {
            tokenize_stretch(text, output);
            return;
        }
        static const std::string_view sp = "\xE2\x96\x81";
        const std::string_view all(text);
        size_t start = 0;
        // The search starts at 1, since a space at the very start opens the first stretch and
        // needs no cut.
        for (size_t p = all.find(sp, 1); p != std::string_view::npos; p = all.find(sp, p + 1)) {
            // Only the first space of a run is a cut. With _ for the escaped space, "_a__b" is cut
            // into "_a" and "__b", so a token made of several spaces can still form.
            if (p >= 3 && all.compare(p - 3, 3, sp) == 0) continue; // inside a run of escaped spaces
            tokenize_stretch(all.substr(start, p - start), output);
            start = p;
        }
        // The last stretch, or the whole text if no cut was found.
        tokenize_stretch(all.substr(start), output);
    }

private:
    void tokenize_stretch(std::string_view text, std::vector<vomba_token> & output) {
        if (text.size() <= llm_joinable_pairs::long_text_bytes) {
            merge_stretch(text, output);
            return;
        }
        // a long stretch (a run without spaces, or of malformed bytes) is merged piece by piece
        const auto & joinable = tokenizer.joinable.built([this](auto && add) {
            // SPM merges only into texts that are tokens, so the pairs inside the token texts
            // cover every possible merge.
            for (uint32_t id = 0; id < vocab.n_tokens(); id++) add(vocab.get_token_data((vomba_token) id).text);
        });
        joinable.cut(text, [&](std::string_view piece, bool single) {
            // One character cannot be merged, so it goes straight to the lookup without touching
            // the queue.
            if (single) resegment(llm_symbol{ -1, -1, piece.data(), piece.size() }, output); // nothing to merge
            else merge_stretch(piece, output);
        });
    }

    void merge_stretch(std::string_view text, std::vector<vomba_token> & output) {
        symbols.clear();
        // A new queue drops anything left over, since entries hold indexes that would now mean
        // other symbols.
        work_queue = llm_bigram_spm::queue();
        cut_characters(text, symbols);
        // The output walk starts at symbol 0, which must exist.
        if (symbols.empty()) return;
        // Seeds the queue with every pair of neighbours; later pairs arise only next to a merge.
        for (size_t i = 1; i < symbols.size(); ++i) try_add_bigram((int) i - 1, (int) i);

        while (!work_queue.empty()) {
            // Copied, as the entry leaves the queue on the next line.
            auto bigram = work_queue.top();
            work_queue.pop();
            auto & left_sym  = symbols[bigram.left];
            auto & right_sym = symbols[bigram.right];
            // stale pairs: one side already merged into something else
            if (left_sym.n == 0 || right_sym.n == 0 || left_sym.n + right_sym.n != bigram.size) continue;
            // The two texts lie side by side, so a merge only lengthens the left symbol; no bytes
            // are copied.
            left_sym.n += right_sym.n;
            // Length 0 makes every queued pair that names this symbol fail the stale test.
            right_sym.n = 0;
            left_sym.next = right_sym.next;
            // The right symbol leaves the list, so its follower must point back to the merged one.
            if (right_sym.next >= 0) symbols[right_sym.next].prev = bigram.left;
            // The merged symbol can form new pairs on both sides. Older entries with its former
            // length remain queued and are dropped when they surface.
            try_add_bigram(left_sym.prev, bigram.left);
            try_add_bigram(bigram.left, left_sym.next);
        }

        // A merge keeps the left symbol, so symbol 0 is still the head, and following next skips
        // the merged ones.
        for (int i = 0; i != -1; i = symbols[i].next) resegment(symbols[i], output);
    }

    // Emits the token with this text or, if there is none, one token for each byte. The byte
    // lookup throws std::out_of_range when the vocabulary has no token for a byte.
    void resegment(const llm_symbol & symbol, std::vector<vomba_token> & output) {
        const std::string_view text(symbol.text, symbol.n);
        const vomba_token id = vocab.text_to_token(text);
        if (id != VOMBA_TOKEN_NULL) {
            output.push_back(id);
            return;
        }
        for (size_t j = 0; j < symbol.n; ++j) output.push_back(vocab.byte_to_token((uint8_t) symbol.text[j]));
    }

    // Queues a pair only if its joined text is a token. An index of -1 means there is no neighbour
    // on that side.
    void try_add_bigram(int left, int right) {
        if (left == -1 || right == -1) return;
        // Neighbours in the list are adjacent in memory, so one view starting at the left symbol
        // covers both.
        const std::string_view text(symbols[left].text, symbols[left].n + symbols[right].n);
        const vomba_token id = vocab.text_to_token(text);
        if (id == VOMBA_TOKEN_NULL || (uint32_t) id >= vocab.n_tokens()) return;
        llm_bigram_spm bigram;
        bigram.left  = left;
        bigram.right = right;
        bigram.score = vocab.get_token_data(id).score;
        bigram.size  = text.size();
        work_queue.push(bigram);
    }

    const vomba_vocab &       vocab;
    const llm_tokenizer_spm & tokenizer;
    // Links between symbols are indexes into this vector, and queued pairs hold the same indexes;
    // both are reset together for each stretch.
    std::vector<llm_symbol>   symbols;
    llm_bigram_spm::queue     work_queue;
};

struct llm_bigram_bpe {
    struct comparator {
        bool operator()(const llm_bigram_bpe & l, const llm_bigram_bpe & r) const {
            // The comparison is turned round so that the lowest rank comes out first, and the
            // leftmost pair among equal ranks: rank 3 leaves the queue before rank 7.
            return l.rank > r.rank || (l.rank == r.rank && l.left > r.left);
        }
    };
    using queue_storage = std::vector<llm_bigram_bpe>;
    using queue         = std::priority_queue<llm_bigram_bpe, queue_storage, comparator>;
    llm_symbol::index left;
    llm_symbol::index right;
    // A copy of the joined text at queueing time, compared with the symbols later to detect stale
    // entries.
    std::string       text;
    int               rank;
    size_t            size;
};

// Splits text into words by the tokenizer's expressions and merges each word by rank. The two
// classes derived from it only change how the text is cut before it gets here.
struct llm_tokenizer_bpe_session {
    llm_tokenizer_bpe_session(const vomba_vocab & vocab, const llm_tokenizer_bpe & tokenizer)
        : vocab(vocab), tokenizer(tokenizer) {}
    // The driver holds sessions through a pointer to this class, so deleting a derived one needs
    // the virtual destructor.
    virtual ~llm_tokenizer_bpe_session() = default;

    static void append(vomba_token token_id, std::vector<vomba_token> & output) { output.push_back(token_id); }

    // Returns whether a token was added. Nothing is checked while the flag is off, so a vocabulary
    // without such a token works as long as it does not ask for one.
    bool append_bos(std::vector<vomba_token> & output) const {
        if (!vocab.get_add_bos()) return false;
        output.push_back(checked_special(vocab.token_bos(), "BOS"));
        return true;
    }

    bool append_eos(std::vector<vomba_token> & output) const {
        if (!vocab.get_add_eos()) return false;
        output.push_back(checked_special(vocab.token_eos(), "EOS"));
        return true;
    }

    // A model that asks for a token it lacks cannot honour the request: the request fails, the process goes on.
    vomba_token checked_special(vomba_token id, const char * what) const {
        // A missing id and one outside the vocabulary are told apart only for the message; both
        // throw.
        if (id == VOMBA_TOKEN_NULL) throw std::runtime_error(vomba_format("the model adds a %s token but has none", what));
        if (id < 0 || (uint32_t) id >= vocab.n_tokens()) {
            throw std::runtime_error(vomba_format("the model adds a %s token (id %d) that is not in its vocabulary (%u tokens)",
                                            what, id, vocab.n_tokens()));
        }
        return id;
    }

    // Only warns, and changes nothing. It expects the added tokens to be in place already.
    void check_double_bos_eos(const std::vector<vomba_token> & output) const {
        // The token added by the model is at index 0, so one that came with the text would be at
        // index 1.
        if (vocab.get_add_bos() && output.size() >= 2 && output[1] == vocab.token_bos()) {
            LOG_WARN("%s: Added a BOS token to the prompt as specified by the model but the prompt also starts with a "
                     "BOS token. So now the final prompt starts with 2 BOS tokens. Are you sure this is what you want?\n",
                     "check_double_bos_eos");
        }
        // The added token is last, so the text's own one would be the last but one.
        if (vocab.get_add_eos() && output.size() >= 2 && *(output.end() - 2) == vocab.token_eos()) {
            LOG_WARN("%s: Added a EOS token to the prompt as specified by the model but the prompt also ends with a "
                     "EOS token. So now the final prompt ends with 2 EOS tokens. Are you sure this is what you want?\n",
                     "check_double_bos_eos");
        }
    }

    // Appends the tokens of a raw text. Each word is either taken whole, merged directly, or, if
    // long, first cut where no merge can cross.
    virtual void tokenize(const std::string & text, std::vector<vomba_token> & output) {
        const auto word_collection = vomba_unicode_regex_split(tokenizer.nfc ? vomba_unicode_utf8_normalize_nfc(text) : text,
                                                         tokenizer.regex_exprs, tokenizer.byte_encode);

        for (const auto & word : word_collection) {
            // Two cases skip merging: vocabularies that prefer whole words, and, for one
            // pre-tokenizer type, words made only of line feeds. In both, the word must itself be
            // a token.
            const bool whole = (vocab.get_ignore_merges() && vocab.text_to_token(word) != VOMBA_TOKEN_NULL) ||
                               (vocab.get_pre_type() == VOMBA_VOCAB_PRE_TYPE_GEMMA4 && !word.empty() &&
                                word.find_first_not_of('\n') == std::string::npos &&
                                vocab.text_to_token(word) != VOMBA_TOKEN_NULL);
            if (whole) {
                emit_piece(word, output);
            } else if (word.size() <= llm_joinable_pairs::long_text_bytes) {
                merge_word(word, output);
            } else {
                // a long word (a run of symbols or malformed bytes) is merged piece by piece
                const auto & joinable = tokenizer.joinable.built([this](auto && add) {
                    // Each merge reads "left right"; removing the space gives the text that the
                    // merge produces.
                    for (const std::string & merge : vocab.get_bpe_merges()) {
                        const size_t space = merge.find(' ');
                        // Empty entries, which stand for ranks without a stored pair, hold no
                        // space and are passed over.
                        if (space != std::string::npos) add(merge.substr(0, space) + merge.substr(space + 1));
                    }
                });
                output.reserve(output.size() + word.size() / 2); // byte-level characters take one or two bytes
                joinable.cut(word, [&](std::string_view piece, bool single) {
                    // A single character has no pair to rank, so only its lookup is left.
                    if (single) emit_piece(piece, output); // nothing to merge
                    else merge_word(piece, output);
                });
            }
        }
    }

private:
    // Byte pair merging over one word, its pieces handed to the output in order.
    void merge_word(std::string_view word, std::vector<vomba_token> & output) {
        // Queue and symbols are reset for each word, since queued indexes refer to the symbols of
        // one word only.
        work_queue = llm_bigram_bpe::queue();
        symbols.clear();
        cut_characters(word, symbols);

        // Seeds the queue with the neighbouring pairs that have a rank.
        for (int i = 1; i < (int) symbols.size(); ++i) add_new_bigram(i - 1, i);

        while (!work_queue.empty()) {
            auto bigram = work_queue.top();
            work_queue.pop();
            auto & left_symbol  = symbols[bigram.left];
            auto & right_symbol = symbols[bigram.right];
            // A side with length 0 was already taken into its left neighbour.
            if (left_symbol.n == 0 || right_symbol.n == 0) continue;
            // stale pair: the pieces changed since it was queued
            if (left_symbol.n + right_symbol.n != bigram.text.size() ||
                memcmp(bigram.text.data(), left_symbol.text, left_symbol.n) != 0 ||
                memcmp(bigram.text.data() + left_symbol.n, right_symbol.text, right_symbol.n) != 0) continue;
            // The left symbol grows over the right one in place, as both lie next to each other in
            // the word.
            left_symbol.n += right_symbol.n;
            right_symbol.n = 0;
            left_symbol.next = right_symbol.next;
            // Repairs the backward link that still points at the symbol just removed.
            if (right_symbol.next > -1) symbols[right_symbol.next].prev = bigram.left;
            // Only pairs that touch the merged symbol are new, so only these two are looked up.
            add_new_bigram(left_symbol.prev, bigram.left);
            add_new_bigram(bigram.left, left_symbol.next);
        }

        // merging only ever joins neighbours, so the first piece heads the list
        if (symbols.empty()) return;
        for (int i = 0; i != -1; i = symbols[i].next) {
            if (symbols[i].n > 0) emit_piece(std::string_view(symbols[i].text, symbols[i].n), output);
        }
    }

    // Looks the piece up whole and falls back to its single bytes. A byte with no token adds
    // nothing to the output.
    void emit_piece(std::string_view str, std::vector<vomba_token> & output) const {
        const vomba_token token = vocab.text_to_token(str);
        if (token != VOMBA_TOKEN_NULL) {
            output.push_back(token);
            return;
        }
        for (unsigned char byte : str) {
            static const char * hex = "0123456789ABCDEF";
            // Builds the key from the two halves of the byte: 0x0A gives the characters <0x0A>.
            // There is no terminator, so the view must be given its length.
            const char hex_key[6] = { '<', '0', 'x', hex[byte >> 4], hex[byte & 15], '>' };
            const char one_key[1] = { (char) byte };
            // With byte encoding, the word is already in the byte-level alphabet and its bytes are
            // looked up as they are; otherwise in the <0x..> form.
            const vomba_token t = tokenizer.byte_encode ? vocab.text_to_token(std::string_view(one_key, 1))
                                                        : vocab.text_to_token(std::string_view(hex_key, 6));
            if (t != VOMBA_TOKEN_NULL) output.push_back(t);
        }
    }

    void add_new_bigram(int left, int right) {
        if (left == -1 || right == -1) return;
        const std::string_view left_token(symbols[left].text, symbols[left].n);
        const std::string_view right_token(symbols[right].text, symbols[right].n);
        // The rank belongs to this exact split into left and right. The same joined text split
        // elsewhere may have another rank or none.
        const int rank_found = vocab.find_bpe_rank(left_token, right_token);
        if (rank_found < 0) return;
        llm_bigram_bpe bigram;
        bigram.left  = left;
        bigram.right = right;
        bigram.text.reserve(left_token.size() + right_token.size());
        // Both parts are copied, because the symbols they come from may have grown by the time the
        // entry is taken.
        bigram.text.append(left_token).append(right_token);
        bigram.size  = left_token.size() + right_token.size();
        bigram.rank  = rank_found;
        work_queue.push(bigram);
    }

    const vomba_vocab &       vocab;
    const llm_tokenizer_bpe & tokenizer;

    // The symbols hold pointers into the word being merged, so they are of no use once merge_word
    // returns.
    std::vector<llm_symbol> symbols;
    llm_bigram_bpe::queue   work_queue;
};

// Words cut at white space, each through the BPE session.
struct llm_tokenizer_whitespace_session : llm_tokenizer_bpe_session {
    llm_tokenizer_whitespace_session(const vomba_vocab & vocab, const llm_tokenizer_bpe & tokenizer)
        : llm_tokenizer_bpe_session(vocab, tokenizer), vocab(vocab) {}

    void tokenize(const std::string & text, std::vector<vomba_token> & output) override {
        // The base method is named in full; a plain call would run this override again and never
        // end.
        vomba_tokenize_whitespace(vocab, text, output, [this](const std::string & word, std::vector<vomba_token> & out) {
            llm_tokenizer_bpe_session::tokenize(word, out);
        });
    }

    // Its own reference, because the base class keeps its one private.
    const vomba_vocab & vocab;
};

// DNA sequences between tags as k-mer tokens, the rest through the BPE session.
struct llm_tokenizer_hybriddna_session : llm_tokenizer_bpe_session {
    llm_tokenizer_hybriddna_session(const vomba_vocab & vocab, const llm_tokenizer_bpe & tokenizer)
        : llm_tokenizer_bpe_session(vocab, tokenizer), vocab(vocab) {}

    void tokenize(const std::string & text, std::vector<vomba_token> & output) override {
        // Text outside the tags goes to the base method by its full name, for the same reason as
        // in the whitespace session.
        vomba_tokenize_hybriddna(vocab, text, output, [this](const std::string & part, std::vector<vomba_token> & out) {
            llm_tokenizer_bpe_session::tokenize(part, out);
        });
    }

    const vomba_vocab & vocab;
};

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// loading

void vomba_vocab::impl::init_tokenizer(enum vomba_vocab_type t) {
    // Builds the object that matches the type. The records, the pre-tokenizer type and the
    // character map must be loaded by now, as the constructors read them.
    LOG_DEBUG("%s: initializing tokenizer for type %d\n", "init_tokenizer", (int) t);
    switch (t) {
        case VOMBA_VOCAB_TYPE_SPM: {
            auto spm = std::make_unique<llm_tokenizer_spm>();
            static const std::string sp = "\xE2\x96\x81";
            // Assumed true until a token disproves it.
            spm->cut_before_spaces = true;
            for (const auto & t : id_to_token) {
                // an escaped space after other text inside a token forbids the cut
                for (size_t p = t.text.find(sp, 1); p != std::string::npos; p = t.text.find(sp, p + 1)) {
                    // An escaped space inside a token must directly follow another one. A token of
                    // three such spaces passes; one with a space after a letter turns the cut off
                    // for the whole vocabulary.
                    if (p < 3 || t.text.compare(p - 3, 3, sp) != 0) { spm->cut_before_spaces = false; break; }
                }
                if (!spm->cut_before_spaces) break;
            }
            tokenizer = std::move(spm);
            break;
        }
        case VOMBA_VOCAB_TYPE_BPE: tokenizer = std::make_unique<llm_tokenizer_bpe>(vocab); break;
        case VOMBA_VOCAB_TYPE_WPM: tokenizer = std::make_unique<llm_tokenizer_wpm>(); break;
        // Hands over the member, not a local copy, since the tokenizer goes on reading the map
        // through pointers.
        case VOMBA_VOCAB_TYPE_UGM: tokenizer = std::make_unique<llm_tokenizer_ugm>(vocab, precompiled_charsmap); break;
        case VOMBA_VOCAB_TYPE_RWKV: tokenizer = std::make_unique<llm_tokenizer_rwkv>(vocab); break;
        case VOMBA_VOCAB_TYPE_PLAMO2: tokenizer = std::make_unique<llm_tokenizer_plamo2>(vocab); break;
        // A model without a vocabulary does not get here, because loading returns earlier for it.
        default: ZARN_ABORT("unsupported vocab type");
    }
}

// Fills impl in numbered steps whose order matters: defaults come before the metadata that
// overrides them, the token records before the tokenizer built from them, and the special ids
// before load_final. Any broken entry throws.
void vomba_vocab::impl::load(const vomba_vocab_kv_source & ml, const LLM_KV & kv) {
    const vorf_context * ctx = ml.ctx;

    // 1. names
    if (!ml.get_str(kv(LLM_KV_TOKENIZER_MODEL), tokenizer_model)) {
        throw std::runtime_error(vomba_format("key not found in model: %s", kv(LLM_KV_TOKENIZER_MODEL).c_str()));
    }
    // Optional; an empty name is dealt with when the pre-tokenizer is chosen.
    ml.get_str(kv(LLM_KV_TOKENIZER_PRE), tokenizer_pre);
    ml.get_u32(kv(LLM_KV_TOKENIZER_TOKEN_TYPE_COUNT), n_token_types);

    // 2. type and default special ids
    const std::string & m = tokenizer_model;
    if (m == "no_vocab" || m == "none") {
        type = VOMBA_VOCAB_TYPE_NONE;
        // No default id may remain, as there are no real tokens it could name.
        special_bos_id = special_eos_id = special_unk_id = special_sep_id = special_pad_id = special_mask_id =
            VOMBA_TOKEN_NULL;
        special_nl_id = VOMBA_TOKEN_NULL;
        // 3. dummy records and nothing more
        uint32_t n_vocab = 0;
        if (ml.get_u32(kv(LLM_KV_VOCAB_SIZE), n_vocab)) {
            LOG_WARN("%s: adding %u dummy tokens\n", "load", n_vocab);
            // The records have no text or score; they make the vocabulary size agree with the
            // metadata.
            id_to_token.resize(n_vocab, { "", 0.0f, VOMBA_TOKEN_ATTR_UNDEFINED });
        }
        // a block draft over such a vocabulary still names the token that fills its blocks
        uint32_t mask_id = 0;
        // Checked against the dummy records, so without a vocabulary size no mask id is accepted.
        if (ml.get_u32(kv(LLM_KV_TOKENIZER_MASK_TOKEN_ID), mask_id) && mask_id < id_to_token.size()) {
            special_mask_id = (vomba_token) mask_id;
        }
        // Leaves without a tokenizer object, caches or end-of-generation set.
        return;
    }
    // Set for the names whose vocabularies need a merge list.
    bool bpe_like = false;
    if (m == "vomba") {
        type = VOMBA_VOCAB_TYPE_SPM;
        special_bos_id = 1; special_eos_id = 2; special_unk_id = 0;
        special_sep_id = special_pad_id = special_mask_id = VOMBA_TOKEN_NULL;
    } else if (m == "bert") {
        type = VOMBA_VOCAB_TYPE_WPM;
        // Ids given here are defaults for the named tokenizer. They are range-checked only when
        // used, since the vocabulary may be smaller.
        special_bos_id = 101; special_eos_id = VOMBA_TOKEN_NULL; special_unk_id = 100;
        special_sep_id = 102; special_pad_id = 0; special_mask_id = 103;
        add_sep = true;
    } else if (m == "gpt2" || m == "hybriddna" || m == "whitespace") {
        type = VOMBA_VOCAB_TYPE_BPE;
        special_bos_id = 11; special_eos_id = 11; special_unk_id = VOMBA_TOKEN_NULL;
        special_sep_id = special_pad_id = special_mask_id = VOMBA_TOKEN_NULL;
        bpe_like = true;
    } else if (m == "t5") {
        type = VOMBA_VOCAB_TYPE_UGM;
        special_bos_id = VOMBA_TOKEN_NULL; special_eos_id = 1; special_unk_id = 2;
        special_sep_id = VOMBA_TOKEN_NULL; special_pad_id = 0; special_mask_id = VOMBA_TOKEN_NULL;
    } else if (m == "rwkv") {
        type = VOMBA_VOCAB_TYPE_RWKV;
        // The mask id is not listed because it already starts out unset.
        special_bos_id = special_eos_id = special_unk_id = special_sep_id = special_pad_id = VOMBA_TOKEN_NULL;
    } else if (m == "plamo2") {
        type = VOMBA_VOCAB_TYPE_PLAMO2;
        special_bos_id = 1; special_eos_id = 2; special_unk_id = 0;
        special_sep_id = VOMBA_TOKEN_NULL; special_pad_id = 3; special_mask_id = VOMBA_TOKEN_NULL;
    } else if (m == "gemma4") {
        type = VOMBA_VOCAB_TYPE_BPE;
        special_bos_id = special_eos_id = special_unk_id = special_sep_id = special_pad_id = special_mask_id =
            VOMBA_TOKEN_NULL;
        bpe_like = true;
    } else {
        throw std::runtime_error(vomba_format("unknown tokenizer: '%s'", m.c_str()));
    }

    // 4. merges
    if (bpe_like) {
        const int64_t merges_keyidx = find_array(ctx, kv(LLM_KV_TOKENIZER_MERGES), { VORF_TYPE_STRING });
        if (merges_keyidx == -1) {
            // One pre-tokenizer is allowed to have no merge list; its words are then looked up
            // whole or emitted byte by byte. For all others, a missing list stops the load.
            if (m != "gemma4" && tokenizer_pre == "kimi-k2") {
                LOG_INFO("%s: Kimi-K2 tokenizer detected, skipping BPE merges\n", "load");
            } else {
                throw std::runtime_error("cannot find tokenizer merges in model file\n");
            }
        } else {
            const size_t n_merges = vorf_get_arr_n(ctx, merges_keyidx);
            for (size_t i = 0; i < n_merges; i++) {
                const std::string word = vorf_get_arr_str(ctx, merges_keyidx, i);
                std::string first, second;
                // Searching from index 1 keeps the first part from being empty. "ab c" gives ab
                // and c.
                const size_t pos = word.find(' ', 1);
                if (pos != std::string::npos) {
                    first  = word.substr(0, pos);
                    second = word.substr(pos + 1);
                }
                // The rank is the line's index. emplace does not overwrite, so a repeated pair
                // keeps its first and lowest rank, and later ranks leave gaps.
                bpe_ranks.emplace(std::make_pair(first, second), (int) i);
            }
        }
        // Set here so that the table below picks the matching row whatever the file says; that row
        // also turns the escaping of spaces on.
        if (m == "gemma4") tokenizer_pre = "gemma4";
    }

    // 5. character map
    if (type == VOMBA_VOCAB_TYPE_UGM) {
        const int64_t id = find_array(ctx, kv(LLM_KV_TOKENIZER_PRECOMPILED_CHARSMAP), { VORF_TYPE_UINT8, VORF_TYPE_INT8 });
        if (id != -1) {
            const size_t n = vorf_get_arr_n(ctx, id);
            const char * data = (const char *) vorf_get_arr_data(ctx, id);
            // The bytes are copied into impl, so the file's container may go away afterwards.
            precompiled_charsmap.assign(data, data + n);
            // The size header is checked before it is read; the tokenizer's constructor then
            // checks the map's contents in depth.
            if (n < 4) throw std::runtime_error("precompiled_charsmap too small for xcda_blob_size header!");
            uint32_t xcda_blob_size;
            memcpy(&xcda_blob_size, data, sizeof(xcda_blob_size));
            // in 64 bits: a blob size near 2^32 must not wrap past the check
            if ((uint64_t) xcda_blob_size + 4 >= (uint64_t) n) {
                throw std::runtime_error("Index out of array bounds in precompiled charsmap!");
            }
        }
    }

    // 6. per-type settings
    switch (type) {
        case VOMBA_VOCAB_TYPE_SPM:
            // Sets defaults only; the metadata read further down can change each of them.
            pre_type = VOMBA_VOCAB_PRE_TYPE_DEFAULT; add_space_prefix = true; add_bos = true; add_eos = false;
            clean_spaces = false;
            break;
        case VOMBA_VOCAB_TYPE_BPE:
            // The pre-tokenizer type is left out here because the next step chooses it.
            add_space_prefix = false; clean_spaces = true; escape_whitespaces = false;
            break;
        case VOMBA_VOCAB_TYPE_WPM:
            // The WPM branch of tokenize adds both special tokens on request without looking at
            // add_bos or add_sep.
            pre_type = VOMBA_VOCAB_PRE_TYPE_DEFAULT; add_space_prefix = false; add_bos = true; add_eos = false;
            add_sep = true; clean_spaces = true;
            break;
        case VOMBA_VOCAB_TYPE_UGM:
            // The space prefix keeps its initial value, false, unless the metadata sets it.
            pre_type = VOMBA_VOCAB_PRE_TYPE_DEFAULT; add_bos = false; add_eos = true;
            break;
        case VOMBA_VOCAB_TYPE_RWKV:
            pre_type = VOMBA_VOCAB_PRE_TYPE_DEFAULT; add_space_prefix = false; add_bos = false; add_eos = false;
            clean_spaces = false;
            break;
        default:
            pre_type = VOMBA_VOCAB_PRE_TYPE_DEFAULT;
            break;
    }

    // 7. pre-tokenizer
    if (type == VOMBA_VOCAB_TYPE_BPE) {
        // A missing name is tolerated with a loud warning, while an unknown name below is an
        // error.
        if (tokenizer_pre.empty()) {
            LOG_WARN("%s: missing pre-tokenizer type, using: 'default'\n", "load");
            LOG_WARN("%s:                                             \n", "load");
            LOG_WARN("%s: ************************************        \n", "load");
            LOG_WARN("%s: GENERATION QUALITY WILL BE DEGRADED!        \n", "load");
            LOG_WARN("%s: CONSIDER REGENERATING THE MODEL             \n", "load");
            LOG_WARN("%s: ************************************        \n", "load");
            LOG_WARN("%s:                                             \n", "load");
            pre_type = VOMBA_VOCAB_PRE_TYPE_DEFAULT;
        } else {
            // One row gives the names that share a behaviour, the type they select and the flags
            // they change.
            struct pre_row {
                std::vector<const char *> names;
                enum vomba_vocab_pre_type type;
                // Kept as int so that -1 can mean "leave as it is", next to 0 for off and 1 for
                // on.
                int  ignore_merges, add_bos, clean_spaces, add_sep, escape, lowercase; // -1: unchanged
            };
            using P = vomba_vocab_pre_type;
            static const pre_row rows[] = {
                { { "default" }, P::VOMBA_VOCAB_PRE_TYPE_DEFAULT, -1, -1, -1, -1, -1, -1 },
                { { "vomba3", "vomba-v3", "vomba-bpe", "falcon3", "falcon-h1", "pixtral", "midm-2.0", "lfm2", "jina-v5-nano" },
                  P::VOMBA_VOCAB_PRE_TYPE_VOMBA3, 1, 1, -1, -1, -1, -1 },
                { { "deepseek-llm" }, P::VOMBA_VOCAB_PRE_TYPE_DEEPSEEK_LLM, -1, -1, 0, -1, -1, -1 },
                { { "deepseek-coder" }, P::VOMBA_VOCAB_PRE_TYPE_DEEPSEEK_CODER, -1, -1, 0, -1, -1, -1 },
                { { "falcon" }, P::VOMBA_VOCAB_PRE_TYPE_FALCON, -1, -1, -1, -1, -1, -1 },
                { { "mpt" }, P::VOMBA_VOCAB_PRE_TYPE_MPT, -1, -1, -1, -1, -1, -1 },
                { { "starcoder" }, P::VOMBA_VOCAB_PRE_TYPE_STARCODER, -1, -1, -1, -1, -1, -1 },
                { { "gpt-2", "phi-2", "jina-es", "jina-de", "gigachat", "jina-v2-es", "jina-v2-de", "a.x-4.0", "mellum",
                    "modern-bert", "exaone4" }, P::VOMBA_VOCAB_PRE_TYPE_GPT_2, -1, -1, -1, -1, -1, -1 },
                { { "jina-v1-en", "jina-v2-code", "roberta-bpe" }, P::VOMBA_VOCAB_PRE_TYPE_GPT_2, -1, -1, -1, 1, -1, -1 },
                { { "refact" }, P::VOMBA_VOCAB_PRE_TYPE_REFACT, -1, -1, -1, -1, -1, -1 },
                { { "command-r" }, P::VOMBA_VOCAB_PRE_TYPE_COMMAND_R, -1, -1, 0, -1, -1, -1 },
                { { "stablelm2" }, P::VOMBA_VOCAB_PRE_TYPE_STABLELM2, -1, -1, -1, -1, -1, -1 },
                { { "qwen2", "deepseek-r1-qwen", "kormo", "f2llmv2" }, P::VOMBA_VOCAB_PRE_TYPE_QWEN2, -1, -1, 0, -1, -1, -1 },
                { { "megrez" }, P::VOMBA_VOCAB_PRE_TYPE_QWEN2, -1, -1, -1, -1, -1, -1 },
                { { "olmo" }, P::VOMBA_VOCAB_PRE_TYPE_OLMO, -1, -1, -1, -1, -1, -1 },
                { { "dbrx" }, P::VOMBA_VOCAB_PRE_TYPE_DBRX, -1, -1, -1, -1, -1, -1 },
                { { "smaug-bpe" }, P::VOMBA_VOCAB_PRE_TYPE_SMAUG_BPE, -1, -1, -1, -1, -1, -1 },
                { { "poro-chat" }, P::VOMBA_VOCAB_PRE_TYPE_PORO_CHAT, -1, -1, 0, -1, -1, -1 },
                { { "glm4", "chatglm-bpe" }, P::VOMBA_VOCAB_PRE_TYPE_GLM4, -1, -1, -1, -1, -1, -1 },
                { { "viking" }, P::VOMBA_VOCAB_PRE_TYPE_VIKING, -1, -1, 0, -1, -1, -1 },
                { { "jais" }, P::VOMBA_VOCAB_PRE_TYPE_JAIS, -1, -1, -1, -1, -1, -1 },
                { { "tekken" }, P::VOMBA_VOCAB_PRE_TYPE_TEKKEN, 1, 1, 0, -1, -1, -1 },
                { { "smollm" }, P::VOMBA_VOCAB_PRE_TYPE_SMOLLM, -1, -1, 0, -1, -1, -1 },
                { { "codeshell" }, P::VOMBA_VOCAB_PRE_TYPE_CODESHELL, -1, -1, -1, -1, -1, -1 },
                { { "bloom" }, P::VOMBA_VOCAB_PRE_TYPE_BLOOM, -1, -1, -1, -1, -1, -1 },
                { { "gpt3-finnish" }, P::VOMBA_VOCAB_PRE_TYPE_GPT3_FINNISH, -1, -1, -1, -1, -1, -1 },
                { { "exaone" }, P::VOMBA_VOCAB_PRE_TYPE_EXAONE, -1, -1, -1, -1, -1, -1 },
                { { "chameleon" }, P::VOMBA_VOCAB_PRE_TYPE_CHAMELEON, -1, 1, 0, -1, -1, -1 },
                { { "minerva-7b" }, P::VOMBA_VOCAB_PRE_TYPE_MINERVA_7B, -1, -1, -1, -1, -1, -1 },
                { { "deepseek-v3" }, P::VOMBA_VOCAB_PRE_TYPE_DEEPSEEK_V3, -1, -1, 0, -1, -1, -1 },
                { { "gpt-4o", "vomba4", "kanana2", "talkie" }, P::VOMBA_VOCAB_PRE_TYPE_GPT_4O, -1, -1, 0, -1, -1, -1 },
                { { "superbpe" }, P::VOMBA_VOCAB_PRE_TYPE_SUPERBPE, -1, -1, 0, -1, -1, -1 },
                { { "trillion" }, P::VOMBA_VOCAB_PRE_TYPE_TRILLION, -1, -1, 0, -1, -1, -1 },
                { { "bailingmoe", "bailingmoe2", "llada-moe" }, P::VOMBA_VOCAB_PRE_TYPE_BAILINGMOE, -1, -1, 0, -1, -1, -1 },
                { { "seed-coder" }, P::VOMBA_VOCAB_PRE_TYPE_SEED_CODER, -1, -1, 0, -1, -1, -1 },
                { { "hunyuan" }, P::VOMBA_VOCAB_PRE_TYPE_HUNYUAN, -1, -1, 0, -1, -1, -1 },
                { { "kimi-k2" }, P::VOMBA_VOCAB_PRE_TYPE_KIMI_K2, -1, -1, 0, -1, -1, -1 },
                { { "hunyuan-dense" }, P::VOMBA_VOCAB_PRE_TYPE_HUNYUAN_DENSE, -1, -1, 0, -1, -1, -1 },
                { { "grok-2" }, P::VOMBA_VOCAB_PRE_TYPE_GROK_2, -1, -1, 0, -1, -1, -1 },
                { { "granite-docling" }, P::VOMBA_VOCAB_PRE_TYPE_GRANITE_DOCLING, -1, -1, 0, -1, -1, -1 },
                { { "minimax-m2" }, P::VOMBA_VOCAB_PRE_TYPE_MINIMAX_M2, -1, -1, 0, -1, -1, -1 },
                { { "afmoe" }, P::VOMBA_VOCAB_PRE_TYPE_AFMOE, -1, -1, 0, -1, -1, -1 },
                { { "solar-open" }, P::VOMBA_VOCAB_PRE_TYPE_SOLAR_OPEN, -1, -1, 0, -1, -1, -1 },
                { { "youtu" }, P::VOMBA_VOCAB_PRE_TYPE_YOUTU, 1, -1, 0, -1, -1, -1 },
                { { "exaone-moe" }, P::VOMBA_VOCAB_PRE_TYPE_EXAONE_MOE, -1, -1, -1, -1, -1, -1 },
                { { "qwen35" }, P::VOMBA_VOCAB_PRE_TYPE_QWEN35, -1, -1, 0, -1, -1, -1 },
                { { "tiny_aya", "cohere2moe" }, P::VOMBA_VOCAB_PRE_TYPE_TINY_AYA, -1, -1, 0, -1, -1, -1 },
                { { "joyai-llm" }, P::VOMBA_VOCAB_PRE_TYPE_JOYAI_LLM, -1, -1, 0, -1, -1, -1 },
                { { "jais-2" }, P::VOMBA_VOCAB_PRE_TYPE_JAIS_2, -1, -1, -1, -1, -1, -1 },
                { { "gemma4", "granite-embed-multi-311m" }, P::VOMBA_VOCAB_PRE_TYPE_GEMMA4, -1, -1, -1, -1, 1, -1 },
                { { "sarvam-moe" }, P::VOMBA_VOCAB_PRE_TYPE_SARVAM_MOE, -1, -1, 0, -1, 1, -1 },
                { { "minicpm5" }, P::VOMBA_VOCAB_PRE_TYPE_MINICPM5, 1, -1, -1, -1, -1, -1 },
                { { "whitespace" }, P::VOMBA_VOCAB_PRE_TYPE_WHITESPACE, -1, -1, -1, -1, -1, 0 },
                { { "granite-embed-multi-97m" }, P::VOMBA_VOCAB_PRE_TYPE_GRANITE_EMBED_MULTI_97M, 1, -1, 0, -1, -1, -1 },
                { { "mellum2" }, P::VOMBA_VOCAB_PRE_TYPE_MELLUM2, -1, -1, -1, -1, -1, -1 },
                { { "laguna" }, P::VOMBA_VOCAB_PRE_TYPE_LAGUNA, -1, -1, 0, -1, -1, -1 },
            };
            const pre_row * hit = nullptr;
            for (const auto & r : rows) {
                for (const char * n : r.names) {
                    // The whole name must match, so "qwen2" does not also catch a longer name that
                    // begins with it.
                    if (tokenizer_pre == n) { hit = &r; break; }
                }
                if (hit) break;
            }
            // Splitting with the wrong expressions would give wrong tokens without any sign, so an
            // unknown name fails the load.
            if (!hit) throw std::runtime_error(vomba_format("unknown pre-tokenizer type: '%s'", tokenizer_pre.c_str()));
            pre_type = hit->type;
            // Only the settings that a row really names are applied; the rest keep the values of
            // the vocabulary type.
            if (hit->ignore_merges >= 0) ignore_merges = hit->ignore_merges;
            if (hit->add_bos >= 0) add_bos = hit->add_bos;
            if (hit->clean_spaces >= 0) clean_spaces = hit->clean_spaces;
            if (hit->add_sep >= 0) add_sep = hit->add_sep;
            if (hit->escape >= 0) escape_whitespaces = hit->escape;
            if (hit->lowercase >= 0) normalizer_opts.lowercase = hit->lowercase;
            // Clears the default start token for this type. A start token id in the metadata is
            // read later and can still set it.
            if (pre_type == P::VOMBA_VOCAB_PRE_TYPE_GLM4) special_bos_id = VOMBA_TOKEN_NULL;
        }
    }

    // 8.
    ml.get_bool(kv(LLM_KV_TOKENIZER_ADD_SPACE_PREFIX), add_space_prefix);
    // Read after the table, so a key in the file wins over the row; an absent key changes nothing.
    ml.get_bool(kv(LLM_KV_TOKENIZER_REMOVE_EXTRA_WHITESPACES), remove_extra_whitespaces);

    // 9. token records
    const int64_t token_idx = find_array(ctx, kv(LLM_KV_TOKENIZER_TOKENS), { VORF_TYPE_STRING });
    if (token_idx == -1) throw std::runtime_error("cannot find tokenizer vocab in model file\n");
    // Scores and types are optional, unlike the token texts.
    const int64_t score_idx = find_array(ctx, kv(LLM_KV_TOKENIZER_SCORES), { VORF_TYPE_FLOAT32 });
    const int64_t toktype_idx = find_array(ctx, kv(LLM_KV_TOKENIZER_TOKEN_TYPE), { VORF_TYPE_INT32 });

    const uint32_t n_tokens = (uint32_t) vorf_get_arr_n(ctx, token_idx);
    const float *   scores   = nullptr;
    const int32_t * toktypes = nullptr;
    if (score_idx != -1) {
        const uint32_t n = (uint32_t) vorf_get_arr_n(ctx, score_idx);
        // The arrays are read by token id below, so a shorter one would be read past its end.
        // Extra entries are ignored.
        if (n < n_tokens) throw std::runtime_error(vomba_format("Index out of array bounds for scores (%u < %u)\n", n, n_tokens));
        scores = (const float *) vorf_get_arr_data(ctx, score_idx);
    }
    if (toktype_idx != -1) {
        const uint32_t n = (uint32_t) vorf_get_arr_n(ctx, toktype_idx);
        if (n < n_tokens) throw std::runtime_error(vomba_format("Index out of array bounds for toktypes (%u < %u)\n", n, n_tokens));
        toktypes = (const int32_t *) vorf_get_arr_data(ctx, toktype_idx);
        // Remembered for load_final, which must tell a type given by the file from the normal type
        // assumed in its absence.
        has_token_types = true;
    }

    // Sized before the loop, which fills the records by index.
    id_to_token.resize(n_tokens);
    token_to_id.reserve(n_tokens);
    for (uint32_t i = 0; i < n_tokens; i++) {
        std::string word = vorf_get_arr_str(ctx, token_idx, i);
        if (word.empty()) {
            LOG_WARN("%s: empty token at index %u\n", "load", i);
            // Gives each empty text a distinct name, so index 7 becomes [EMPTY_7]. Empty texts
            // would collide with each other, and the search for special tokens needs a non-empty
            // one.
            word = "[EMPTY_" + std::to_string(i) + "]";
        }
        // two records with one text would leave a record that no text reaches
        auto ins = token_to_id.emplace(word, (vomba_token) i);
        if (!ins.second) {
            throw std::runtime_error(vomba_format("duplicate token text '%s' at index %u (first at %d)", word.c_str(), i,
                                            ins.first->second));
        }
        // Measured in bytes, after the replacement of empty texts.
        max_token_len = std::max(max_token_len, (int) word.size());

        auto & td = id_to_token[i];
        td.text  = std::move(word);
        // Without scores every token has 0, and SPM merging is then decided by position alone.
        td.score = scores ? scores[i] : 0.0f;
        // Applies as it stands when the file has no types. Otherwise the switch replaces it with
        // one attribute.
        td.attr  = VOMBA_TOKEN_ATTR_NORMAL;
        if (toktypes) {
            switch (toktypes[i]) {
                case VOMBA_TOKEN_TYPE_UNKNOWN:      td.attr = VOMBA_TOKEN_ATTR_UNKNOWN;      break;
                case VOMBA_TOKEN_TYPE_UNUSED:       td.attr = VOMBA_TOKEN_ATTR_UNUSED;       break;
                case VOMBA_TOKEN_TYPE_NORMAL:       td.attr = VOMBA_TOKEN_ATTR_NORMAL;       break;
                case VOMBA_TOKEN_TYPE_CONTROL:      td.attr = VOMBA_TOKEN_ATTR_CONTROL;      break;
                case VOMBA_TOKEN_TYPE_USER_DEFINED: td.attr = VOMBA_TOKEN_ATTR_USER_DEFINED; break;
                case VOMBA_TOKEN_TYPE_BYTE:         td.attr = VOMBA_TOKEN_ATTR_BYTE;         break;
                // A number the switch does not know is no error; the token just counts as none of
                // the usual kinds.
                default:                            td.attr = VOMBA_TOKEN_ATTR_UNDEFINED;    break;
            }
        }
    }

    // 10. DNA k-mer markers
    if (tokenizer_model == "hybriddna") {
        // Must be the same bytes that the k-mer lookup appends to its keys.
        static const std::string marker = "\xEE\x80\x80";
        auto oov = token_to_id.find("<oov>");
        if (oov != token_to_id.end()) {
            // Only tokens after <oov> are treated as k-mers, so an earlier token that happens to
            // end in the marker keeps its text.
            for (uint32_t i = (uint32_t) oov->second + 1; i < n_tokens; i++) {
                auto & t = id_to_token[i].text;
                // The size must exceed the marker's, so that stripping never leaves an empty text.
                if (t.size() > marker.size() && t.compare(t.size() - marker.size(), marker.size(), marker) == 0) {
                    // Shortens the record only. The key in token_to_id keeps the marker, so the
                    // lookup still tells a k-mer from plain text while the rendered piece shows
                    // the bare letters.
                    t.resize(t.size() - marker.size());
                }
            }
        }
    }

    // 11. tokenizer object
    init_tokenizer(type);

    // 12. newline token
    if (type == VOMBA_VOCAB_TYPE_SPM) {
        try {
            // Throws when neither the hex form nor the character itself is a token, which the
            // handler turns into the padding id.
            special_nl_id = vocab.byte_to_token('\n');
        } catch (const std::exception & e) {
            LOG_WARN("%s: SPM vocabulary, but newline token not found: %s! Using special_pad_id instead.", "load", e.what());
            special_nl_id = special_pad_id;
        }
    } else if (type == VOMBA_VOCAB_TYPE_WPM) {
        // WPM drops line feeds as white space, so there is no token to search for.
        special_nl_id = special_pad_id;
    } else {
        // a line feed that only the unknown token could cover counts as none
        std::vector<vomba_token> ids;
        try {
            // Runs the real tokenizer, so the answer is what text would give. It must come after
            // init_tokenizer.
            ids = tokenize("\n", false, false);
        } catch (const std::runtime_error &) {
            ids.clear();
        }
        // For this type a missing line feed is an error rather than a reason to fall back.
        if (ids.empty() && type == VOMBA_VOCAB_TYPE_RWKV) {
            throw std::runtime_error("the RWKV vocabulary has no token for the line feed");
        }
        if (ids.empty()) {
            LOG_WARN("%s: model vocab missing newline token, using special_pad_id instead\n", "load");
            special_nl_id = special_pad_id;
        } else {
            // If the line feed gives several tokens, the first one stands for it.
            special_nl_id = ids[0];
        }
    }

    // 13. special ids from metadata
    {
        // Ties each key to the field it sets. Rows are applied in order, so the prefix, suffix and
        // middle keys at the end overwrite what the fill-in-the-middle keys above them set.
        const std::pair<llm_kv, vomba_token *> special_ids[] = {
            { LLM_KV_TOKENIZER_BOS_TOKEN_ID,     &special_bos_id     },
            { LLM_KV_TOKENIZER_EOS_TOKEN_ID,     &special_eos_id     },
            { LLM_KV_TOKENIZER_EOT_TOKEN_ID,     &special_eot_id     },
            { LLM_KV_TOKENIZER_EOM_TOKEN_ID,     &special_eom_id     },
            { LLM_KV_TOKENIZER_UNKNOWN_TOKEN_ID,     &special_unk_id     },
            { LLM_KV_TOKENIZER_SEPERATOR_TOKEN_ID,     &special_sep_id     },
            { LLM_KV_TOKENIZER_PADDING_TOKEN_ID,     &special_pad_id     },
            { LLM_KV_TOKENIZER_MASK_TOKEN_ID,    &special_mask_id    },
            { LLM_KV_TOKENIZER_FIM_PRE_TOKEN_ID, &special_fim_pre_id },
            { LLM_KV_TOKENIZER_FIM_SUF_TOKEN_ID, &special_fim_suf_id },
            { LLM_KV_TOKENIZER_FIM_MID_TOKEN_ID, &special_fim_mid_id },
            { LLM_KV_TOKENIZER_FIM_PAD_TOKEN_ID, &special_fim_pad_id },
            { LLM_KV_TOKENIZER_FIM_REP_TOKEN_ID, &special_fim_rep_id },
            { LLM_KV_TOKENIZER_FIM_SEP_TOKEN_ID, &special_fim_sep_id },
            { LLM_KV_TOKENIZER_PREFIX_TOKEN_ID,  &special_fim_pre_id },
            { LLM_KV_TOKENIZER_SUFFIX_TOKEN_ID,  &special_fim_suf_id },
            { LLM_KV_TOKENIZER_MIDDLE_TOKEN_ID,  &special_fim_mid_id },
        };
        for (const auto & it : special_ids) {
            const std::string key = kv(it.first);
            uint32_t new_id = 0;
            if (!ml.get_u32(key, new_id)) continue;
            // A bad id in the file does not stop the load; the field keeps the value it had.
            if (new_id >= id_to_token.size()) {
                LOG_WARN("%s: bad special token: '%s' = %u, using default id %d\n", "load", key.c_str(), new_id, *it.second);
            } else {
                *it.second = (vomba_token) new_id;
            }
        }
    }

    // 14. add flags
    ml.get_bool(kv(LLM_KV_TOKENIZER_ADD_BOS_TOKEN), add_bos);
    // Read late, so that the file has the last word over the type and the pre-tokenizer row.
    ml.get_bool(kv(LLM_KV_TOKENIZER_ADD_EOS_TOKEN), add_eos);
    ml.get_bool(kv(LLM_KV_TOKENIZER_ADD_SEP_TOKEN), add_sep);
    // The exception to that rule: this type gets its start token even if the file switched it off.
    if (pre_type == VOMBA_VOCAB_PRE_TYPE_GEMMA4 && !add_bos) {
        add_bos = true;
        LOG_WARN("%s: override '%s' to 'true' for Gemma4\n", "load", kv(LLM_KV_TOKENIZER_ADD_BOS_TOKEN).c_str());
    }

    // 15. normalizer
    ml.get_bool(kv(LLM_KV_TOKENIZER_NORMALIZER_LOWERCASE), normalizer_opts.lowercase);
    // Accent stripping follows lower-casing unless its own key says otherwise, so this must stand
    // between the two reads.
    normalizer_opts.strip_accents = normalizer_opts.lowercase;
    ml.get_bool(kv(LLM_KV_TOKENIZER_NORMALIZER_STRIP_ACCENTS), normalizer_opts.strip_accents);

    // 16. suppressed tokens
    const int64_t suppress_idx = find_array(ctx, kv(LLM_KV_TOKENIZER_SUPPRESS_TOKENS), { VORF_TYPE_INT32 });
    if (suppress_idx != -1) {
        const size_t    n = vorf_get_arr_n(ctx, suppress_idx);
        const int32_t * v = (const int32_t *) vorf_get_arr_data(ctx, suppress_idx);
        for (size_t i = 0; i < n; i++) {
            // Ids outside the vocabulary are dropped, so users of the list may index by them.
            if (v[i] >= 0 && (uint32_t) v[i] < n_tokens) suppress_tokens.push_back(v[i]);
        }
    }

    // Last, because it needs the ids from the metadata to know which special tokens are still
    // missing.
    load_final(ml, kv);
}

// Settles everything that depends on the complete records: special tokens by text, attributes, the
// end-of-generation set, and both caches. The attribute changes must come before the special-token
// cache, which selects by attribute.
void vomba_vocab::impl::load_final(const vomba_vocab_kv_source & ml, const LLM_KV & kv) {
    auto make_control = [&](vomba_token id, const std::string & text) {
        // A token already typed as control is left alone, so the warning shows up only for files
        // that typed it differently.
        if (!(id_to_token[id].attr & VOMBA_TOKEN_ATTR_CONTROL)) {
            LOG_WARN("%s: control-looking token: %6d '%s' was not control-type; this is probably a bug in the model. "
                     "its type will be overridden\n", "load", id, text.c_str());
            // The bit is added, so the other attributes remain.
            id_to_token[id].attr = (vomba_token_attr) (id_to_token[id].attr | VOMBA_TOKEN_ATTR_CONTROL);
        }
    };

    // 1. special tokens by their text
    {
        // Pairs a field with the texts that may name its token.
        struct by_text { vomba_token * field; std::vector<const char *> texts; };
        const by_text lists[] = {
            { &special_eot_id, { "<|eot_id|>", "<|im_end|>", "<|end|>", "<end_of_turn>", "<|endoftext|>", "<|end_of_text|>",
                                 "<EOT>", "_<EOT>", "[EOT]", "<\xEF\xBD\x9C" "end\xE2\x96\x81of\xE2\x96\x81sentence\xEF\xBD\x9C>",
                                 "<end_of_utterance>" } },
            { &special_eom_id, { "<|eom_id|>" } },
            { &special_fim_pre_id, { "<|fim_prefix|>", "<fim-prefix>", "<fim_prefix>", "<\xEF\xBD\x9C" "fim\xE2\x96\x81" "begin\xEF\xBD\x9C>",
                                     "<PRE>", "\xE2\x96\x81<PRE>", "<|code_prefix|>", "<|prefix|>" } },
            { &special_fim_suf_id, { "<|fim_suffix|>", "<fim-suffix>", "<fim_suffix>", "<\xEF\xBD\x9C" "fim\xE2\x96\x81hole\xEF\xBD\x9C>",
                                     "<SUF>", "\xE2\x96\x81<SUF>", "<|code_suffix|>", "<|suffix|>" } },
            { &special_fim_mid_id, { "<|fim_middle|>", "<fim-middle>", "<fim_middle>", "<\xEF\xBD\x9C" "fim\xE2\x96\x81" "end\xEF\xBD\x9C>",
                                     "<MID>", "\xE2\x96\x81<MID>", "<|code_middle|>", "<|middle|>" } },
            { &special_fim_pad_id, { "<|fim_pad|>", "<fim-pad>", "<fim_pad>", "<PAD>", "[PAD]" } },
            { &special_fim_rep_id, { "<|fim_repo|>", "<|repo_name|>", "<fim-repo>", "<REPO>", "<reponame>" } },
            { &special_fim_sep_id, { "<|file_sep|>" } },
        };
        // The map's order decides which matching token is seen first; the order of the texts in a
        // list gives no priority.
        for (const auto & t : token_to_id) {
            for (const auto & l : lists) {
                // An id from the metadata, or from an earlier hit, is never replaced.
                if (*l.field != VOMBA_TOKEN_NULL) continue;
                for (const char * text : l.texts) {
                    if (t.first == text) {
                        *l.field = t.second;
                        // Marked as control so that it is hidden in normal output and is cut from
                        // the text only when special tokens are parsed.
                        make_control(t.second, t.first);
                        break;
                    }
                }
            }
        }
    }

    // 2. unused control tokens
    {
        uint32_t n_unused = 0;
        for (const auto & t : token_to_id) {
            auto & attr = id_to_token[t.second].attr;
            // Recognised by name alone. The mark spares these tokens the debug message about
            // control tokens that do not end generation.
            if ((attr & VOMBA_TOKEN_ATTR_CONTROL) && t.first.find("unused") != std::string::npos) {
                attr = (vomba_token_attr) (attr | VOMBA_TOKEN_ATTR_UNUSED);
            }
            if ((attr & VOMBA_TOKEN_ATTR_CONTROL) && (attr & VOMBA_TOKEN_ATTR_UNUSED)) n_unused++;
        }
        LOG_INFO("%s: %u unused tokens\n", "load", n_unused);
    }

    // 3. end-of-generation set
    special_eog_ids.clear();
    // A fill-in-the-middle padding, repository or file separator token also ends generation; the
    // prefix, suffix and middle tokens do not.
    for (vomba_token id : { special_fim_pad_id, special_fim_rep_id, special_fim_sep_id }) {
        if (id != VOMBA_TOKEN_NULL) special_eog_ids.insert(id);
    }
    // The texts are compared whole and with regard to case.
    static const char * const k_eog_texts[] = {
        "<|eot_id|>", "<|im_end|>", "<|end|>", "<|return|>", "<|call|>", "<|flush|>", "<|calls|>", "<end_of_turn>",
        "<|endoftext|>", "</s>", "<|eom_id|>", "<EOT>", "_<EOT>", "[EOT]", "[EOS]", "<|end_of_text|>",
        "<end_of_utterance>", "<eos>", "<turn|>", "<|tool_response>",
        // one text, split where a hex escape would swallow the letters after it
        ("<\xEF\xBD\x9C" "end\xE2\x96\x81of\xE2\x96\x81sentence\xEF\xBD\x9C>"), "[e~[",
    };
    for (const auto & t : token_to_id) {
        bool hit = false;
        for (const char * e : k_eog_texts) {
            if (t.first == e) { hit = true; break; }
        }
        // Taken as it was before make_control can change it.
        const auto attr = id_to_token[t.second].attr;
        if (hit) {
            special_eog_ids.insert(t.second);
            // a vocabulary that types the text as a piece of its own ("</s>" as an HTML tag) keeps that type,
            // so the text still tokenizes to that piece and renders
            const bool typed_as_text = has_token_types && (attr & (VOMBA_TOKEN_ATTR_NORMAL | VOMBA_TOKEN_ATTR_USER_DEFINED));
            // With no types in the file every token reads as normal, which says nothing about the
            // text; the token is then made control.
            if (!typed_as_text) make_control(t.second, t.first);
        } else if ((attr & VOMBA_TOKEN_ATTR_CONTROL) && !(attr & VOMBA_TOKEN_ATTR_UNUSED) &&
                   special_eog_ids.count(t.second) == 0) {
            LOG_DEBUG("%s: control token: %6d '%s' is not marked as EOG\n", "load", t.second, t.first.c_str());
        }
    }

    // 4. channel tokens render as text
    for (const auto & t : token_to_id) {
        // Chat channel marks. They must show up in the output, because the reader of the text
        // needs them to tell the channels apart.
        if (t.first == "<|channel|>" || t.first == "<|message|>" || t.first == "<|start|>" || t.first == "<|constrain|>") {
            auto & attr = id_to_token[t.second].attr;
            LOG_WARN("%s: setting token '%s' (%d) attribute to USER_DEFINED (%u), old attributes: %u\n", "load",
                     t.first.c_str(), t.second, (unsigned) VOMBA_TOKEN_ATTR_USER_DEFINED, (unsigned) attr);
            // A plain assignment, not an added bit: losing the control bit is what makes the token
            // render without special, and be recognised even when special tokens are not parsed.
            attr = VOMBA_TOKEN_ATTR_USER_DEFINED;
        }
    }

    // 5.
    if (special_eos_id != VOMBA_TOKEN_NULL && special_eog_ids.count(special_eos_id) == 0) {
        // The configured end token always ends generation, even when its text is not a known one.
        // The same holds for the two ids below.
        special_eog_ids.insert(special_eos_id);
        LOG_WARN("%s: special_eos_id is not in special_eog_ids - the tokenizer config may be incorrect\n", "load");
    }
    if (special_eot_id != VOMBA_TOKEN_NULL && special_eog_ids.count(special_eot_id) == 0) {
        special_eog_ids.insert(special_eot_id);
        LOG_WARN("%s: special_eot_id is not in special_eog_ids - the tokenizer config may be incorrect\n", "load");
    }
    if (special_eom_id != VOMBA_TOKEN_NULL && special_eog_ids.count(special_eom_id) == 0) {
        special_eog_ids.insert(special_eom_id);
        LOG_WARN("%s: special_eom_id is not in special_eog_ids - the tokenizer config may be incorrect\n", "load");
    }

    // 6. listing and pruning
    {
        const size_t n_tokens = id_to_token.size();
        bool has_return = false, has_call = false, has_flush = false, has_end = false;
        vomba_token end_id = VOMBA_TOKEN_NULL;
        LOG_INFO("%s: printing all EOG tokens:\n", "load");
        for (vomba_token id : special_eog_ids) {
            // Ids from the tokenizer defaults are not checked against the size before this point,
            // so they must not be used as an index yet.
            if (id < 0 || (size_t) id >= n_tokens) {
                LOG_WARN("%s: EOG token id %d is out of range (vocab size %zu), skipping\n", "load", id, n_tokens);
                continue;
            }
            const std::string & text = id_to_token[id].text;
            LOG_INFO("%s:   - %d ('%s')\n", "load", id, text.c_str());
            if (text == "<|return|>") has_return = true;
            else if (text == "<|call|>" || text == "<|calls|>") has_call = true;
            else if (text == "<|flush|>") has_flush = true;
            else if (text == "<|end|>") { has_end = true; end_id = id; }
        }
        // In such a vocabulary <|end|> closes one message while others may follow. A set with
        // <|return|>, <|call|> and <|end|> loses <|end|>; one with only <|end|> keeps it.
        if (has_end && has_call && (has_return || has_flush)) {
            special_eog_ids.erase(end_id);
            // The token still splits the text as a unit, but is now rendered like text.
            id_to_token[end_id].attr = VOMBA_TOKEN_ATTR_USER_DEFINED;
            LOG_WARN("%s: special_eog_ids contains both '<|return|>' and '<|call|>', or '<|calls|>' and '<|flush|>' "
                     "tokens, removing '<|end|>' token from EOG list\n", "load");
        }
        vomba_token eos_text_id = VOMBA_TOKEN_NULL;
        bool has_tool_response = false;
        for (vomba_token id : special_eog_ids) {
            if (id < 0 || (size_t) id >= n_tokens) continue;
            if (id_to_token[id].text == "</s>") eos_text_id = id;
            if (id_to_token[id].text == "<|tool_response>") has_tool_response = true;
        }
        // Next to a tool response token, "</s>" is taken for ordinary text rather than an end
        // mark.
        if (eos_text_id != VOMBA_TOKEN_NULL && has_tool_response) {
            special_eog_ids.erase(eos_text_id);
            // As a normal token it no longer enters the special-token cache built below, so the
            // text is left to the tokenizer session.
            id_to_token[eos_text_id].attr = VOMBA_TOKEN_ATTR_NORMAL;
            LOG_WARN("%s: special_eog_ids contains '<|tool_response>', removing '</s>' token from EOG list\n", "load");
        }
    }

    // 7. special-token cache, longest text first
    cache_special_tokens.clear();
    for (vomba_token id = 0; id < (vomba_token) id_to_token.size(); ++id) {
        // User-defined tokens belong here too: they are cut from the text in any case, the control
        // and unknown ones only on request.
        if (id_to_token[id].attr & (VOMBA_TOKEN_ATTR_CONTROL | VOMBA_TOKEN_ATTR_USER_DEFINED | VOMBA_TOKEN_ATTR_UNKNOWN)) {
            cache_special_tokens.push_back(id);
        }
    }
    // The longest text is searched first, so a token that contains a shorter one is not broken up
    // by it. With "<a>" and "<a><b>", the text "<a><b>" gives the longer token. Equal lengths keep
    // id order.
    std::stable_sort(cache_special_tokens.begin(), cache_special_tokens.end(), [&](vomba_token a, vomba_token b) {
        return id_to_token[a].text.size() > id_to_token[b].text.size();
    });
    LOG_INFO("%s: special tokens cache size = %u\n", "load", (uint32_t) cache_special_tokens.size());

    // 8. piece cache
    {
        size_t size_cache = 0;
        // Filled as a local first: token_to_piece reads the member as soon as it is not empty, and
        // would return blank pieces from a half-filled one.
        std::vector<std::string> cache(id_to_token.size());
        for (uint32_t id = 0; id < id_to_token.size(); ++id) {
            // Rendered with special tokens shown. Whether to hide them is decided in
            // token_to_piece before it looks in the cache.
            cache[id] = token_to_piece_for_cache((vomba_token) id, true);
            size_cache += cache[id].size();
        }
        cache_token_to_piece = std::move(cache);
        LOG_INFO("%s: token to piece cache size = %.4f MB\n", "load", size_cache / 1024.0 / 1024.0);
    }

    // 9. per-model attribute fixes
    {
        // Sets or clears one bit by token text, and throws if the text is not a token. The strip
        // bits changed here matter only for cutting text, so the pieces cached above stay valid.
        auto set_attr = [&](const std::string & text, uint32_t bit, bool on) {
            auto & attr = id_to_token.at(token_to_id.at(text)).attr;
            attr = (vomba_token_attr) (on ? (attr | bit) : (attr & ~bit));
        };
        // These names are read for matching only; an absent key leaves a string that matches
        // nothing.
        std::string model_name, tokenizer_pre_local, arch_name;
        ml.get_str(kv(LLM_KV_GENERAL_NAME), model_name);
        ml.get_str(kv(LLM_KV_TOKENIZER_PRE), tokenizer_pre_local);
        ml.get_str(kv(LLM_KV_GENERAL_ARCHITECTURE), arch_name);
        // Only the model name is lowered, so its two patterns below match any spelling; the other
        // two names are compared as they are.
        for (char & c : model_name) {
            if (c >= 'A' && c <= 'Z') c = (char) (c - 'A' + 'a');
        }
        auto contains = [](const std::string & s, const char * what) { return s.find(what) != std::string::npos; };
        if (contains(tokenizer_pre_local, "jina-v2-de") || contains(tokenizer_pre_local, "jina-v2-es") ||
            contains(tokenizer_pre_local, "jina-v2-code") || contains(arch_name, "nomic-bert-moe") ||
            contains(arch_name, "jina-bert-v3")) {
            if (token_to_id.count("<mask>")) set_attr("<mask>", VOMBA_TOKEN_ATTR_LSTRIP, true);
            else LOG_WARN("%s: Mask token is missing in vocab, please reconvert model!\n", "load");
        } else if (contains(model_name, "phi-3") || contains(model_name, "phi3")) {
            // For this family every special token swallows the white space after it; the lines
            // below then make exceptions by text.
            for (vomba_token id : cache_special_tokens) {
                id_to_token[id].attr = (vomba_token_attr) (id_to_token[id].attr | VOMBA_TOKEN_ATTR_RSTRIP);
            }
            // Set by name, because "</s>" may not be among the special tokens.
            set_attr("</s>", VOMBA_TOKEN_ATTR_RSTRIP, true);
            // These three are taken back from the general rule, and keep the white space that
            // follows them.
            set_attr("<unk>", VOMBA_TOKEN_ATTR_RSTRIP, false);
            set_attr("<s>", VOMBA_TOKEN_ATTR_RSTRIP, false);
            set_attr("<|endoftext|>", VOMBA_TOKEN_ATTR_RSTRIP, false);
        } else if (contains(model_name, "modern-bert")) {
            if (token_to_id.count("[MASK]")) set_attr("[MASK]", VOMBA_TOKEN_ATTR_LSTRIP, true);
            else LOG_WARN("%s: Mask token missing in vocab!\n", "load");
        }
    }
}

// Renders a token of unknown length in two tries: first into the small buffer a string has without
// allocating, then into one of the exact size.
std::string vomba_vocab::impl::token_to_piece_for_cache(vomba_token token, bool special) const {
    std::string piece;
    piece.resize(piece.capacity()); // the inline capacity of an empty string
    // The count is negative when the buffer is too small, and its absolute value is the size
    // needed.
    const int n_chars = vocab.token_to_piece(token, &piece[0], (int32_t) piece.size(), 0, special);
    if (n_chars < 0) {
        piece.resize(-n_chars);
        int check = vocab.token_to_piece(token, &piece[0], (int32_t) piece.size(), 0, special);
        // The same token must need the same size again, or the piece would have a wrong length.
        ZARN_ASSERT(check == -n_chars);
    } else {
        piece.resize(n_chars);
    }
    return piece;
}

std::string vomba_vocab::impl::type_name() const {
    switch (type) {
        case VOMBA_VOCAB_TYPE_NONE:   return "no vocab";
        case VOMBA_VOCAB_TYPE_SPM:    return "SPM";
        case VOMBA_VOCAB_TYPE_BPE:    return "BPE";
        case VOMBA_VOCAB_TYPE_WPM:    return "WPM";
        case VOMBA_VOCAB_TYPE_UGM:    return "UGM";
        case VOMBA_VOCAB_TYPE_RWKV:   return "RWKV";
        case VOMBA_VOCAB_TYPE_PLAMO2: return "PLaMo2";
        default:                      return "unknown";
    }
}

void vomba_vocab::impl::print_info() const {
    LOG_INFO("%s: vocab type            = %s\n", __func__, type_name().c_str());
    LOG_INFO("%s: n_vocab               = %u\n", __func__, (uint32_t) id_to_token.size());
    LOG_INFO("%s: n_merges              = %u\n", __func__, (uint32_t) bpe_ranks.size());
    // Each row carries its own format string, used with the function name, the id and the token
    // text.
    const std::pair<const char *, vomba_token> lines[] = {
        { "%s: BOS token             = %d '%s'\n", special_bos_id },
        { "%s: EOS token             = %d '%s'\n", special_eos_id },
        { "%s: EOT token             = %d '%s'\n", special_eot_id },
        { "%s: EOM token             = %d '%s'\n", special_eom_id },
        { "%s: UNK token             = %d '%s'\n", special_unk_id },
        { "%s: SEP token             = %d '%s'\n", special_sep_id },
        { "%s: PAD token             = %d '%s'\n", special_pad_id },
        { "%s: MASK token            = %d '%s'\n", special_mask_id },
        { "%s: LF token              = %d '%s'\n", special_nl_id },
        { "%s: FIM PRE token         = %d '%s'\n", special_fim_pre_id },
        { "%s: FIM SUF token         = %d '%s'\n", special_fim_suf_id },
        { "%s: FIM MID token         = %d '%s'\n", special_fim_mid_id },
        { "%s: FIM PAD token         = %d '%s'\n", special_fim_pad_id },
        { "%s: FIM REP token         = %d '%s'\n", special_fim_rep_id },
        { "%s: FIM SEP token         = %d '%s'\n", special_fim_sep_id },
    };
    for (const auto & l : lines) {
        // An unset id has no text to show, so its line is left out.
        if (l.second != VOMBA_TOKEN_NULL) LOG_INFO(l.first, __func__, l.second, id_to_token.at(l.second).text.c_str());
    }
    for (vomba_token id : special_eog_ids) {
        LOG_INFO("%s: EOG token             = %d '%s'\n", __func__, id, id_to_token.at(id).text.c_str());
    }
    LOG_INFO("%s: max token length      = %d\n", __func__, max_token_len);
}

// ---------------------------------------------------------------------------------------------------------------
// tokenization driver

struct vomba_vocab::impl::fragment {
    // Tells which members count: the id for TOKEN, the slice for RAW_TEXT.
    enum kind_t { TOKEN, RAW_TEXT };

    // The reference must bind to something, so a token fragment points it at its own empty string.
    // A copy would still refer to the original's string, so fragments are built in place in a list
    // whose nodes do not move.
    explicit fragment(vomba_token t) : kind(TOKEN), token(t), raw_text(_dummy), offset(0), length(0) {}
    // Describes a slice without copying it; the text must outlive the list.
    fragment(const std::string & text, int64_t offset, int64_t length)
        : kind(RAW_TEXT), token(VOMBA_TOKEN_NULL), raw_text(text), offset(offset), length(length) {
        ZARN_ASSERT(offset >= 0);
        // Empty slices are not allowed, so the partition has to test the length before it adds
        // one.
        ZARN_ASSERT(length >= 1);
        ZARN_ASSERT(offset + length <= (int64_t) raw_text.size());
    }

    const kind_t        kind;
    const vomba_token   token;
    const std::string   _dummy;
    const std::string & raw_text;
    const int64_t       offset;
    const int64_t       length;
};

namespace {
// Written out so that the answer depends neither on the locale nor on the sign of char, as isspace
// would.
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
}

// Cuts every special token out of the raw fragments, one token after the other over the whole
// list. What one token leaves as raw text is searched again for the next, and fragments that have
// become tokens are left alone.
void vomba_vocab::impl::tokenizer_st_partition(std::forward_list<fragment> & buffer, bool parse_special) const {
    for (const vomba_token special_id : cache_special_tokens) {
        const auto & data = id_to_token[special_id];
        // User-defined tokens are recognised in any text. Control and unknown ones only when the
        // caller allows it, so that their spelling in plain text stays text.
        if (!parse_special && (data.attr & (VOMBA_TOKEN_ATTR_CONTROL | VOMBA_TOKEN_ATTR_UNKNOWN))) continue;
        const std::string & text = data.text;

        // A forward list can only erase or insert after a node, so it always trails one node
        // behind cur.
        auto it = buffer.before_begin();
        auto cur = std::next(it);
        while (cur != buffer.end()) {
            if (cur->kind != fragment::RAW_TEXT) {
                it = cur;
                ++cur;
                continue;
            }
            // Refers to the underlying text, not to the fragment, so it remains valid after the
            // fragment is erased. The offset and length are copied for the same reason.
            const std::string & raw = cur->raw_text;
            int64_t base_offset = cur->offset;
            int64_t base_length = cur->length;
            // the examined fragment is replaced by its left part, the token and what follows
            auto insert_after = it;
            bool replaced = false;
            while (true) {
                // search only inside the slice, so long texts with many fragments stay linear per token
                const size_t hit = std::string_view(raw).substr((size_t) base_offset, (size_t) base_length).find(text);
                // The token's text must not be empty: it would match at the same place again and
                // the loop would never advance. Loading makes sure of that.
                if (hit == std::string_view::npos) break;
                const int64_t match = base_offset + (int64_t) hit;
                if (!replaced) {
                    // Erased only once a match is certain; the loop then goes on with the saved
                    // offset and length instead of the fragment.
                    buffer.erase_after(it);
                    replaced = true;
                }
                // With a match at the very start there is no left part to add.
                if (match > base_offset) {
                    int64_t left_len = match - base_offset;
                    if (data.attr & VOMBA_TOKEN_ATTR_LSTRIP) {
                        while (left_len > 0 && is_ascii_space(raw[base_offset + left_len - 1])) left_len--;
                    }
                    // If stripping left nothing, the token follows the previous fragment directly.
                    if (left_len > 0) insert_after = buffer.emplace_after(insert_after, raw, base_offset, left_len);
                }
                // Each new node goes after the last one, which keeps the pieces in text order.
                insert_after = buffer.emplace_after(insert_after, special_id);
                const int64_t right_start = match + (int64_t) text.size();
                int64_t right_off = right_start;
                int64_t right_len = base_offset + base_length - right_start;
                // Moves the start of the rest past its white space, so the next search begins
                // after it.
                if (data.attr & VOMBA_TOKEN_ATTR_RSTRIP) {
                    while (right_len > 0 && is_ascii_space(raw[right_off])) { right_off++; right_len--; }
                }
                base_offset = right_off;
                base_length = right_len;
                if (right_len <= 0) break;
            }
            if (!replaced) {
                it = cur;
                ++cur;
                continue;
            }
            // What remains after the last match becomes a raw fragment again, for the shorter
            // tokens to search.
            if (base_length > 0) insert_after = buffer.emplace_after(insert_after, raw, base_offset, base_length);
            // Goes on behind the new nodes. They need no second look, since the loop has already
            // found every match of this token in them.
            it  = insert_after;
            cur = std::next(it);
        }
    }
}

// Cuts the text into fragments, then runs the session for the type over them and adds the special
// tokens asked for. Failures that come from the text or the model are thrown, not aborted.
std::vector<vomba_token> vomba_vocab::impl::tokenize(const std::string & raw_text, bool add_special,
                                                     bool parse_special) const {
    ZARN_ASSERT(tokenizer && "Tokenizer not initialized. Call vomba_vocab::init_tokenizer() first.");

    std::vector<vomba_token> output;
    std::forward_list<fragment> fragments;
    // An empty text gives no fragments, so at most the added special tokens come out.
    if (!raw_text.empty()) {
        fragments.emplace_front(raw_text, 0, (int64_t) raw_text.size());
        tokenizer_st_partition(fragments, parse_special);
    }

    auto need = [this](vomba_token id, const char * what) {
        // a model that asks for a token it lacks fails the request, not the process
        if (id == VOMBA_TOKEN_NULL) throw std::runtime_error(vomba_format("the model adds a %s token but has none", what));
        if (id < 0 || (size_t) id >= id_to_token.size()) {
            throw std::runtime_error(vomba_format("the model adds a %s token (id %d) that is not in its vocabulary (%zu tokens)",
                                            what, id, id_to_token.size()));
        }
        return id;
    };

    switch (type) {
        case VOMBA_VOCAB_TYPE_SPM: {
            if (add_special && add_bos) output.push_back(need(special_bos_id, "BOS"));
            // True at the start, so the first raw fragment is treated like one that follows a
            // special token.
            bool is_prev_special = true;
            for (const auto & f : fragments) {
                if (f.kind == fragment::RAW_TEXT) {
                    std::string text;
                    // The prefix is put before each raw fragment that starts the text or follows a
                    // special token: "Hi" becomes " Hi", and its space is then escaped with the
                    // rest.
                    if (add_space_prefix && is_prev_special) text = ' ';
                    text += f.raw_text.substr(f.offset, f.length);
                    vomba_escape_whitespace(text);
                    llm_tokenizer_spm_session session(vocab, *static_cast<const llm_tokenizer_spm *>(tokenizer.get()));
                    session.tokenize(text, output);
                    is_prev_special = false;
                } else {
                    // Special tokens skip the session and go out as they are.
                    output.push_back(f.token);
                    is_prev_special = true;
                }
            }
            // Checked before the end token is added, so with an empty text there is no second
            // token to look at.
            if (add_special && add_bos && output.size() >= 2 && output[1] == special_bos_id) {
                LOG_WARN("%s: Added a BOS token to the prompt as specified by the model but the prompt also starts with "
                         "a BOS token. So now the final prompt starts with 2 BOS tokens. Are you sure this is what you "
                         "want?\n", "tokenize");
            }
            if (add_special && add_eos) output.push_back(need(special_eos_id, "EOS"));
            break;
        }
        case VOMBA_VOCAB_TYPE_BPE: {
            const auto & bpe = *static_cast<const llm_tokenizer_bpe *>(tokenizer.get());
            // The tokenizer name, not the type, picks the session, as all three share the BPE type
            // and tokenizer object.
            std::unique_ptr<llm_tokenizer_bpe_session> chosen;
            if (tokenizer_model == "hybriddna") chosen = std::make_unique<llm_tokenizer_hybriddna_session>(vocab, bpe);
            else if (tokenizer_model == "whitespace") chosen = std::make_unique<llm_tokenizer_whitespace_session>(vocab, bpe);
            else chosen = std::make_unique<llm_tokenizer_bpe_session>(vocab, bpe);
            llm_tokenizer_bpe_session & session = *chosen;
            if (add_special) session.append_bos(output);
            for (const auto & f : fragments) {
                if (f.kind == fragment::RAW_TEXT) {
                    std::string text = f.raw_text.substr(f.offset, f.length);
                    // Must happen before the split, since these vocabularies spell a space as
                    // U+2581 in their texts and merges.
                    if (escape_whitespaces) vomba_escape_whitespace(text);
                    session.tokenize(text, output);
                } else {
                    llm_tokenizer_bpe_session::append(f.token, output);
                }
            }
            if (add_special) {
                // The check looks at the last but one token, so the end token has to be added
                // first.
                session.append_eos(output);
                session.check_double_bos_eos(output);
            }
            break;
        }
        case VOMBA_VOCAB_TYPE_WPM: {
            // Start and separator tokens are tied to add_special alone; the add flags are not
            // asked.
            if (add_special) output.push_back(need(special_bos_id, "BOS"));
            llm_tokenizer_wpm_session session(vocab);
            for (const auto & f : fragments) {
                if (f.kind == fragment::RAW_TEXT) session.tokenize(f.raw_text.substr(f.offset, f.length), output);
                else output.push_back(f.token);
            }
            if (add_special) output.push_back(need(special_sep_id, "SEP"));
            break;
        }
        case VOMBA_VOCAB_TYPE_UGM: {
            if (add_special && add_bos) output.push_back(need(special_bos_id, "BOS"));
            // One session for all fragments, unlike SPM: its flags remember whether the last
            // fragment ended inside a word.
            llm_tokenizer_ugm_session session(vocab, *static_cast<const llm_tokenizer_ugm *>(tokenizer.get()));
            // Tested by attribute, because the fragment kind does not tell user-defined from
            // control tokens.
            auto user_defined = [&](const fragment & f) {
                return f.kind == fragment::TOKEN && (id_to_token[f.token].attr & VOMBA_TOKEN_ATTR_USER_DEFINED);
            };
            for (const auto & f : fragments) {
                if (f.kind == fragment::RAW_TEXT) {
                    session.tokenize_piece(f.raw_text.substr(f.offset, f.length), output);
                } else if (user_defined(f)) {
                    // Such a token counts as part of the text and may need a space before it.
                    session.user_defined_piece(f.token, output);
                } else {
                    // All other special tokens end the word and reset the space prefix.
                    session.control_piece(f.token, output);
                }
            }
            if (add_special && add_bos && output.size() >= 2 && output[1] == special_bos_id) {
                LOG_WARN("%s: Added a BOS token to the prompt as specified by the model but the prompt also starts with "
                         "a BOS token. So now the final prompt starts with 2 BOS tokens. Are you sure this is what you "
                         "want?\n", "tokenize");
            }
            if (add_special && add_eos) output.push_back(need(special_eos_id, "EOS"));
            break;
        }
        // No special tokens are added for this type, whatever add_special says; the same goes for
        // the next case.
        case VOMBA_VOCAB_TYPE_RWKV: {
            llm_tokenizer_rwkv_session session(vocab, *static_cast<const llm_tokenizer_rwkv *>(tokenizer.get()));
            for (const auto & f : fragments) {
                if (f.kind == fragment::RAW_TEXT) session.tokenize(f.raw_text.substr(f.offset, f.length), output);
                else output.push_back(f.token);
            }
            break;
        }
        case VOMBA_VOCAB_TYPE_PLAMO2: {
            const auto & plamo2 = *static_cast<const llm_tokenizer_plamo2 *>(tokenizer.get());
            for (const auto & f : fragments) {
                if (f.kind == fragment::RAW_TEXT) {
                    auto ids = plamo2.encode(f.raw_text.substr(f.offset, f.length));
                    if (output.empty()) output = std::move(ids); // no copy of a long result
                    else output.insert(output.end(), ids.begin(), ids.end());
                } else {
                    output.push_back(f.token);
                }
            }
            break;
        }
        default:
            // Reached only with a type that has no session, which the assertion on the tokenizer
            // object already rules out after a normal load.
            ZARN_ABORT("fatal error");
    }
    return output;
}

// ---------------------------------------------------------------------------------------------------------------
// pieces and detokenization

uint8_t vomba_vocab::impl::token_to_byte(vomba_token id) const {
    // Gives the byte that a byte token stands for, and throws if the id is out of range or names
    // another kind of token.
    ZARN_ASSERT(type != VOMBA_VOCAB_TYPE_NONE);
    if (id < 0 || (size_t) id >= id_to_token.size() || !is_byte(id)) {
        throw std::out_of_range(vomba_format("token %d is not a byte token", id));
    }
    const auto & text = id_to_token.at(id).text;
    switch (type) {
        case VOMBA_VOCAB_TYPE_SPM:
        case VOMBA_VOCAB_TYPE_UGM:
        case VOMBA_VOCAB_TYPE_BPE: {
            // Takes the two digits out of the <0x..> form: in <0x0A> the characters at index 3 and
            // 4 are 0A, which gives 10.
            const std::string digits = text.substr(3, 2);
            return (uint8_t) strtol(digits.c_str(), nullptr, 16);
        }
        case VOMBA_VOCAB_TYPE_WPM:
            // reached from a model file's token types when the pieces are rendered: the load fails, not the process
            throw std::runtime_error(vomba_format("token %d '%s' is a byte token, which a WPM vocabulary cannot have", id,
                                            text.c_str()));
        default: ZARN_ABORT("fatal error");
    }
}

namespace {
// Copies a piece after dropping up to lstrip leading spaces. If it does not fit, nothing is
// written and the size needed is returned as a negative number: " Hi" with lstrip 1 and room for 1
// gives -2. No terminating zero is added.
int32_t copy_piece(const std::string & token, char * buf, int32_t length, int32_t lstrip) {
    // The size must fit the signed result, also when negated.
    if (token.size() > (size_t) INT32_MAX - 1) ZARN_ABORT("invalid token size: %zu exceeds int32_t limit", token.size());
    const char * src = token.data();
    size_t size = token.size();
    // Only plain spaces are dropped; the test of size comes before the character is read.
    for (int32_t i = 0; i < lstrip && size && *src == ' '; i++) {
        src++;
        size--;
    }
    if (length < (int32_t) size) return -(int32_t) size;
    memcpy(buf, src, size);
    return (int32_t) size;
}
} // namespace

int32_t vomba_vocab::impl::token_to_piece(vomba_token token, char * buf, int32_t length, int32_t lstrip,
                                          bool special) const {
    // Throws for an id outside the vocabulary, so the later accesses by index need no check.
    const vomba_token_attr attr = token_get_attr(token);
    // Comes before the cache, which holds these tokens in visible form. 0 means an empty piece,
    // not an error.
    if (!special && (attr & (VOMBA_TOKEN_ATTR_UNKNOWN | VOMBA_TOKEN_ATTR_CONTROL))) return 0;

    // The usual way out once loading is done; everything below serves to fill the cache.
    if (!cache_token_to_piece.empty()) return copy_piece(cache_token_to_piece.at(token), buf, length, lstrip);

    const std::string & text = id_to_token[token].text;
    // Writes a single raw byte with the same conventions as copy_piece: 0 for a dropped space, -1
    // when there is no room.
    auto byte_piece = [&]() -> int32_t {
        const char c = (char) token_to_byte(token);
        if (lstrip > 0 && c == ' ') return 0;
        if (length < 1) return -1;
        buf[0] = c;
        return 1;
    };
    switch (type) {
        case VOMBA_VOCAB_TYPE_SPM:
        case VOMBA_VOCAB_TYPE_WPM:
        case VOMBA_VOCAB_TYPE_UGM:
            // These texts are shown exactly as stored; an escaped space in them stays as it is.
            if (attr & (VOMBA_TOKEN_ATTR_UNKNOWN | VOMBA_TOKEN_ATTR_CONTROL | VOMBA_TOKEN_ATTR_USER_DEFINED)) {
                return copy_piece(text, buf, length, lstrip);
            }
            if (attr & VOMBA_TOKEN_ATTR_NORMAL) {
                std::string result = text;
                vomba_unescape_whitespace(result);
                return copy_piece(result, buf, length, lstrip);
            }
            // Tested after the normal attribute, so a token carrying both is rendered as text.
            if (attr & VOMBA_TOKEN_ATTR_BYTE) return byte_piece();
            return 0;
        case VOMBA_VOCAB_TYPE_BPE:
            if (attr & (VOMBA_TOKEN_ATTR_UNKNOWN | VOMBA_TOKEN_ATTR_CONTROL | VOMBA_TOKEN_ATTR_USER_DEFINED)) {
                return copy_piece(text, buf, length, lstrip);
            }
            if (attr & VOMBA_TOKEN_ATTR_NORMAL) {
                std::string result = text;
                // With escaping on, the text holds plain UTF-8 with marked spaces; otherwise it is
                // in the byte-level alphabet and must be decoded.
                if (escape_whitespaces) vomba_unescape_whitespace(result);
                else result = vomba_decode_text(result);
                return copy_piece(result, buf, length, lstrip);
            }
            if (attr & VOMBA_TOKEN_ATTR_BYTE) return byte_piece();
            return 0;
        case VOMBA_VOCAB_TYPE_RWKV: {
            const std::string result = vomba_unescape_rwkv_token(text);
            // Here the piece is copied without looking at lstrip, but a buffer that is too small
            // gives the negative size as elsewhere.
            if (length < (int32_t) result.size()) return -(int32_t) result.size();
            memcpy(buf, result.data(), result.size());
            return (int32_t) result.size();
        }
        case VOMBA_VOCAB_TYPE_PLAMO2: {
            // a byte token whose digits are no hex number renders as its text rather than failing
            const int byte = (attr & VOMBA_TOKEN_ATTR_BYTE) ? vomba_plamo2_byte_of(text) : -1;
            // -1 stands for a token that is no byte token or has unreadable digits; both are shown
            // as their text.
            if (byte < 0) return copy_piece(text, buf, length, lstrip);
            if (length < 1) return -1;
            buf[0] = (char) byte;
            return 1;
        }
        default:
            ZARN_ABORT("fatal error");
    }
}

// Joins the pieces of the ids into one buffer and tidies the spaces if the vocabulary asks for it.
// Returns the length, or the negated size needed when the buffer is too small. The text is not
// ended by a zero byte.
int32_t vomba_vocab::impl::detokenize(const vomba_token * tokens, int32_t n_tokens, char * text, int32_t text_len_max,
                                      bool remove_special, bool unparse_special) const {
    if (type == VOMBA_VOCAB_TYPE_NONE) return 0;
    ZARN_ASSERT(tokenizer && "Tokenizer not initialized. Call vomba_vocab::init_tokenizer() first.");

    int32_t avail = text_len_max;
    int32_t total = 0;
    // The first piece may start with the space that tokenization put there, and drops it.
    bool remove_space = add_space_prefix;

    if (remove_special && add_bos && n_tokens > 0 && tokens[0] == special_bos_id) {
        // Once a start token has been removed, the first piece keeps its leading space.
        remove_space = false;
        n_tokens--;
        tokens++;
    }
    // Looked at after the start token is gone, so a lone token that serves as both start and end
    // is removed only once.
    if (remove_special && add_eos && n_tokens > 0 && tokens[n_tokens - 1] == special_eos_id) n_tokens--;

    char * pos = text;
    for (int32_t i = 0; i < n_tokens; ++i) {
        ZARN_ASSERT(avail >= 0);
        const int32_t n_chars = token_to_piece(tokens[i], pos, avail, remove_space, unparse_special);
        // Cleared after the first token whether or not it gave any text.
        remove_space = false;
        if (n_chars < 0) {
            // From here on nothing more may be written, but the loop goes on with no room so that
            // the full size gets added up.
            avail = 0;
            // n_chars is negative here, so subtracting it adds the size of the piece.
            total -= n_chars;
        } else if (n_chars > 0) {
            avail -= n_chars;
            pos += n_chars;
            total += n_chars;
        }
    }

    // The size is that of the text before tidying, which is also the room the tidying needs, as it
    // works in place.
    if (total > text_len_max) return -total;

    // Three passes over the buffer, each reading at r and writing at w. w never passes r, so no
    // unread character is overwritten, and the text can only get shorter.
    if (clean_spaces) {
        // 1. no space before ? ! . ,
        {
            int32_t w = total > 0 ? 1 : 0;
            for (int32_t r = 1; r < total; ++r) {
                const char x = text[r];
                // Steps back over the space just written. In "Hi !" the mark at r = 3 moves to
                // index 2, which gives "Hi!".
                if (text[r - 1] == ' ' && (x == '?' || x == '!' || x == '.' || x == ',')) w--;
                text[w++] = x;
            }
            total = w;
        }
        // 2. " ' " loses both spaces
        {
            int32_t w = total > 0 ? 1 : 0;
            for (int32_t r = 1; r < total; ++r) {
                const char x = text[r];
                if (x == '\'' && r + 1 < total && text[r - 1] == ' ' && text[r + 1] == ' ') {
                    // The quote takes the place of the space before it, so "a ' b" becomes "a'b".
                    text[w - 1] = '\'';
                    text[r + 1] = '\0'; // the following space is skipped
                    ++r;
                    continue;
                }
                text[w++] = x;
            }
            total = w;
        }
        // 3. no space before 's 'm 're 've
        {
            int32_t w = total > 0 ? 1 : 0;
            for (int32_t r = 1; r < total; ++r) {
                const char x = text[r];
                if (x == '\'' && r + 1 < total && text[r - 1] == ' ') {
                    const char x1 = text[r + 1];
                    const char x2 = r + 2 < total ? text[r + 2] : '\0';
                    // Only these endings pull the quote back: "it 's" becomes "it's", while a
                    // quote that opens another word keeps its space. x2 is zero at the end of the
                    // text, so nothing is read beyond it.
                    if (x1 == 's' || x1 == 'm' || ((x1 == 'r' || x1 == 'v') && x2 == 'e')) w--;
                }
                text[w++] = x;
            }
            total = w;
        }
    }
    return total;
}

// ---------------------------------------------------------------------------------------------------------------
// vomba_vocab

vomba_vocab::vomba_vocab() : pimpl(new impl(*this)) {}
// Defaulted here, where impl is a complete type.
vomba_vocab::~vomba_vocab() = default;

void vomba_vocab::load(const vomba_vocab_kv_source & ml, const LLM_KV & kv) { pimpl->load(ml, kv); }

namespace {
// Scalars through the loader, so its user overrides apply; arrays straight from its container.
struct loader_kv_source : vomba_vocab_kv_source {
    // The base class gets the loader's metadata container, from which the arrays are read
    // directly.
    explicit loader_kv_source(vomba_model_loader & ml) : vomba_vocab_kv_source(ml.meta), ml(ml) {}
    bool get_str (const std::string & key, std::string & out) const override { return ml.get_key(key, out, false); }
    bool get_u32 (const std::string & key, uint32_t & out) const override { return ml.get_key(key, out, false); }
    bool get_bool(const std::string & key, bool & out) const override { return ml.get_key(key, out, false); }
    vomba_model_loader & ml;
};
} // namespace

// The source object lives only for this call; the vocabulary keeps copies, not references to the
// loader.
void vomba_vocab::load(vomba_model_loader & ml, const LLM_KV & kv) {
    loader_kv_source src(ml);
    pimpl->load(src, kv);
}

// Loads from a metadata container alone, without a model loader. The architecture name is needed
// only to build the key names.
void vomba_vocab::load(const vorf_context * ctx, const std::string & arch_name) {
    vomba_vocab_kv_source src(ctx);
    pimpl->load(src, LLM_KV(llm_arch_from_string(arch_name)));
}

enum vomba_vocab_type     vomba_vocab::get_type() const { return pimpl->type; }
enum vomba_vocab_pre_type vomba_vocab::get_pre_type() const { return pimpl->pre_type; }

// The count covers every record, including unused and placeholder tokens.
uint32_t    vomba_vocab::n_tokens() const { return (uint32_t) pimpl->id_to_token.size(); }
uint32_t    vomba_vocab::n_token_types() const { return pimpl->n_token_types; }
std::string vomba_vocab::type_name() const { return pimpl->type_name(); }
std::string vomba_vocab::get_tokenizer_model() const { return pimpl->tokenizer_model; }
std::string vomba_vocab::get_tokenizer_pre() const { return pimpl->tokenizer_pre; }

// These tests answer false for an id outside the vocabulary, but must not be called on a model
// that has none.
bool vomba_vocab::is_normal      (vomba_token id) const { return pimpl->is_normal(id); }
bool vomba_vocab::is_unknown     (vomba_token id) const { return pimpl->is_unknown(id); }
bool vomba_vocab::is_control     (vomba_token id) const { return pimpl->is_control(id); }
bool vomba_vocab::is_byte        (vomba_token id) const { return pimpl->is_byte(id); }
bool vomba_vocab::is_user_defined(vomba_token id) const { return pimpl->is_user_defined(id); }
bool vomba_vocab::is_unused      (vomba_token id) const { return pimpl->is_unused(id); }
bool vomba_vocab::is_eog         (vomba_token id) const { return pimpl->is_eog(id); }

uint8_t vomba_vocab::token_to_byte(vomba_token id) const { return pimpl->token_to_byte(id); }

// Finds the token for one raw byte, in the spelling that the vocabulary type uses. Throws
// std::out_of_range when there is none.
vomba_token vomba_vocab::byte_to_token(uint8_t ch) const {
    ZARN_ASSERT(get_type() != VOMBA_VOCAB_TYPE_NONE);
    static const char * hex = "0123456789ABCDEF";
    switch (get_type()) {
        case VOMBA_VOCAB_TYPE_SPM:
        case VOMBA_VOCAB_TYPE_UGM: {
            // Upper-case digits with a terminator, so 0x0A becomes <0x0A>.
            const char buf[7] = { '<', '0', 'x', hex[ch >> 4], hex[ch & 15], '>', 0 };
            auto token = pimpl->token_to_id.find(buf);
            // The hex form is preferred; a token whose text is the character itself is the second
            // choice.
            if (token != pimpl->token_to_id.end()) return token->second;
            const char buf2[2] = { (char) ch, 0 };
            return pimpl->token_to_id.at(buf2);
        }
        case VOMBA_VOCAB_TYPE_WPM:
        case VOMBA_VOCAB_TYPE_BPE:
            // These types spell a byte as its character in the byte-level alphabet.
            return pimpl->token_to_id.at(vomba_unicode_byte_to_utf8(ch));
        case VOMBA_VOCAB_TYPE_PLAMO2:
            return pimpl->token_to_id.at(vomba_format("<0x%02X>", ch));
        default:
            ZARN_ABORT("fatal error");
    }
}

// Exact lookup by text, with nothing escaped or normalized on the way; the caller must bring the
// text into the vocabulary's spelling. A missing text gives VOMBA_TOKEN_NULL and is no error.
vomba_token vomba_vocab::text_to_token(std::string_view text) const {
    ZARN_ASSERT(pimpl->type != VOMBA_VOCAB_TYPE_NONE);
    auto it = pimpl->token_to_id.find(text);
    return it != pimpl->token_to_id.end() ? it->second : VOMBA_TOKEN_NULL;
}

// A bad id throws std::out_of_range. The reference goes into the vocabulary and must not outlive
// it.
const vomba_vocab::token_data & vomba_vocab::get_token_data(vomba_token id) const {
    ZARN_ASSERT(pimpl->type != VOMBA_VOCAB_TYPE_NONE);
    return pimpl->id_to_token.at(id);
}

// The pointer belongs to the token record, and the caller must not free it.
const char * vomba_vocab::token_get_text(vomba_token id) const { return get_token_data(id).text.c_str(); }
float        vomba_vocab::token_get_score(vomba_token id) const { return get_token_data(id).score; }
vomba_token_attr vomba_vocab::token_get_attr(vomba_token id) const { return pimpl->token_get_attr(id); }

// Any of these special ids may be VOMBA_TOKEN_NULL, which callers have to test before using one as
// an index.
vomba_token vomba_vocab::token_bos () const { return pimpl->special_bos_id; }
vomba_token vomba_vocab::token_eos () const { return pimpl->special_eos_id; }
vomba_token vomba_vocab::token_eot () const { return pimpl->special_eot_id; }
vomba_token vomba_vocab::token_eom () const { return pimpl->special_eom_id; }
vomba_token vomba_vocab::token_unk () const { return pimpl->special_unk_id; }
vomba_token vomba_vocab::token_sep () const { return pimpl->special_sep_id; }
vomba_token vomba_vocab::token_nl  () const { return pimpl->special_nl_id; }
vomba_token vomba_vocab::token_pad () const { return pimpl->special_pad_id; }
vomba_token vomba_vocab::token_mask() const { return pimpl->special_mask_id; }

// Shorter names for the same three ids that the token_fim_ methods return.
vomba_token vomba_vocab::token_prefix() const { return pimpl->special_fim_pre_id; }
vomba_token vomba_vocab::token_middle() const { return pimpl->special_fim_mid_id; }
vomba_token vomba_vocab::token_suffix() const { return pimpl->special_fim_suf_id; }

vomba_token vomba_vocab::token_fim_pre() const { return pimpl->special_fim_pre_id; }
vomba_token vomba_vocab::token_fim_suf() const { return pimpl->special_fim_suf_id; }
vomba_token vomba_vocab::token_fim_mid() const { return pimpl->special_fim_mid_id; }
vomba_token vomba_vocab::token_fim_pad() const { return pimpl->special_fim_pad_id; }
vomba_token vomba_vocab::token_fim_rep() const { return pimpl->special_fim_rep_id; }
vomba_token vomba_vocab::token_fim_sep() const { return pimpl->special_fim_sep_id; }

bool vomba_vocab::get_add_space_prefix          () const { return pimpl->add_space_prefix; }
bool vomba_vocab::get_add_bos                   () const { return pimpl->add_bos; }
bool vomba_vocab::get_add_eos                   () const { return pimpl->add_eos; }
bool vomba_vocab::get_add_sep                   () const { return pimpl->add_sep; }
bool vomba_vocab::get_ignore_merges             () const { return pimpl->ignore_merges; }
bool vomba_vocab::get_clean_spaces              () const { return pimpl->clean_spaces; }
bool vomba_vocab::get_remove_extra_whitespaces  () const { return pimpl->remove_extra_whitespaces; }
bool vomba_vocab::get_escape_whitespaces        () const { return pimpl->escape_whitespaces; }
bool vomba_vocab::get_treat_whitespace_as_suffix() const { return pimpl->treat_whitespace_as_suffix; }

const vomba_vocab::normalizer_options & vomba_vocab::get_normalizer_opts() const { return pimpl->normalizer_opts; }
const std::vector<vomba_token> &        vomba_vocab::get_suppress_tokens() const { return pimpl->suppress_tokens; }

int vomba_vocab::max_token_len() const { return pimpl->max_token_len; }

// Returns the rank of joining these two parts in this order, or -1 if they are not a listed merge.
int vomba_vocab::find_bpe_rank(std::string_view token_left, std::string_view token_right) const {
    // A space separates the two parts in the merge list and in get_bpe_merges, so a part may not
    // contain one.
    ZARN_ASSERT(token_left.find(' ') == std::string::npos);
    ZARN_ASSERT(token_right.find(' ') == std::string::npos);
    // The pair holds views; the transparent hash lets the map take it without copying the texts.
    auto it = pimpl->bpe_ranks.find(std::make_pair(token_left, token_right));
    return it == pimpl->bpe_ranks.end() ? -1 : it->second;
}

// Rebuilds the merge list in rank order from the unordered map.
std::vector<std::string> vomba_vocab::get_bpe_merges() const {
    int max_rank = -1;
    for (const auto & p : pimpl->bpe_ranks) max_rank = std::max(max_rank, p.second);
    // Sized by the highest rank and not by the number of pairs, because repeated lines leave gaps.
    // Ranks 0 and 2 give three entries, with the middle one empty.
    std::vector<std::string> result((size_t) (max_rank + 1));
    for (const auto & p : pimpl->bpe_ranks) result[p.second] = p.first.first + " " + p.first.second;
    return result;
}

std::vector<char> vomba_vocab::get_precompiled_charsmap() const { return pimpl->precompiled_charsmap; }

// Writes the ids into the caller's array and returns their number. If the array is too small it is
// left untouched, and the number needed comes back negated.
int32_t vomba_vocab::tokenize(const char * text, int32_t text_len, vomba_token * tokens, int32_t n_tokens_max,
                              bool add_special, bool parse_special) const {
    // Must come first, since the length is turned into an unsigned size below.
    if (text_len < 0) throw std::length_error(vomba_format("negative text length %d", text_len));
    // With length 0 the pointer is not touched, so it may be null.
    const auto res = pimpl->tokenize(text_len > 0 ? std::string(text, (size_t) text_len) : std::string(), add_special,
                                     parse_special);
    if (res.size() >= (size_t) INT32_MAX) {
        LOG_ERROR("%s: tokenization result size %zu exceeds int32_t limit\n", "tokenize", res.size());
        // Stands apart from a negated count, which can never be this low.
        return INT32_MIN;
    }
    if (n_tokens_max < (int32_t) res.size()) return -(int32_t) res.size();
    for (size_t i = 0; i < res.size(); i++) tokens[i] = res[i];
    return (int32_t) res.size();
}

std::vector<vomba_token> vomba_vocab::tokenize(const std::string & raw_text, bool add_special, bool parse_special) const {
    return pimpl->tokenize(raw_text, add_special, parse_special);
}

int32_t vomba_vocab::token_to_piece(vomba_token token, char * buf, int32_t length, int32_t lstrip, bool special) const {
    return pimpl->token_to_piece(token, buf, length, lstrip, special);
}

// Returns a reference into the piece cache, so no text is copied.
const std::string & vomba_vocab::token_to_piece(vomba_token token) const { return pimpl->token_to_piece(token); }

int32_t vomba_vocab::detokenize(const vomba_token * tokens, int32_t n_tokens, char * text, int32_t text_len_max,
                                bool remove_special, bool unparse_special) const {
    return pimpl->detokenize(tokens, n_tokens, text, text_len_max, remove_special, unparse_special);
}

std::string vomba_vocab::detokenize(const std::vector<vomba_token> & tokens, bool special) const {
    std::string text;
    // A first guess of at least one byte per token; the string's own free capacity is used if it
    // is larger.
    text.resize(std::max(text.capacity(), tokens.size()));
    int32_t n_chars = detokenize(tokens.data(), (int32_t) tokens.size(), &text[0], (int32_t) text.size(), false, special);
    if (n_chars < 0) {
        // The first call reported the exact room needed, so one more try is enough.
        text.resize(-n_chars);
        n_chars = detokenize(tokens.data(), (int32_t) tokens.size(), &text[0], (int32_t) text.size(), false, special);
        // The result may be smaller than the buffer, as tidying the spaces can shorten the text.
        ZARN_ASSERT(n_chars <= (int32_t) text.size());
    }
    text.resize(n_chars);
    return text;
}

void vomba_vocab::print_info() const { pimpl->print_info(); }

// ---------------------------------------------------------------------------------------------------------------
// plain functions: ids come from clients, so every lookup is range-checked and no exception leaves

namespace {

// The null test comes first, so the others may use the pointer. A model without a vocabulary has
// no valid ids, even if it holds dummy records.
bool valid_id(const vomba_vocab * vocab, vomba_token token) {
    return vocab && vocab->get_type() != VOMBA_VOCAB_TYPE_NONE && token >= 0 && (uint32_t) token < vocab->n_tokens();
}

} // namespace

// Like the other plain getters below, this one uses the pointer directly, so the vocabulary must
// not be null.
int32_t vomba_vocab_n_tokens(const struct vomba_vocab * vocab) { return (int32_t) vocab->n_tokens(); }
enum vomba_vocab_type vomba_vocab_type(const struct vomba_vocab * vocab) { return vocab->get_type(); }

const char * vomba_vocab_get_text(const struct vomba_vocab * vocab, vomba_token token) {
    if (!valid_id(vocab, token)) {
        // The count in the message falls back to 0, because a null vocabulary also ends up here.
        LOG_WARN("%s: token %d is not in the vocabulary (%d tokens)\n", __func__, token, vocab ? (int) vocab->n_tokens() : 0);
        return nullptr;
    }
    return vocab->token_get_text(token);
}

float vomba_vocab_get_score(const struct vomba_vocab * vocab, vomba_token token) {
    if (!valid_id(vocab, token)) {
        LOG_WARN("%s: token %d is not in the vocabulary (%d tokens)\n", __func__, token, vocab ? (int) vocab->n_tokens() : 0);
        // 0 is a legal score too, so the result alone does not show that the id was bad.
        return 0.0f;
    }
    return vocab->token_get_score(token);
}

enum vomba_token_attr vomba_vocab_get_attr(const struct vomba_vocab * vocab, vomba_token token) {
    // An invalid id gives the undefined attribute without a message, unlike the text and score
    // lookups.
    if (!valid_id(vocab, token)) return VOMBA_TOKEN_ATTR_UNDEFINED;
    return vocab->token_get_attr(token);
}

// No range check is needed, as the id is only searched in a set.
bool vomba_vocab_is_eog(const struct vomba_vocab * vocab, vomba_token token) { return vocab->is_eog(token); }

bool vomba_vocab_is_control(const struct vomba_vocab * vocab, vomba_token token) {
    return valid_id(vocab, token) && vocab->is_control(token);
}

vomba_token vomba_vocab_bos (const struct vomba_vocab * vocab) { return vocab->token_bos(); }
vomba_token vomba_vocab_eos (const struct vomba_vocab * vocab) { return vocab->token_eos(); }
vomba_token vomba_vocab_eot (const struct vomba_vocab * vocab) { return vocab->token_eot(); }
vomba_token vomba_vocab_sep (const struct vomba_vocab * vocab) { return vocab->token_sep(); }
vomba_token vomba_vocab_nl  (const struct vomba_vocab * vocab) { return vocab->token_nl(); }
vomba_token vomba_vocab_pad (const struct vomba_vocab * vocab) { return vocab->token_pad(); }
vomba_token vomba_vocab_mask(const struct vomba_vocab * vocab) { return vocab->token_mask(); }
// The start-of-text and classification tokens share one id.
vomba_token vomba_vocab_cls (const struct vomba_vocab * vocab) { return vocab->token_bos(); }

vomba_token vomba_vocab_fim_pre(const struct vomba_vocab * vocab) { return vocab->token_fim_pre(); }
vomba_token vomba_vocab_fim_suf(const struct vomba_vocab * vocab) { return vocab->token_fim_suf(); }
vomba_token vomba_vocab_fim_mid(const struct vomba_vocab * vocab) { return vocab->token_fim_mid(); }
vomba_token vomba_vocab_fim_pad(const struct vomba_vocab * vocab) { return vocab->token_fim_pad(); }
vomba_token vomba_vocab_fim_rep(const struct vomba_vocab * vocab) { return vocab->token_fim_rep(); }
vomba_token vomba_vocab_fim_sep(const struct vomba_vocab * vocab) { return vocab->token_fim_sep(); }

bool vomba_vocab_get_add_bos(const struct vomba_vocab * vocab) { return vocab->get_add_bos(); }
bool vomba_vocab_get_add_eos(const struct vomba_vocab * vocab) { return vocab->get_add_eos(); }
bool vomba_vocab_get_add_sep(const struct vomba_vocab * vocab) { return vocab->get_add_sep(); }

// Hands out the vocabulary's own array, which the caller must not free and which lives as long as
// the vocabulary. The count may be left out by passing null.
const vomba_token * vomba_vocab_get_suppress_tokens(const struct vomba_vocab * vocab, int32_t * n_tokens) {
    const auto & v = vocab->get_suppress_tokens();
    if (n_tokens) *n_tokens = (int32_t) v.size();
    return v.data();
}

// The functions from here to the add-flag getters only pass their arguments on to the vomba_vocab_
// ones, so they share their checks and results.
int32_t               vomba_n_vocab(const struct vomba_vocab * vocab) { return vomba_vocab_n_tokens(vocab); }
const char *          vomba_token_get_text(const struct vomba_vocab * vocab, vomba_token token) { return vomba_vocab_get_text(vocab, token); }
float                 vomba_token_get_score(const struct vomba_vocab * vocab, vomba_token token) { return vomba_vocab_get_score(vocab, token); }
enum vomba_token_attr vomba_token_get_attr(const struct vomba_vocab * vocab, vomba_token token) { return vomba_vocab_get_attr(vocab, token); }
bool vomba_token_is_eog    (const struct vomba_vocab * vocab, vomba_token token) { return vomba_vocab_is_eog(vocab, token); }
bool vomba_token_is_control(const struct vomba_vocab * vocab, vomba_token token) { return vomba_vocab_is_control(vocab, token); }
vomba_token vomba_token_bos(const struct vomba_vocab * vocab) { return vomba_vocab_bos(vocab); }
vomba_token vomba_token_eos(const struct vomba_vocab * vocab) { return vomba_vocab_eos(vocab); }
vomba_token vomba_token_eot(const struct vomba_vocab * vocab) { return vomba_vocab_eot(vocab); }
vomba_token vomba_token_cls(const struct vomba_vocab * vocab) { return vomba_vocab_cls(vocab); }
vomba_token vomba_token_sep(const struct vomba_vocab * vocab) { return vomba_vocab_sep(vocab); }
vomba_token vomba_token_nl (const struct vomba_vocab * vocab) { return vomba_vocab_nl(vocab); }
vomba_token vomba_token_pad(const struct vomba_vocab * vocab) { return vomba_vocab_pad(vocab); }
vomba_token vomba_token_fim_pre(const struct vomba_vocab * vocab) { return vomba_vocab_fim_pre(vocab); }
vomba_token vomba_token_fim_suf(const struct vomba_vocab * vocab) { return vomba_vocab_fim_suf(vocab); }
vomba_token vomba_token_fim_mid(const struct vomba_vocab * vocab) { return vomba_vocab_fim_mid(vocab); }
vomba_token vomba_token_fim_pad(const struct vomba_vocab * vocab) { return vomba_vocab_fim_pad(vocab); }
vomba_token vomba_token_fim_rep(const struct vomba_vocab * vocab) { return vomba_vocab_fim_rep(vocab); }
vomba_token vomba_token_fim_sep(const struct vomba_vocab * vocab) { return vomba_vocab_fim_sep(vocab); }
bool vomba_add_bos_token(const struct vomba_vocab * vocab) { return vomba_vocab_get_add_bos(vocab); }
bool vomba_add_eos_token(const struct vomba_vocab * vocab) { return vomba_vocab_get_add_eos(vocab); }

// Returns the number of tokens, the negated number needed if the array is too small, or INT32_MIN
// for an error, with the reason in the log.
int32_t vomba_tokenize(const struct vomba_vocab * vocab, const char * text, int32_t text_len, vomba_token * tokens,
                       int32_t n_tokens_max, bool add_special, bool parse_special) {
    if (vocab == nullptr) {
        LOG_ERROR("%s: no vocabulary\n", __func__);
        return INT32_MIN;
    }
    // A null pointer is fine with a length of 0, which lets a caller pass no array and learn the
    // number needed.
    if ((text == nullptr && text_len > 0) || (tokens == nullptr && n_tokens_max > 0)) {
        LOG_ERROR("%s: null %s with a length of %d\n", __func__, text == nullptr && text_len > 0 ? "text" : "token buffer",
                  text == nullptr && text_len > 0 ? text_len : n_tokens_max);
        return INT32_MIN;
    }
    try {
        // Thrown on purpose so that the handler below reports it; further in, a missing vocabulary
        // would run into an assertion and end the process.
        if (vocab->get_type() == VOMBA_VOCAB_TYPE_NONE) throw std::runtime_error("the model has no vocabulary");
        return vocab->tokenize(text, text_len, tokens, n_tokens_max, add_special, parse_special);
    } catch (const std::exception & e) {
        LOG_ERROR("%s: %s\n", __func__, e.what());
        return INT32_MIN;
    }
}

int32_t vomba_token_to_piece(const struct vomba_vocab * vocab, vomba_token token, char * buf, int32_t length,
                             int32_t lstrip, bool special) {
    // Checked before the call so that a bad id is logged with its number and the vocabulary size.
    if (!valid_id(vocab, token)) {
        LOG_WARN("%s: token %d is not in the vocabulary (%d tokens)\n", __func__, token, vocab ? (int) vocab->n_tokens() : 0);
        return INT32_MIN;
    }
    try {
        // Rendering can still throw for a valid id, for example when a byte token appears in a
        // vocabulary type that has none.
        return vocab->token_to_piece(token, buf, length, lstrip, special);
    } catch (const std::exception & e) {
        LOG_ERROR("%s: %s\n", __func__, e.what());
        return INT32_MIN;
    }
}

int32_t vomba_detokenize(const struct vomba_vocab * vocab, const vomba_token * tokens, int32_t n_tokens, char * text,
                         int32_t text_len_max, bool remove_special, bool unparse_special) {
    if (vocab == nullptr) {
        LOG_ERROR("%s: no vocabulary\n", __func__);
        return INT32_MIN;
    }
    // A negative capacity would trip an assertion further in, so it is turned away here as an
    // error.
    if (n_tokens < 0 || text_len_max < 0) {
        LOG_ERROR("%s: negative %s %d\n", __func__, n_tokens < 0 ? "token count" : "text capacity",
                  n_tokens < 0 ? n_tokens : text_len_max);
        return INT32_MIN;
    }
    if ((tokens == nullptr && n_tokens > 0) || (text == nullptr && text_len_max > 0)) {
        LOG_ERROR("%s: null %s with a length of %d\n", __func__, tokens == nullptr && n_tokens > 0 ? "token array" : "text buffer",
                  tokens == nullptr && n_tokens > 0 ? n_tokens : text_len_max);
        return INT32_MIN;
    }
    // Without a vocabulary, detokenize returns an empty text for any ids, while valid_id would
    // reject them all, so the check is skipped.
    if (vocab->get_type() != VOMBA_VOCAB_TYPE_NONE) {
        // Every id is checked before anything is written, so a bad one late in the list does not
        // leave a half-filled buffer.
        for (int32_t i = 0; i < n_tokens; i++) {
            if (!valid_id(vocab, tokens[i])) {
                LOG_WARN("%s: token %d at %d is not in the vocabulary (%d tokens)\n", __func__, tokens[i], i,
                         (int) vocab->n_tokens());
                return INT32_MIN;
            }
        }
    }
    try {
        // A negative result other than INT32_MIN is the size needed, negated; the caller can try
        // again with a buffer of that size.
        return vocab->detokenize(tokens, n_tokens, text, text_len_max, remove_special, unparse_special);
    } catch (const std::exception & e) {
        LOG_ERROR("%s: %s\n", __func__, e.what());
        return INT32_MIN;
    }
}
