/*
 * Shared helpers for the server: thread scheduling hints, random ids, JSON and event-stream text,
 * UTF-8 checks, and the prompt as a token list that may hold media. In that list a media chunk
 * takes a run of -1 entries, and the media map keeps a copy of the chunk under the index of the
 * run's first entry. Prefix matching, position counting and truncation read both together, so
 * tokens and media must change in step. Request JSON becomes such lists at the end of the file;
 * there, ids are checked only for fitting a token id, and validate() applies the model's
 * vocabulary bound.
 */
#include "server-common.h"

#include <pthread.h>
#include <sched.h>

#include <charconv>
#include <random>
#include <string_view>

// On Linux a SCHED_BATCH thread does not preempt the running one when it wakes. The policy accepts
// only priority 0. Where the macro is not defined, the call does nothing.
void server_thread_no_wake_preemption() {
#ifdef SCHED_BATCH
    sched_param sp{};
    sp.sched_priority = 0;
    pthread_setschedparam(pthread_self(), SCHED_BATCH, &sp); // a refusal leaves the thread as it was
#endif
}

// Asks for SCHED_IDLE and returns once it is granted; a refusal, or a platform without the policy,
// falls through to the batch hint.
void server_thread_run_when_idle() {
#ifdef SCHED_IDLE
    sched_param sp{};
    sp.sched_priority = 0;
    if (pthread_setschedparam(pthread_self(), SCHED_IDLE, &sp) == 0) {
        return;
    }
#endif
    server_thread_no_wake_preemption();
}

// Every call seeds its own generator, so threads calling at once share only the constant alphabet.
std::string random_string() {
    static const std::string alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::random_device rd("/dev/urandom");
    std::mt19937       gen(rd());
    std::string        out(32, ' ');
    for (int i = 0; i < 32; i++) {
        out[i] = alphabet[gen() % alphabet.size()];
    }
    return out;
}

std::string gen_chatcmplid() {
    return "chatcmpl-" + random_string();
}

std::string gen_tool_call_id() {
    return random_string();
}

// Bytes that are not UTF-8 come out as U+FFFD; the writer's default handler would throw on them.
// The -1 indent keeps the output on one line, which the event-stream formatters rely on, as a raw
// line break would split a data field.
std::string safe_json_to_str(const json & data) {
    return data.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

// How many bytes from p (at most n) the JSON writer's UTF-8 decoder takes as one code point: the whole
// sequence when it is well formed (no overlong forms, surrogates or code points past U+10FFFF);
// else, negated, the bytes it takes before it gives up on the sequence (the lead alone when it is no
// lead, then those up to the first byte that does not fit, which starts afresh; all that are left
// when the text ends inside the sequence).
int utf8_take(const unsigned char * p, size_t n) {
    const unsigned char c = p[0];
    int                 len;
    unsigned char       lo = 0x80, hi = 0xBF; // the second byte's range
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        // After E0 a second byte below A0 would be an overlong form of something under U+0800;
        // after ED one above 9F would be a surrogate.
        lo  = c == 0xE0 ? 0xA0 : 0x80;
        hi  = c == 0xED ? 0x9F : 0xBF;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        // The same narrowing for four bytes: F0 needs at least 90 to reach U+10000, and F4 at most
        // 8F to stay within U+10FFFF.
        lo  = c == 0xF0 ? 0x90 : 0x80;
        hi  = c == 0xF4 ? 0x8F : 0xBF;
    } else {
        return -1;
    }
    for (int k = 1; k < len; ++k) {
        if ((size_t) k >= n) {
            return -(int) n;
        }
        // For E2 82 41 the mismatch is at k = 2, so -2 is returned and the 41 is read again as a
        // character of its own.
        if (p[k] < lo || p[k] > hi) {
            return -k;
        }
        // Only the second byte has a narrowed range; later ones may be any continuation byte.
        lo = 0x80;
        hi = 0xBF;
    }
    return len;
}

} // namespace

