#pragma once

// Wire-format helpers shared by every route: random ids, compact JSON, event framing,
// and the token list of a prompt. All functions are stateless and safe from any thread.

#include "server-errors.h"

#include "chat.h"
#include "common.h"
#include "vomba.h"
#include "mtmd.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

using json = nlohmann::ordered_json;


// Keeps the calling thread from preempting, when it wakes, the thread running on the processor it lands
// on (SCHED_BATCH where there is one: the same share of time, no preemption at wake-up). The threads
// that serve connections and hand results over do microseconds of work per token and must not stop
// the inference thread or the CPU pool's workers for it.
void server_thread_no_wake_preemption();

// Also gives the processor to any thread of normal policy at once, and takes it only when nothing
// else wants it (SCHED_IDLE where there is one, else as server_thread_no_wake_preemption()). For a
// thread that only wakes others: a pool worker sharing its processor is then never held up by it.
void server_thread_run_when_idle();

// 32 characters of 0-9, A-Z, a-z from a generator seeded by the system's random source.
std::string random_string();
std::string gen_chatcmplid();   // "chatcmpl-" + random_string()
std::string gen_tool_call_id(); // random_string()

// Compact text, non-ASCII as UTF-8; invalid UTF-8 becomes U+FFFD instead of failing.
std::string safe_json_to_str(const json & data);

// Appends text as the JSON string safe_json_to_str writes for it (invalid UTF-8 replaced the same way),
// without building a tree.
void server_json_append_string(std::string & out, const std::string & text);
// Appends an integer as JSON writes it.
void server_json_append_int(std::string & out, int64_t v);

// Server-sent events; an array is one event per element.
std::string format_oai_sse(const json & data);
std::string format_oai_resp_sse(const json & data); // throws when an element lacks "event" or "data"
std::string format_anthropic_sse(const json & data);

// Length of the text without an unfinished UTF-8 sequence at its end.
size_t validate_utf8(const std::string & text);
// Every lead byte followed by the right number of continuation bytes.
bool is_valid_utf8(const std::string & text);

// The token list of a prompt. A media chunk (an image) takes one entry per embedding it decodes
// into, each -1, and is kept by the index of its first entry; has_mtmd marks a list that may hold them.
class server_tokens {
  public:
    bool has_mtmd = false;

    server_tokens() = default;
    server_tokens(const std::vector<vomba_token> & tokens, bool has_mtmd) : has_mtmd(has_mtmd), tokens(tokens) {}
    // The chunks of a tokenized prompt, text and media, in order.
    server_tokens(const mtmd_input_chunks * chunks, bool has_mtmd);

    server_tokens(const server_tokens &)             = delete;
    server_tokens & operator=(const server_tokens &) = delete;
    server_tokens(server_tokens &&)                  = default;
    server_tokens & operator=(server_tokens &&)      = default;

    size_t size() const { return tokens.size(); }
    bool   empty() const { return tokens.empty(); }
    void   clear() {
        tokens.clear();
        media.clear();
    }

    vomba_token operator[](size_t i) const { return tokens[i]; }

    const std::vector<vomba_token> & get_tokens() const { return tokens; }
    std::vector<vomba_token>         get_text_tokens() const { return tokens; }

    // Length of the common prefix with another list; media chunks match by id and size, whole.
    size_t get_common_prefix(const server_tokens & other) const;
    // Position after the first n tokens (n < 0: all).
    vomba_pos pos_next(int64_t n = -1) const;
    // Tokens that cover the first n positions.
    size_t size_up_to_pos(vomba_pos n) const;

    // Keeps the first n entries; a media chunk that n would cut is dropped whole.
    void keep_first(size_t n);
    void set_token(size_t i, vomba_token id);
    void push_back(vomba_token tok);
    // Appends a copy of a chunk: a text chunk's tokens, or a media chunk with its entries.
    void push_back(const mtmd_input_chunk * chunk);
    void insert(const std::vector<vomba_token> & inp);

    // The media chunk whose first entry is i, or null.
    const mtmd_input_chunk * media_at(size_t i) const;
    bool                     has_media() const { return !media.empty(); }

    // Every token inside the vocabulary (media entries aside).
    bool validate(const struct vomba_context * ctx) const;

    // The chat messages of the list, each from the delimiter (tokenized) that opens it.
    common_chat_msg_spans find_message_spans(const common_chat_msg_delimiters & delimiters) const;

    std::string detokenize(const struct vomba_context * ctx, bool special) const;

    server_tokens clone() const;

  private:
    std::vector<vomba_token> tokens;
    // chunks are never changed once kept, so copies of a list share them
    std::map<size_t, std::shared_ptr<mtmd_input_chunk>> media;
};

// A JSON integer as a token id: std::invalid_argument for another type or a value outside 0..n_vocab-1
// (outside the 32-bit range when vocab is null), the message quoting the value as sent.
vomba_token server_token_id(const json & v, const vomba_vocab * vocab);

// A string, or an array of token ids and strings, as token ids; other types throw std::invalid_argument.
std::vector<vomba_token> tokenize_mixed(const vomba_vocab * vocab, const json & prompt, bool add_special,
                                        bool parse_special);

// One token list per prompt: a string, a token list or a mixed list is one prompt, an array of them
// several. Throws std::invalid_argument "\"prompt\" must not be empty" for none.
std::vector<server_tokens> tokenize_input_prompts(const vomba_vocab * vocab, const json & prompts, bool add_special,
                                                  bool parse_special);
