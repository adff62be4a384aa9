/*
 * Turns the results of finished tasks into response JSON, and raw text into token prompts for
 * infill and reranking. The two response builders share the model name and usage helpers and
 * report token counts summed over their inputs. The prompt builders assemble token sequences in
 * which the order of pieces and marker tokens matters, and the infill one also trims its parts to
 * the batch and context sizes. The remaining functions turn logits into probabilities and tokens
 * into printable text. Apart from a few infill token pieces kept after the first call, nothing is
 * remembered between calls.
 */
#include "server-outputs.h"

#include "server-schema.h"

#include "log.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <stdexcept>

// The precision of 12 cuts longer function names, so the column keeps its width. At least one
// argument must follow the format, because __VA_ARGS__ comes after a comma.
#define SRV_DBG(fmt, ...) LOG_DBG("srv  %12.*s: " fmt, 12, __func__, __VA_ARGS__)

// Each three bytes become four characters, and a shorter tail is padded with '=' to a full group.
// The reserve is the exact final length: 4 bytes give (4 + 2) / 3 * 4 = 8.
std::string base64_encode(const unsigned char * data, size_t n) {
    static const char k_chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((n + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        const uint32_t v = (uint32_t) data[i] << 16 | (uint32_t) data[i + 1] << 8 | data[i + 2];
        out += k_chars[v >> 18 & 63];
        out += k_chars[v >> 12 & 63];
        out += k_chars[v >> 6 & 63];
        out += k_chars[v & 63];
    }
    // One or two bytes are left, and the missing ones count as zero bits. The single byte 0x4D
    // gives v = 0x4D0000, hence indices 19 and 16 and the text "TQ==".
    if (i < n) {
        const bool     two = i + 1 < n;
        const uint32_t v   = (uint32_t) data[i] << 16 | (two ? (uint32_t) data[i + 1] << 8 : 0);
        out += k_chars[v >> 18 & 63];
        out += k_chars[v >> 12 & 63];
        out += two ? k_chars[v >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

namespace {

// The request's own model name is echoed back if it is a string; a missing or differently typed
// one falls back to model_name.
std::string model_of(const json & request, const std::string & model_name) {
    if (request.is_object() && request.contains("model") && request.at("model").is_string()) {
        return request.at("model").get<std::string>();
    }
    return model_name;
}

// Nothing is generated for embeddings or reranking, so the total equals the prompt count.
json usage_of(int64_t n) {
    return json{ { "prompt_tokens", n }, { "total_tokens", n } };
}

} // namespace

// The index is the position in the embeddings array, so the caller must pass the results in input
// order. With base64 a vector of 3 floats is 12 bytes and becomes 16 characters.
json format_embeddings_response_oaicompat(const json & request, const std::string & model_name, const json & embeddings,
                                          bool use_base64) {
    json    data    = json::array();
    int64_t n_total = 0;
    int64_t i       = 0;
    for (const auto & e : embeddings) {
        const json v = e.contains("embedding") ? e.at("embedding") : json();
        if (use_base64) {
            // the floats' bytes as they lie in memory: little-endian IEEE single precision here
            const std::vector<float> f = v.get<std::vector<float>>();
            data.push_back(json{
                { "embedding", base64_encode(reinterpret_cast<const unsigned char *>(f.data()), f.size() * sizeof(float)) },
                { "index", i },
                { "object", "embedding" },
                { "encoding_format", "base64" },
            });
        } else {
            data.push_back(json{ { "embedding", v }, { "index", i }, { "object", "embedding" } });
        }
        n_total += json_value(e, "tokens_evaluated", 0);
        i++;
    }
    return json{
        { "model", model_of(request, model_name) },
        { "object", "list" },
        { "usage", usage_of(n_total) },
        { "data", data },
    };
}

// Handles two layouts: the TEI one is a bare array with "score" and optional texts, the other an
// object with "relevance_score", model and usage. Each result keeps its index into the documents,
// which lets the client match them after sorting. The texts vector is consumed when texts are
// returned.
json format_response_rerank(const json & request, const std::string & model_name, const json & ranks, bool is_tei_format,
                            std::vector<std::string> & texts, int32_t top_n) {
    // Must come before the cast to size_t below, where a negative value would turn huge and
    // disable the cut.
    if (top_n < 0) {
        throw std::invalid_argument("\"top_n\" must not be negative");
    }
    const char * score_key   = is_tei_format ? "score" : "relevance_score";
    const bool   return_text = is_tei_format && json_value(request, "return_text", false);

    json    results = json::array();
    int64_t n_total = 0;
    for (const auto & r : ranks) {
        const int index = json_value(r, "index", 0);
        json      elem  = { { "index", index }, { score_key, json_value(r, "score", 0.0) } };
        n_total += json_value(r, "tokens_evaluated", 0);
        if (return_text) {
            if (index < 0 || (size_t) index >= texts.size()) {
                throw std::runtime_error("rerank result index out of range");
            }
            // Moved rather than copied, so each index may occur only once in ranks for its text to
            // arrive intact.
            elem["text"] = std::move(texts[(size_t) index]);
        }
        results.push_back(std::move(elem));
    }
    // Highest score first, and before the cut, so that the best top_n remain. Equal scores come in
    // no guaranteed order.
    std::sort(results.begin(), results.end(), [score_key](const json & a, const json & b) {
        return json_value(a, score_key, 0.0) > json_value(b, score_key, 0.0);
    });
    // A top_n of 0 leaves an empty list. The usage still counts the tokens of the results dropped
    // here, since they were evaluated too.
    if ((size_t) top_n < results.size()) {
        results.erase(results.begin() + top_n, results.end());
    }
    if (is_tei_format) {
        return results;
    }
    return json{
        { "model", model_of(request, model_name) },
        { "object", "list" },
        { "usage", usage_of(n_total) },
        { "results", results },
    };
}

// Without spm_infill the result is extra, BOS, prefix marker, prefix, prompt, suffix marker,
// suffix, middle marker. With it the suffix block comes before the prefix block. BOS appears only
// if the vocabulary asks for it.
std::vector<vomba_token> format_prompt_infill(const vomba_vocab * vocab, const json & input_prefix,
                                              const json & input_suffix, const json & input_extra, int32_t n_batch,
                                              int32_t n_predict, int32_t n_ctx, bool spm_infill,
                                              const std::vector<vomba_token> & tokens_prompt) {
    // the constant pieces are tokenised once, for the vocabulary loaded at the first call
    static std::once_flag            once;
    static std::vector<vomba_token>  k_repo, k_snippet, k_filename;
    // Concurrent first callers wait here until the pieces are filled; afterwards they are only
    // read, so no lock is needed.
    std::call_once(once, [vocab] {
        k_repo     = common_tokenize(vocab, "myproject\n", false, false);
        k_snippet  = common_tokenize(vocab, "\n\n--- snippet ---\n\n", false, false);
        k_filename = common_tokenize(vocab, "filename\n", false, false);
    });

    std::vector<vomba_token> prefix = tokenize_mixed(vocab, input_prefix, false, false);
    std::vector<vomba_token> suffix = tokenize_mixed(vocab, input_suffix, false, false);

    const vomba_token fim_rep = vomba_vocab_fim_rep(vocab);
    const vomba_token fim_sep = vomba_vocab_fim_sep(vocab);

    std::vector<vomba_token> extra;
    extra.reserve(n_ctx > 0 ? (size_t) n_ctx : 0);
    auto append = [&extra](const std::vector<vomba_token> & t) { extra.insert(extra.end(), t.begin(), t.end()); };
    // A marker id of -1 means the vocabulary has no such token, and the piece depending on it is
    // left out.
    if (fim_rep != -1) {
        extra.push_back(fim_rep);
        append(k_repo);
    }
    if (input_extra.is_array()) {
        for (const auto & chunk : input_extra) {
            const std::string text     = json_value(chunk, "text", std::string());
            const std::string filename = json_value(chunk, "filename", std::string("tmp"));
            if (fim_sep != -1) {
                extra.push_back(fim_sep);
                append(common_tokenize(vocab, filename + "\n", false, false));
            } else {
                // Without a separator token the chunk's filename is not used, and a plain text
                // divider stands between the chunks.
                append(k_snippet);
            }
            append(common_tokenize(vocab, text, false, false));
        }
    }
    // Opens the section of the file being completed, after all the extra chunks. As the tail of
    // extra it is the last thing the context limit below would cut.
    if (fim_sep != -1) {
        extra.push_back(fim_sep);
        append(k_filename);
    }

    // Three quarters of the batch go to the prefix, and one quarter to the suffix, the prompt and
    // two markers. With n_batch 2048 and a 10-token prompt that is at most 1536 prefix and 512 -
    // 12 = 500 suffix tokens. A prompt longer than its quarter leaves no suffix but is not
    // shortened itself.
    const int32_t n_prefix_take = std::min<int32_t>((int32_t) prefix.size(), 3 * (n_batch / 4));
    const int32_t n_suffix_take =
        std::min<int32_t>((int32_t) suffix.size(), std::max<int32_t>(0, n_batch / 4 - (2 + (int32_t) tokens_prompt.size())));
    SRV_DBG("n_prefix_take = %d, n_suffix_take = %d, total = %d\n", n_prefix_take, n_suffix_take,
            n_prefix_take + n_suffix_take);

    // The prefix loses its start and the suffix its end, so the text nearest the insertion point
    // survives.
    prefix.erase(prefix.begin(), prefix.begin() + ((int32_t) prefix.size() - n_prefix_take));
    suffix.resize((size_t) n_suffix_take);

    // The markers go in after trimming, so they cannot be cut away.
    prefix.insert(prefix.begin(), vomba_vocab_fim_pre(vocab));
    prefix.insert(prefix.end(), tokens_prompt.begin(), tokens_prompt.end());
    suffix.insert(suffix.begin(), vomba_vocab_fim_suf(vocab));

    std::vector<vomba_token> & lead   = spm_infill ? suffix : prefix;
    std::vector<vomba_token> & follow = spm_infill ? prefix : suffix;
    if (vomba_vocab_get_add_bos(vocab)) {
        lead.insert(lead.begin(), vomba_vocab_bos(vocab));
    }

    // Extra gets what the context has left after one batch and twice n_predict: 8192 - 2048 - 2 *
    // 512 = 5120 tokens. A negative remainder means no extra at all.
    const int32_t n_extra_take =
        std::min<int32_t>((int32_t) extra.size(), std::max<int32_t>(0, n_ctx - n_batch - 2 * n_predict));
    SRV_DBG("extra: n_ctx = %d, n_extra_take = %d, n_extra = %d\n", n_ctx, n_extra_take, (int32_t) extra.size());
    // The end of extra is kept, so the earliest chunks go first and the cut may fall inside one.
    // It is placed ahead of BOS.
    lead.insert(lead.begin(), extra.end() - n_extra_take, extra.end());

    lead.insert(lead.end(), follow.begin(), follow.end());
    lead.push_back(vomba_vocab_fim_mid(vocab));
    return lead;
}

// Uses the model's "rerank" template if there is one. Otherwise the order is BOS, query, EOS, SEP,
// document, EOS, with each special token present only if the vocabulary asks for it.
server_tokens format_prompt_rerank(const vomba_model * model, const vomba_vocab * vocab, const void * mctx,
                                   const std::string & query, const std::string & doc) {
    (void) mctx; // media in rerank prompts needs the multimodal core, which this build lacks
    server_tokens result;
    const char * tmpl = vomba_model_chat_template(model, "rerank");
    if (tmpl != nullptr) {
        // one pass over the template: text that a placeholder brought in is never read as a placeholder
        const std::string t = tmpl;
        std::string       prompt;
        for (size_t i = 0; i < t.size();) {
            if (t.compare(i, 7, "{query}") == 0) {
                prompt += query;
                i += 7;
            } else if (t.compare(i, 10, "{document}") == 0) {
                prompt += doc;
                i += 10;
            } else {
                prompt += t[i++];
            }
        }
        result.insert(tokenize_mixed(vocab, json(prompt), false, true));
        return result;
    }
    const std::vector<vomba_token> q = tokenize_mixed(vocab, json(query), false, false);
    const std::vector<vomba_token> d = tokenize_mixed(vocab, json(doc), false, false);
    // A vocabulary without an end token uses its separator in that place.
    const vomba_token eos     = vomba_vocab_eos(vocab) != -1 ? vomba_vocab_eos(vocab) : vomba_vocab_sep(vocab);
    const bool        add_eos = vomba_vocab_get_add_eos(vocab);
    if (vomba_vocab_get_add_bos(vocab)) {
        result.push_back(vomba_vocab_bos(vocab));
    }
    result.insert(q);
    if (add_eos) {
        result.push_back(eos);
    }
    if (vomba_vocab_get_add_sep(vocab)) {
        result.push_back(vomba_vocab_sep(vocab));
    }
    result.insert(d);
    if (add_eos) {
        result.push_back(eos);
    }
    return result;
}

// Returns an entry for every token of the vocabulary, but only the first n_probs are sorted, most
// likely first; the others follow in no particular order. Empty when there are no logits for idx.
// The id is stored in each entry because sorting loses the position.
std::vector<vomba_token_data> get_token_probabilities(vomba_context * ctx, int32_t idx, size_t n_probs) {
    const float * logits = vomba_get_logits_ith(ctx, idx);
    if (logits == nullptr) {
        return {};
    }
    const int32_t n      = vomba_vocab_n_tokens(vomba_model_get_vocab(vomba_get_model(ctx)));
    std::vector<vomba_token_data> cur((size_t) n);
    for (int32_t k = 0; k < n; ++k) {
        cur[(size_t) k] = { k, logits[k], 0.0f };
    }
    const size_t m = std::min(cur.size(), n_probs);
    std::partial_sort(cur.begin(), cur.begin() + (std::ptrdiff_t) m, cur.end(),
                      [](const vomba_token_data & a, const vomba_token_data & b) { return a.logit > b.logit; });
    // Subtracting the largest logit keeps exp within float range, as exp(100) would already
    // overflow. Logits 2, 1, 0 give 1, 0.368, 0.135 and, divided by their sum 1.503, about 0.665,
    // 0.245, 0.090. With n_probs 0 nothing was sorted, so the maximum needs a scan.
    float max_l = -INFINITY;
    if (m > 0) {
        max_l = cur[0].logit;
    } else {
        for (const auto & c : cur) {
            max_l = std::max(max_l, c.logit);
        }
    }
    float sum = 0.0f;
    for (auto & c : cur) {
        c.p = std::exp(c.logit - max_l);
        sum += c.p;
    }
    for (auto & c : cur) {
        c.p /= sum;
    }
    return cur;
}

std::string tokens_to_str(const vomba_vocab * vocab, const std::vector<vomba_token> & tokens) {
    std::string out;
    for (vomba_token t : tokens) {
        out += common_token_to_piece(vocab, t, true);
    }
    return out;
}

std::string tokens_to_str(const vomba_context * ctx, const std::vector<vomba_token> & tokens) {
    return tokens_to_str(vomba_model_get_vocab(vomba_get_model(ctx)), tokens);
}

// A lone byte from 0x80 up is a fragment of a UTF-8 character and not valid text, so it is spelled
// out: 0xE2 becomes "byte: \xe2". Longer pieces pass unchanged, and token -1 gives an empty
// string.
std::string tokens_to_output_formatted_string(const vomba_context * ctx, vomba_token token) {
    if (token == -1) {
        return "";
    }
    const std::string piece = common_token_to_piece(ctx, token, true);
    // The cast matters where char is signed, since such a byte would be negative and never reach
    // 0x80.
    if (piece.size() == 1 && (unsigned char) piece[0] >= 0x80) {
        static const char k_hex[] = "0123456789abcdef";
        const unsigned char b = (unsigned char) piece[0];
        return std::string("byte: \\x") + k_hex[b >> 4] + k_hex[b & 15];
    }
    return piece;
}