// Appends text as a quoted JSON string, giving what safe_json_to_str would give without building a
// json value. Bytes from plain up to i are pending: they need no change and are copied in one
// append when an escape, a bad sequence or the end is reached.
void server_json_append_string(std::string & out, const std::string & text) {
    using namespace std::string_view_literals;
    static const char hex[] = "0123456789abcdef";
    const unsigned char * p = (const unsigned char *) text.data();
    const size_t          n = text.size();
    out.push_back('"');
    size_t plain = 0; // start of the bytes copied as they are
    for (size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        if (c >= 0x80) {
            const int k = utf8_take(p + i, n - i);
            if (k > 0) {
                // Well-formed non-ASCII stays in the pending run, since the writer does not escape
                // it either.
                i += (size_t) k;
                continue;
            }
            // what the writer replaces: U+FFFD for the bytes it gave up on
            out.append(text, plain, i - plain);
            out += "\xEF\xBF\xBD"sv;
            i += (size_t) -k;
            plain = i;
            continue;
        }
        if (c >= 0x20 && c != '"' && c != '\\') {
            i++;
            continue;
        }
        out.append(text, plain, i - plain);
        switch (c) {
            case '"':  out += "\\\""sv; break;
            case '\\': out += "\\\\"sv; break;
            case '\b': out += "\\b"sv; break;
            case '\f': out += "\\f"sv; break;
            case '\n': out += "\\n"sv; break;
            case '\r': out += "\\r"sv; break;
            case '\t': out += "\\t"sv; break;
            default:
                out += "\\u00"sv;
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 15]);
        }
        plain = ++i;
    }
    out.append(text, plain, n - plain);
    out.push_back('"');
}

void server_json_append_int(std::string & out, int64_t v) {
    // The longest int64_t takes 20 characters with its sign, so to_chars cannot run out of room
    // and its error code needs no check.
    char       buf[24];
    const auto r = std::to_chars(buf, buf + sizeof(buf), v);
    out.append(buf, r.ptr);
}

// An array gives one event per element, so an empty array gives an empty string. The blank line
// after each is what ends an event for the client.
std::string format_oai_sse(const json & data) {
    std::string out;
    auto one = [&](const json & ev) { out += "data: " + safe_json_to_str(ev) + "\n\n"; };
    if (data.is_array()) {
        for (const auto & ev : data) one(ev);
    } else {
        one(data);
    }
    return out;
}

// Each element must carry "event" and "data"; at() throws when one is missing.
std::string format_oai_resp_sse(const json & data) {
    std::string out;
    auto one = [&](const json & ev) {
        out += "event: " + ev.at("event").get<std::string>() + "\n";
        out += "data: " + safe_json_to_str(ev.at("data")) + "\n\n";
    };
    if (data.is_array()) {
        for (const auto & ev : data) one(ev);
    } else {
        one(data);
    }
    return out;
}

// Elements lacking "event" or "data" are sent whole as a bare data line instead of throwing.
std::string format_anthropic_sse(const json & data) {
    std::string out;
    auto one = [&](const json & ev) {
        if (ev.is_object() && ev.contains("event") && ev.contains("data")) {
            out += "event: " + ev.at("event").get<std::string>() + "\n";
            out += "data: " + safe_json_to_str(ev.at("data")) + "\n\n";
        } else {
            out += "data: " + safe_json_to_str(ev) + "\n\n";
        }
    };
    if (data.is_array()) {
        for (const auto & ev : data) one(ev);
    } else {
        one(data);
    }
    return out;
}

// Returns how many leading bytes can be sent without cutting a character at the end. For "a" E2 82
// the lead sits at i = 2 but needs three bytes, so the result is 1. Malformed bytes earlier in the
// text are not looked for.
size_t validate_utf8(const std::string & text) {
    const size_t len = text.size();
    if (len == 0) return 0;
    // a lead byte among the last 1..3 bytes whose sequence does not fit
    for (size_t i = 1; i <= 4 && i <= len; ++i) {
        const unsigned char c = (unsigned char) text[len - i];
        if ((c & 0xE0) == 0xC0) {
            if (i < 2) return len - i;
        } else if ((c & 0xF0) == 0xE0) {
            if (i < 3) return len - i;
        } else if ((c & 0xF8) == 0xF0) {
            if (i < 4) return len - i;
        }
    }
    return len;
}

