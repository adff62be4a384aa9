// Cuts text into parts before byte pair merging, in two ways: at white space, or at DNA tags whose
// content is looked up in chunks of fixed length. Neither function knows the merging itself: the
// caller passes it in as a callback that appends to the same output, so calls must be made in text
// order.
#define ZARN_FILE "src/vomba-vocab"
#include "vomba-vocab-tokenizers.h"

#include "unicode.h"
#include "zarn.h"

// ---------------------------------------------------------------------------------------------------------------
// words cut at white space

void vomba_tokenize_whitespace(const vomba_vocab & vocab, const std::string & text, std::vector<vomba_token> & output,
                               const vomba_bpe_tokenize_fn & bpe) {
    // Lower case is applied here, one code point at a time, before the word reaches the callback.
    const bool lowercase = vocab.get_normalizer_opts().lowercase;
    std::string word;
    for (const uint32_t cpt : vomba_unicode_cpts_from_utf8(text)) {
        if (vomba_unicode_cpt_flags_from_cpt(cpt).is_whitespace()) {
            // Consecutive or leading white space leaves the word empty, and no call is made for
            // it.
            if (!word.empty()) bpe(word, output);
            word.clear();
            continue;
        }
        word += vomba_cpt_to_utf8_lenient(lowercase ? vomba_unicode_tolower(cpt) : cpt);
    }
    // The last word has no white space after it to trigger the call in the loop.
    if (!word.empty()) bpe(word, output);
}

// ---------------------------------------------------------------------------------------------------------------
// DNA sequences between tags, cut into k-mers

namespace {

// The marker sets a k-mer's key apart from ordinary text with the same letters. Loading strips it
// from the token records but not from the lookup keys, so it must be appended here.
const std::string & dna_kmer_marker() {
    static const std::string marker = "\xEE\x80\x80"; // U+E000
    return marker;
}

} // namespace

// Cuts the sequence into chunks of k bytes, each giving exactly one token. With k = 6, "acgtacgta"
// becomes ACGTAC and GTA, the latter filled up to GTAAAA. k must be positive, as the loop advances
// by it.
void vomba_emit_dna_kmers(const vomba_vocab & vocab, const std::string & sequence, int k, vomba_token oov,
                    std::vector<vomba_token> & output) {
    std::string seq = sequence;
    for (char & c : seq) {
        if (c >= 'a' && c <= 'z') c = (char) (c - 'a' + 'A');
    }
    const size_t kk = (size_t) k;
    auto lookup = [&](std::string kmer) {
        kmer += dna_kmer_marker();
        const vomba_token id = vocab.text_to_token(kmer);
        // An unlisted chunk, for example one with a letter other than A, C, G and T, becomes the
        // caller's fallback token.
        output.push_back(id == VOMBA_TOKEN_NULL ? oov : id);
    };
    size_t pos = 0;
    for (; pos + kk <= seq.size(); pos += kk) lookup(seq.substr(pos, kk));
    if (pos < seq.size()) {
        std::string rest = seq.substr(pos);
        // The keys are looked up at full length, so the short rest is padded with A.
        rest.resize(kk, 'A');
        lookup(rest);
    }
}

void vomba_tokenize_hybriddna(const vomba_vocab & vocab, const std::string & text, std::vector<vomba_token> & output,
                              const vomba_bpe_tokenize_fn & bpe) {
    static const std::string open_tag  = "<dna>";
    static const std::string close_tag = "</dna>";
    const vomba_token open_id  = vocab.text_to_token(open_tag);
    const vomba_token close_id = vocab.text_to_token(close_tag);
    const vomba_token oov_id   = vocab.text_to_token("<oov>");
    // Unless both tags and the fallback token exist, the whole text is treated as ordinary text,
    // tags included.
    if (open_id == VOMBA_TOKEN_NULL || close_id == VOMBA_TOKEN_NULL || oov_id == VOMBA_TOKEN_NULL) {
        bpe(text, output);
        return;
    }

    size_t pos = 0;
    while (pos < text.size()) {
        const size_t open = text.find(open_tag, pos);
        if (open == std::string::npos) break;
        // Adjacent sequences have no text between them, and the callback is not called with an
        // empty part.
        if (open > pos) bpe(text.substr(pos, open - pos), output);
        output.push_back(open_id);

        const size_t start = open + open_tag.size();
        const size_t close = text.find(close_tag, start);
        // Without a closing tag, the sequence takes the rest of the text.
        const size_t end   = close == std::string::npos ? text.size() : close;
        vomba_emit_dna_kmers(vocab, text.substr(start, end - start), 6, oov_id, output);
        if (close == std::string::npos) {
            pos = text.size(); // an unclosed sequence runs to the end and gets no close tag
            break;
        }
        output.push_back(close_id);
        pos = close + close_tag.size();
    }
    // Handles the text after the last closing tag, or the whole text when it holds no opening tag.
    if (pos < text.size()) bpe(text.substr(pos), output);
}