// Checks lead bytes and continuation bits only, so overlong forms and surrogates pass here
// although utf8_take turns them down.
bool is_valid_utf8(const std::string & text) {
    const auto * p   = (const unsigned char *) text.data();
    const auto * end = p + text.size();
    while (p < end) {
        int n = 0;
        if (*p < 0x80) {
            n = 0;
        } else if ((*p & 0xE0) == 0xC0) {
            n = 1;
        } else if ((*p & 0xF0) == 0xE0) {
            n = 2;
        } else if ((*p & 0xF8) == 0xF0) {
            n = 3;
        } else {
            return false;
        }
        // A sequence of n + 1 bytes no longer fits, so the text is cut off. Single-byte characters
        // never get here, because p < end leaves at least one byte.
        if (end - p <= n) {
            return n == 0;
        }
        for (int k = 1; k <= n; ++k) {
            if ((p[k] & 0xC0) != 0x80) return false;
        }
        p += n + 1;
    }
    return true;
}

namespace {

struct chunk_deleter {
    void operator()(mtmd_input_chunk * c) const { mtmd_input_chunk_free(c); }
};

} // namespace

// The caller keeps its chunks, as media ones are copied. A media chunk turns has_mtmd on even when
// false was passed.
server_tokens::server_tokens(const mtmd_input_chunks * chunks, bool has_mtmd) : has_mtmd(has_mtmd) {
    for (size_t i = 0; i < mtmd_input_chunks_size(chunks); ++i) {
        push_back(mtmd_input_chunks_get(chunks, i));
    }
}

void server_tokens::push_back(const mtmd_input_chunk * chunk) {
    if (mtmd_input_chunk_get_type(chunk) == MTMD_INPUT_CHUNK_TYPE_TEXT) {
        size_t              n  = 0;
        const vomba_token * ts = mtmd_input_chunk_get_tokens_text(chunk, &n);
        tokens.insert(tokens.end(), ts, ts + n);
        return;
    }
    const size_t n = mtmd_input_chunk_get_n_tokens(chunk);
    // The key must be taken before the placeholders go in: after 3 text tokens, an image of 4
    // tokens is stored under 3 and fills entries 3 to 6.
    media[tokens.size()] = std::shared_ptr<mtmd_input_chunk>(mtmd_input_chunk_copy(chunk), chunk_deleter());
    tokens.insert(tokens.end(), n, -1);
    has_mtmd = true;
}

// Finds a chunk only by its first entry; an index further inside the run gives null.
const mtmd_input_chunk * server_tokens::media_at(size_t i) const {
    auto it = media.find(i);
    return it == media.end() ? nullptr : it->second.get();
}

// The result never falls inside a media chunk: i either steps over a whole matching chunk or stops
// at its first entry. A chunk with an empty id matches nothing.
size_t server_tokens::get_common_prefix(const server_tokens & other) const {
    const size_t n = std::min(tokens.size(), other.tokens.size());
    size_t       i = 0;
    while (i < n && tokens[i] == other.tokens[i]) {
        if (tokens[i] != -1) {
            ++i;
            continue;
        }
        // a media chunk matches only as a whole, by the hash of its bytes
        const mtmd_input_chunk * a = media_at(i);
        const mtmd_input_chunk * b = other.media_at(i);
        if (a == nullptr || b == nullptr) {
            break;
        }
        const std::string ida = mtmd_input_chunk_get_id(a), idb = mtmd_input_chunk_get_id(b);
        const size_t      len = mtmd_input_chunk_get_n_tokens(a);
        if (ida.empty() || ida != idb || len != mtmd_input_chunk_get_n_tokens(b) || i + len > n) {
            break;
        }
        i += len;
    }
    return i;
}

// A media chunk takes as many positions as its chunk says: one per entry for plain models, fewer for
// models with multi-section positions (a whole image grid spans its longer side).
vomba_pos server_tokens::pos_next(int64_t n) const {
    // A negative or too large n means the whole list.
    if (n < 0 || (size_t) n > tokens.size()) {
        n = (int64_t) tokens.size();
    }
    int64_t pos = n;
    for (const auto & [first, chunk] : media) {
        const int64_t len = (int64_t) mtmd_input_chunk_get_n_tokens(chunk.get());
        // Chunks ending past n are not adjusted for, and stopping here needs media to be walked in
        // ascending index order. With 3 text tokens, an image of 4 entries and 2 positions, then 1
        // token, n = 8 gives 8 - (4 - 2) = 6.
        if ((int64_t) first + len > n) {
            break;
        }
        pos -= len - (int64_t) mtmd_input_chunk_get_n_pos(chunk.get());
    }
    return (vomba_pos) pos;
}

common_chat_msg_spans server_tokens::find_message_spans(const common_chat_msg_delimiters & delimiters) const {
    return delimiters.split(tokens, {});
}

// The reverse of pos_next: how many entries the first n positions cover. idx counts entries and
// pos positions, and they drift apart at each chunk whose two sizes differ. With 3 text tokens, an
// image of 4 entries and 2 positions, then 1 token, n = 4 gives 3 as the image does not fit, n = 5
// gives 7 and n = 6 gives 8.
size_t server_tokens::size_up_to_pos(vomba_pos n) const {
    if (n < 0) return 0;
    int64_t idx = 0, pos = 0;
    for (const auto & [first, chunk] : media) {
        const int64_t text = (int64_t) first - idx;
        if (pos + text >= n) {
            return (size_t) (idx + (n - pos));
        }
        pos += text;
        idx = (int64_t) first;
        const int64_t n_pos = mtmd_input_chunk_get_n_pos(chunk.get());
        // a media chunk is covered whole or not at all
        if (pos + n_pos > n) {
            return (size_t) idx;
        }
        pos += n_pos;
        idx += (int64_t) mtmd_input_chunk_get_n_tokens(chunk.get());
    }
    // Only text is left, one position per entry; the bound covers an n past the end.
    return (size_t) std::min<int64_t>(idx + (n - pos), (int64_t) tokens.size());
}

// May keep fewer than n entries, since a chunk cannot be halved: with an image on entries 3 to 6,
// keep_first(5) leaves 3.
void server_tokens::keep_first(size_t n) {
    if (n >= tokens.size()) {
        return;
    }
    for (auto it = media.begin(); it != media.end();) {
        const size_t len = mtmd_input_chunk_get_n_tokens(it->second.get());
        if (it->first >= n) {
            it = media.erase(it);
        } else if (it->first + len > n) {
            // Read before the erase, which invalidates the iterator. The lowered n also makes
            // later chunks fall under the first branch.
            n  = it->first;
            it = media.erase(it);
        } else {
            ++it;
        }
    }
    tokens.resize(n);
}

// Meant for text entries, as the media map is not updated; an index past the end throws
// std::out_of_range.
void server_tokens::set_token(size_t i, vomba_token id) {
    tokens.at(i) = id;
}

void server_tokens::push_back(vomba_token tok) {
    tokens.push_back(tok);
}

void server_tokens::insert(const std::vector<vomba_token> & inp) {
    tokens.insert(tokens.end(), inp.begin(), inp.end());
}

bool server_tokens::validate(const struct vomba_context * ctx) const {
    const vomba_model * model   = vomba_get_model(ctx);
    const vomba_vocab * vocab   = vomba_model_get_vocab(model);
    const int32_t       n_vocab = vomba_vocab_n_tokens(vocab);
    for (size_t i = 0; i < tokens.size(); ++i) {
        if (const mtmd_input_chunk * c = media_at(i)) {
            // One less than the chunk's length, because the loop's own ++i adds the last step. A
            // -1 with no chunk behind it reaches the range check and fails.
            i += mtmd_input_chunk_get_n_tokens(c) - 1;
            continue;
        }
        if (tokens[i] < 0 || tokens[i] >= n_vocab) return false;
    }
    return true;
}

// Media entries are left out, so text before and after an image is joined directly.
std::string server_tokens::detokenize(const struct vomba_context * ctx, bool special) const {
    std::vector<vomba_token> text;
    for (vomba_token t : tokens) {
        if (t != -1) {
            text.push_back(t);
        }
    }
    return common_detokenize(ctx, text, special);
}

// The copy has its own token list and map but shares the chunks, so truncating one list leaves the
// other's media alive.
server_tokens server_tokens::clone() const {
    server_tokens r(tokens, has_mtmd);
    r.media = media;
    return r;
}

vomba_token server_token_id(const json & v, const vomba_vocab * vocab) {
    // Without a vocabulary the accepted ids are 0 to 2147483646.
    const int32_t n_vocab = vocab != nullptr ? vomba_vocab_n_tokens(vocab) : INT32_MAX;
    // compared before any narrowing, so a value past 32 bits is reported as sent, not wrapped
    bool in_range = false;
    // Tested first because is_number_integer() is also true for unsigned values, and one above the
    // int64_t maximum would turn negative if read as signed. 4294967297 is refused here, where
    // narrowing would have made it 1.
    if (v.is_number_unsigned()) {
        in_range = v.get<uint64_t>() < (uint64_t) n_vocab;
    } else if (v.is_number_integer()) {
        in_range = v.get<int64_t>() >= 0 && v.get<int64_t>() < (int64_t) n_vocab;
    } else {
        throw std::invalid_argument("a token id must be an integer, got " + v.dump());
    }
    if (!in_range) {
        throw std::invalid_argument("token id " + v.dump() + " is outside " +
                                    (vocab != nullptr ? "the vocabulary" : "the range of token ids") + " (0 to " +
                                    std::to_string((int64_t) n_vocab - 1) + ")");
    }
    return (vomba_token) v.get<int64_t>();
}

// Strings in a list are tokenized one by one, so no token spans two elements. In [5, "hi"] the
// string is not leading and gets no special tokens.
std::vector<vomba_token> tokenize_mixed(const vomba_vocab * vocab, const json & prompt, bool add_special,
                                        bool parse_special) {
    std::vector<vomba_token> out;
    if (prompt.is_array()) {
        bool first = true;
        for (const auto & p : prompt) {
            // the add-special flag goes with a leading string only
            if (p.is_string()) {
                const auto toks = common_tokenize(vocab, p.get<std::string>(), first && add_special, parse_special);
                out.insert(out.end(), toks.begin(), toks.end());
            } else if (p.is_number_integer()) {
                // the vocabulary bound is the slot's check; here only what fits a token id
                out.push_back(server_token_id(p, nullptr));
            } else {
                throw std::invalid_argument("a prompt list holds strings and token ids, got " + p.dump());
            }
            first = false;
        }
    } else if (prompt.is_string()) {
        out = common_tokenize(vocab, prompt.get<std::string>(), add_special, parse_special);
    } else {
        throw std::invalid_argument(std::string("a prompt is a string or a list of strings and token ids, got ") +
                                    prompt.type_name());
    }
    return out;
}

// True for an empty array, which the caller therefore has to turn away beforehand.
static bool is_token_list(const json & p) {
    if (!p.is_array()) return false;
    for (const auto & e : p) {
        if (!e.is_number_integer()) return false;
    }
    return true;
}

std::vector<server_tokens> tokenize_input_prompts(const vomba_vocab * vocab, const json & prompts, bool add_special,
                                                  bool parse_special) {
    std::vector<server_tokens> out;
    if (prompts.is_array() && prompts.empty()) {
        throw std::invalid_argument("\"prompt\" must not be empty");
    }
    // a string, a token list and a mixed list (strings and ids) are each one prompt
    const bool single = prompts.is_string() || is_token_list(prompts) ||
                        (prompts.is_array() && !prompts.empty() && prompts[0].is_number_integer());
    if (single) {
        out.emplace_back(tokenize_mixed(vocab, prompts, add_special, parse_special), false);
    } else if (prompts.is_array()) {
        for (const auto & p : prompts) {
            out.emplace_back(tokenize_mixed(vocab, p, add_special, parse_special), false);
        }
    } else {
        // Neither string nor array: tokenize_mixed throws, naming the type it got.
        out.emplace_back(tokenize_mixed(vocab, prompts, add_special, parse_special), false);
    }
    if (out.empty()) {
        throw std::invalid_argument("\"prompt\" must not be empty");
    }
    return out;
}
