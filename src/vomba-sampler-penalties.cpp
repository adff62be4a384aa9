// Samplers that move logits by token identity and history: repetition penalties, DRY, logit biases.
#define ZARN_FILE "src/vomba-sampler"

#include "vomba-sampler.h"

#include "vomba-impl.h"
#include "vomba-vocab.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace {

// Casts the untyped context pointer without a check, so T must be the type that the matching init
// function allocated. The result is mutable even for a const sampler.
template <typename T>
T * penalties_sampler_ctx(const vomba_sampler * smpl) {
    return (T *) smpl->ctx;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// penalties

struct vomba_sampler_penalties : vomba_sampler_backend {
    // prev gets one slot per token of the window; a negative last_n is raised to 0 first, as it
    // would otherwise turn into a huge size.
    vomba_sampler_penalties(int32_t last_n, float repeat, float freq, float present)
        : vomba_sampler_backend("penalties"),
          penalty_last_n(last_n),
          penalty_repeat(repeat),
          penalty_freq(freq),
          penalty_present(present),
          prev((size_t) std::max(last_n, 0)) {}

    const int32_t penalty_last_n;
    const float   penalty_repeat;
    const float   penalty_freq;
    const float   penalty_present;

    // The last accepted tokens, oldest at the front. It tells accept which token leaves the window
    // and must agree with token_count at all times.
    ring_buffer<vomba_token> prev;

    // occurrences of each token in the window; a token leaves the map when its count drops to 0
    std::unordered_map<vomba_token, int> token_count;

    // Graph inputs and upload buffers of this instance. backend_apply sets them and
    // backend_set_input fills them.
    vomba_graph_penalty_state graph;
};

static const char * vomba_sampler_penalties_name(const vomba_sampler * smpl) {
    return penalties_sampler_ctx<vomba_sampler_penalties>(smpl)->get_name();
}

// Slides the window by one token at constant cost. The new token is counted before the oldest is
// discounted, so when both are the same the count goes from 1 to 2 and back and its map entry
// survives.
static void vomba_sampler_penalties_accept(vomba_sampler * smpl, vomba_token token) {
    auto * ctx = penalties_sampler_ctx<vomba_sampler_penalties>(smpl);
    if (ctx->penalty_last_n == 0) {
        return;
    }
    ctx->token_count[token]++;

    if (ctx->prev.size() >= (size_t) ctx->penalty_last_n) {
        // The oldest token has to be read before the push, which takes its place in a full window.
        const vomba_token old = ctx->prev.front();
        auto it = ctx->token_count.find(old);
        if (it != ctx->token_count.end() && --it->second == 0) {
            ctx->token_count.erase(it);
        }
    }
    ctx->prev.push_back(token);
}

static void vomba_sampler_penalties_apply(vomba_sampler * smpl, vomba_token_data_array * cur_p) {
    auto * ctx = penalties_sampler_ctx<vomba_sampler_penalties>(smpl);
    if (ctx->penalty_last_n == 0 ||
        (ctx->penalty_repeat == 1.0f && ctx->penalty_freq == 0.0f && ctx->penalty_present == 0.0f)) {
        return;
    }

    for (size_t i = 0; i < cur_p->size; ++i) {
        const auto it = ctx->token_count.find(cur_p->data[i].id);
        if (it == ctx->token_count.end()) {
            continue;
        }
        const int count = it->second;

        // dividing a negative logit would raise it: a penalty must lower it either way
        if (cur_p->data[i].logit <= 0.0f) {
            cur_p->data[i].logit *= ctx->penalty_repeat;
        } else {
            cur_p->data[i].logit /= ctx->penalty_repeat;
        }
        cur_p->data[i].logit -= std::fmaf((float) count, ctx->penalty_freq,
                                          (float) (count > 0) * ctx->penalty_present);
    }
    // Lowering some logits can break a descending order, so later samplers must not rely on it.
    cur_p->sorted = false;
}

// Both go together: counts without their window would never be discounted again.
static void vomba_sampler_penalties_reset(vomba_sampler * smpl) {
    auto * ctx = penalties_sampler_ctx<vomba_sampler_penalties>(smpl);
    ctx->prev.clear();
    ctx->token_count.clear();
}

// Parameters go through the init function and the history is copied after it. The source exists
// only with parameters that init accepts, so the result has the same context type and the cast
// below holds. The graph state is not copied, as it belongs to the source's own graph.
static vomba_sampler * vomba_sampler_penalties_clone(const vomba_sampler * smpl) {
    const auto * src = penalties_sampler_ctx<vomba_sampler_penalties>(smpl);
    vomba_sampler * result = vomba_sampler_init_penalties(src->penalty_last_n, src->penalty_repeat,
                                                          src->penalty_freq, src->penalty_present);
    auto * dst = penalties_sampler_ctx<vomba_sampler_penalties>(result);
    dst->prev        = src->prev;
    dst->token_count = src->token_count;
    return result;
}

static void vomba_sampler_penalties_free(vomba_sampler * smpl) {
    delete penalties_sampler_ctx<vomba_sampler_penalties>(smpl);
}

// The context is passed as its vomba_sampler_backend base, where the outcome of the device test is
// stored.
static bool vomba_sampler_penalties_backend_init(vomba_sampler * smpl, zarn_backend_buffer_type_t buft) {
    return vomba_sampler_backend_init_checked(smpl, *penalties_sampler_ctx<vomba_sampler_penalties>(smpl), buft);
}

static void vomba_sampler_penalties_backend_apply(vomba_sampler * smpl, zarn_context * ctx, zarn_cgraph *,
                                                  vomba_sampler_data * data) {
    auto * c = penalties_sampler_ctx<vomba_sampler_penalties>(smpl);
    vomba_graph_penalties(ctx, data, c->graph, { c->penalty_last_n, c->penalty_repeat, c->penalty_freq, c->penalty_present });
}

// The history changes with each accepted token while the graph keeps its shape, so the counts are
// uploaded here separately. The test mirrors the one in vomba_graph_penalties: where that function
// adds nothing, there are no inputs to write.
static void vomba_sampler_penalties_backend_set_input(vomba_sampler * smpl) {
    auto * c = penalties_sampler_ctx<vomba_sampler_penalties>(smpl);
    if (c->penalty_last_n == 0 || (c->penalty_repeat == 1.0f && c->penalty_freq == 0.0f && c->penalty_present == 0.0f)) {
        return;
    }
    vomba_graph_penalties_set_input(c->graph, c->token_count);
}

static const vomba_sampler_i vomba_sampler_penalties_i = {
    /* .name              = */ vomba_sampler_penalties_name,
    /* .accept            = */ vomba_sampler_penalties_accept,
    /* .apply             = */ vomba_sampler_penalties_apply,
    /* .reset             = */ vomba_sampler_penalties_reset,
    /* .clone             = */ vomba_sampler_penalties_clone,
    /* .free              = */ vomba_sampler_penalties_free,
    /* .backend_init      = */ vomba_sampler_penalties_backend_init,
    /* .backend_accept    = */ nullptr,
    /* .backend_apply     = */ vomba_sampler_penalties_backend_apply,
    /* .backend_set_input = */ vomba_sampler_penalties_backend_set_input,
};

vomba_sampler * vomba_sampler_init_penalties(int32_t penalty_last_n, float penalty_repeat, float penalty_freq,
                                             float penalty_present) {
    if (penalty_last_n < -1) {
        // callers rely on a sampler: a window below -1 means none, said once in the log
        VOMBA_LOG_WARN("%s: penalty_last_n = %d is below -1: no penalties\n", __func__, penalty_last_n);
    }
    // A window below 1 or neutral parameters give an empty sampler, so a real penalties context
    // has a window of at least one token and at least one active penalty. accept and clone build
    // on that.
    if (penalty_last_n < 1 || (penalty_repeat == 1.0f && penalty_freq == 0.0f && penalty_present == 0.0f)) {
        return vomba_sampler_init_empty("?penalties");
    }
    return vomba_sampler_init(&vomba_sampler_penalties_i,
                              new vomba_sampler_penalties(penalty_last_n, penalty_repeat, penalty_freq,
                                                          penalty_present));
}

// ---------------------------------------------------------------------------------------------
// DRY

namespace {

// Breakers are cut to 40 bytes, the token sequence after a head token to 20 tokens, and the cache
// keeps 8 results. The first two bound the work and memory spent on one breaker.
constexpr size_t k_dry_max_breaker_bytes  = 40;
constexpr size_t k_dry_max_tail_tokens    = 20;
constexpr size_t k_dry_breaker_cache_size = 8;

using dry_breakers = std::unordered_multimap<vomba_token, std::vector<vomba_token>>;

// Processing renders every token of the vocabulary once per breaker, so its result is kept per
// vocabulary content and breaker list. The key is the content, not the address: a freed vocabulary's
// address may come back with other tokens.
struct dry_cache_key {
    uint64_t                 vocab_hash = 0;
    uint32_t                 n_tokens   = 0;
    std::vector<std::string> breakers;

    // Compares the three fields. The breaker list is compared in order, so the same strings in
    // another order make a new entry.
    bool operator==(const dry_cache_key &) const = default;
};

// The value is shared and const: an entry may be dropped from the cache while a caller still holds
// its result, and no holder can change it for the others.
struct dry_cache_entry {
    dry_cache_key                       key;
    std::shared_ptr<const dry_breakers> value;
};

std::mutex                 g_dry_cache_mutex;
std::list<dry_cache_entry> g_dry_cache; // most recently used first

// Folds v into h. The shifted copies of h make the result depend on the order of the values, so
// two vocabularies with the same tokens at different ids normally hash differently.
uint64_t hash_mix(uint64_t h, uint64_t v) {
    h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
}

// Everything that rendering a token and tokenizing a tail depend on.
uint64_t vocab_content_hash(const vomba_vocab & vocab) {
    // Walks the whole vocabulary and all merges, so each call costs time linear in their size,
    // including calls that end in a cache hit.
    uint64_t h = hash_mix(0, (uint64_t) vocab.get_type());
    h = hash_mix(h, (uint64_t) vocab.get_pre_type());
    const uint32_t n = vocab.n_tokens();
    for (uint32_t i = 0; i < n; ++i) {
        const auto & td = vocab.get_token_data((vomba_token) i);
        h = hash_mix(h, std::hash<std::string_view>{}(td.text));
        uint32_t score_bits = 0;
        static_assert(sizeof(score_bits) == sizeof(td.score));
        // The score is hashed by its bit pattern; copying the bytes avoids reading a float through
        // an integer pointer.
        memcpy(&score_bits, &td.score, sizeof(score_bits));
        h = hash_mix(h, score_bits);
        h = hash_mix(h, (uint64_t) td.attr);
    }
    for (const auto & m : vocab.get_bpe_merges()) {
        h = hash_mix(h, std::hash<std::string>{}(m));
    }
    return h;
}

// Stores, for every token whose text could begin the breaker, what must follow it: nothing when the token
// holds the whole breaker, else the tokens of the breaker's rest.
void dry_process_breaker(const vomba_vocab & vocab, const std::string & str, dry_breakers & out) {
    // Takes each token's text as a possible start of the breaker. For the breaker "abc", the token
    // "xab" matches from position 1 with i ending at 2, so the tokens of "c" are stored as its
    // tail. str must not be empty, since its first character drives the search.
    const uint32_t n_vocab = vocab.n_tokens();
    for (uint32_t t = 0; t < n_vocab; ++t) {
        const vomba_token token_id = (vomba_token) t;
        const std::string word     = vocab.detokenize({ token_id }, true);
        if (word.find(str) != std::string::npos) {
            out.emplace(token_id, std::vector<vomba_token>());
            continue;
        }
        const size_t word_len = word.size();
        const size_t str_len  = str.size();
        // One text can hold several starting points: for the breaker "aaab" the token "aa" fits at
        // position 0, leaving "ab", and at position 1, leaving "aab". The loop therefore tries
        // each occurrence of the first character.
        size_t pos = word.find(str[0]);
        while (pos != std::string::npos) {
            bool   match = true;
            size_t i     = 1;
            // Stops at the end of the breaker or of the token text. A token that holds the whole
            // breaker was handled above, so a match here means the text ran out first and
            // str.substr(i) is not empty.
            for (; i < str_len && i + pos < word_len; ++i) {
                if (word[pos + i] != str[i]) {
                    match = false;
                    break;
                }
            }
            if (match) {
                std::vector<vomba_token> tail = vocab.tokenize(str.substr(i), false, false);
                if (tail.size() > k_dry_max_tail_tokens) {
                    tail.resize(k_dry_max_tail_tokens);
                }
                // Different positions or breakers can lead to the same tail for a token; storing
                // it once keeps the later scans short.
                bool found = false;
                const auto range = out.equal_range(token_id);
                for (auto it = range.first; it != range.second; ++it) {
                    if (it->second == tail) {
                        found = true;
                        break;
                    }
                }
                if (!found) {
                    out.emplace(token_id, std::move(tail));
                }
            }
            pos = word.find(str[0], pos + 1);
        }
    }
}

// Looks the result up by content and computes it on a miss. If rendering or tokenizing throws,
// nothing is stored and the exception reaches the caller.
std::shared_ptr<const dry_breakers> dry_breakers_for(const vomba_vocab & vocab,
                                                     const std::vector<std::string> & breakers) {
    dry_cache_key key;
    key.vocab_hash = vocab_content_hash(vocab);
    key.n_tokens   = vocab.n_tokens();
    key.breakers   = breakers;

    {
        std::lock_guard<std::mutex> lock(g_dry_cache_mutex);
        for (auto it = g_dry_cache.begin(); it != g_dry_cache.end(); ++it) {
            if (it->key == key) {
                // splice relinks the node at the front without copying it, which marks the entry
                // as most recently used.
                g_dry_cache.splice(g_dry_cache.begin(), g_dry_cache, it);
                return g_dry_cache.front().value;
            }
        }
    }

    // The work runs without the lock, so a slow vocabulary does not hold up other threads. Two
    // threads that miss on the same key both compute it; the results are equal, so the extra entry
    // only takes up a slot.
    auto value = std::make_shared<dry_breakers>();
    for (const auto & str : breakers) {
        dry_process_breaker(vocab, str, *value);
    }

    std::lock_guard<std::mutex> lock(g_dry_cache_mutex);
    g_dry_cache.push_front({ std::move(key), value });
    // At most one entry is added per call, so removing one from the back, the least recently used,
    // restores the limit.
    if (g_dry_cache.size() > k_dry_breaker_cache_size) {
        g_dry_cache.pop_back();
    }
    return value;
}

} // namespace

struct vomba_sampler_dry {
    // Sizes the history: -1 takes the whole context, other values are held between 0 and the
    // context size. For a context of 4096, a last_n of 100000 gives 4096 slots and one of -5 gives
    // none.
    vomba_sampler_dry(int32_t n_ctx_train, float multiplier, float base, int32_t allowed_length, int32_t last_n)
        : total_context_size(n_ctx_train),
          dry_multiplier(multiplier),
          dry_base(base),
          dry_allowed_length(allowed_length),
          dry_penalty_last_n(last_n),
          // no repeat reaches past the context, so neither does the history
          last_tokens(last_n == -1 ? (size_t) std::max(n_ctx_train, 0)
                                   : (size_t) std::min(std::max(last_n, 0), std::max(n_ctx_train, 0))) {}

    const int32_t total_context_size;
    const float   dry_multiplier;
    const float   dry_base;
    const int32_t dry_allowed_length;
    const int32_t dry_penalty_last_n;

    // Head token mapped to the tokens that must follow it. This is the sampler's own copy, so
    // changing it does not touch the shared cache.
    dry_breakers dry_processed_breakers;

    // Both are scratch space of apply, rebuilt on each call that gets past the early exits; they
    // are members so that their memory can be reused.
    std::vector<int>                     dry_repeat_count;
    std::unordered_map<vomba_token, int> dry_max_token_repeat;

    ring_buffer<vomba_token> last_tokens;
};

// The one test for an active sampler, shared by init, accept and apply so that they agree.
static bool dry_enabled(float multiplier, float base, int32_t penalty_last_n) {
    return penalty_last_n != 0 && multiplier != 0.0f && base >= 1.0f;
}

static const char * vomba_sampler_dry_name(const vomba_sampler *) {
    return "dry";
}

// A history without slots records nothing, so the push is skipped.
static void vomba_sampler_dry_accept(vomba_sampler * smpl, vomba_token token) {
    auto * ctx = penalties_sampler_ctx<vomba_sampler_dry>(smpl);
    if (!dry_enabled(ctx->dry_multiplier, ctx->dry_base, ctx->dry_penalty_last_n) ||
        ctx->last_tokens.capacity == 0) {
        return;
    }
    ctx->last_tokens.push_back(token);
}

// Penalises tokens that would extend a sequence already present in the history. It finds how far
// back a repeat may reach, measures for each earlier position how long a run ending there matches
// the newest tokens, notes the token that followed each run, and lowers its logit by multiplier *
// base^(length - allowed length).
static void vomba_sampler_dry_apply(vomba_sampler * smpl, vomba_token_data_array * cur_p) {
    auto * ctx = penalties_sampler_ctx<vomba_sampler_dry>(smpl);
    if (!dry_enabled(ctx->dry_multiplier, ctx->dry_base, ctx->dry_penalty_last_n)) {
        return;
    }

    const int32_t window = ctx->dry_penalty_last_n == -1 ? ctx->total_context_size
                                                         : std::max(ctx->dry_penalty_last_n, 0);
    const int n = (int) std::min<int64_t>(std::min<int64_t>((int64_t) ctx->last_tokens.size(), window),
                                          ctx->total_context_size);
    // Among n tokens the longest repeat has n - 1, since it must start at another position, so a
    // shorter history cannot reach the allowed length.
    if (n <= ctx->dry_allowed_length) {
        return;
    }

    // hist.rat counts backwards from the newest token, which is rat(0). The indexes below run from
    // new to old unless they address repeat.
    const auto & hist = ctx->last_tokens;
    ctx->dry_repeat_count.assign((size_t) n, 0);
    ctx->dry_max_token_repeat.clear();

    // a breaker in the history limits how far back a repeat may reach
    int rep_limit = n;
    // Scans from the newest token back and stops at the first head whose tail follows it in full.
    // For the history {7, 8, 9}, oldest first, and the breaker 7 followed by 8, the match is at i
    // = 2 with a tail of 1, so rep_limit is 1: only the 9 lies after the breaker.
    for (int i = 0; i < n; ++i) {
        const auto range = ctx->dry_processed_breakers.equal_range(hist.rat((size_t) i));
        if (range.first == range.second) {
            continue;
        }
        int longest_match = -1;
        for (auto it = range.first; it != range.second; ++it) {
            const int seq_len = (int) it->second.size();
            // The tail must fit between the head and the newest token, which also keeps the index
            // i - offset - 1 from going below 0. Among matching tails the longest wins, so the
            // whole breaker is left out of the repeat.
            if (seq_len > longest_match && seq_len <= i) {
                bool match = true;
                for (int offset = 0; offset < seq_len; ++offset) {
                    if (it->second[(size_t) offset] != hist.rat((size_t) (i - offset - 1))) {
                        match = false;
                        break;
                    }
                }
                if (match) {
                    longest_match = seq_len;
                }
            }
        }
        if (longest_match >= 0) {
            rep_limit = i - longest_match;
            break;
        }
    }
    if (rep_limit < ctx->dry_allowed_length) {
        return;
    }

    // Z-algorithm over the history read newest first: linear in the window
    auto & repeat = ctx->dry_repeat_count;
    const int last = n - 1;
    int lt = 0;
    int rt = 0;
    for (int k = 1; k < n; ++k) {
        if (k > rt) {
            int m = 0;
            while (m + k < n && hist.rat((size_t) m) == hist.rat((size_t) (m + k))) {
                ++m;
            }
            repeat[(size_t) (last - k)] = std::min(m, rep_limit);
            if (m > 0) {
                lt = k;
                rt = k + m - 1;
            }
        } else {
            // k lies inside a known match, so the value at distance q, computed earlier, applies
            // here as long as it ends before rt. A stored value may be capped, but if the cap is
            // below right, the true length exceeds the limit too and the result is the same.
            const int q     = k - lt;
            const int right = rt - k + 1;
            if (repeat[(size_t) (last - q)] < right) {
                repeat[(size_t) (last - k)] = std::min(repeat[(size_t) (last - q)], rep_limit);
            } else {
                // The earlier value reaches the edge of the known match, so comparison goes on
                // from rt + 1. Tokens up to rt are not compared again, which keeps the total work
                // linear.
                int j = rt + 1;
                while (j < n && hist.rat((size_t) j) == hist.rat((size_t) (j - k))) {
                    ++j;
                }
                repeat[(size_t) (last - k)] = std::min(j - k, rep_limit);
                lt = k;
                rt = j - 1;
            }
        }
    }

    // the token that followed a repeated run would extend it
    for (int j = 0; j < n - 1; ++j) {
        const int len = repeat[(size_t) j];
        if (len >= ctx->dry_allowed_length) {
            // Index j stands for shift k = n - 1 - j, and the token after that run is one step
            // newer, at k - 1. For the history A B C A B, shift 3 matches two tokens, j is 1 and
            // rat(2) is C, the token that followed the first A B.
            const vomba_token token = hist.rat((size_t) (n - 2 - j));
            auto it = ctx->dry_max_token_repeat.find(token);
            // A token may have followed several runs; only the longest one counts for its penalty.
            if (it == ctx->dry_max_token_repeat.end() || it->second < len) {
                ctx->dry_max_token_repeat[token] = len;
            }
        }
    }

    // keeps base^exponent inside the float range
    const float k_float_max_log = 88.7228391f;
    int max_exponent = 0;
    // For a base of 1.75 the limit is 158. A base this close to 1 has a logarithm near 0, so no
    // limit is derived and max_exponent stays 0, which the test below reads as no cap.
    if (ctx->dry_base > 1.000001f) {
        max_exponent = (int) (k_float_max_log / logf(ctx->dry_base));
    }

    for (size_t i = 0; i < cur_p->size; ++i) {
        const auto it = ctx->dry_max_token_repeat.find(cur_p->data[i].id);
        if (it == ctx->dry_max_token_repeat.end()) {
            continue;
        }
        // a token that is a breaker by itself is never penalised
        bool single_token_breaker = false;
        const auto range = ctx->dry_processed_breakers.equal_range(cur_p->data[i].id);
        for (auto b = range.first; b != range.second; ++b) {
            if (b->second.empty()) {
                single_token_breaker = true;
                break;
            }
        }
        if (single_token_breaker) {
            continue;
        }
        // The exponent counts tokens beyond the allowed length, so a repeat of exactly that length
        // costs the plain multiplier. With multiplier 0.8, base 1.75, allowed length 2 and a run
        // of 4, the penalty is 0.8 * 1.75^2 = 2.45.
        int e = it->second - ctx->dry_allowed_length;
        if (max_exponent > 0 && e > max_exponent) {
            e = max_exponent;
        }
        const float penalty = (float) ((double) ctx->dry_multiplier * std::pow((double) ctx->dry_base, (double) e));
        cur_p->data[i].logit -= penalty;
    }
    cur_p->sorted = false;
}

// Forgets the history but keeps the processed breakers, which depend on the configuration and not
// on the text.
static void vomba_sampler_dry_reset(vomba_sampler * smpl) {
    auto * ctx = penalties_sampler_ctx<vomba_sampler_dry>(smpl);
    ctx->last_tokens.clear();
    ctx->dry_repeat_count.clear();
    ctx->dry_max_token_repeat.clear();
}

// Declared ahead because the interface table needs it, while its body needs
// vomba_sampler_init_dry, which uses that table.
static vomba_sampler * vomba_sampler_dry_clone(const vomba_sampler * smpl);

static void vomba_sampler_dry_free(vomba_sampler * smpl) {
    delete penalties_sampler_ctx<vomba_sampler_dry>(smpl);
}

static const vomba_sampler_i vomba_sampler_dry_i = {
    /* .name              = */ vomba_sampler_dry_name,
    /* .accept            = */ vomba_sampler_dry_accept,
    /* .apply             = */ vomba_sampler_dry_apply,
    /* .reset             = */ vomba_sampler_dry_reset,
    /* .clone             = */ vomba_sampler_dry_clone,
    /* .free              = */ vomba_sampler_dry_free,
    /* .backend_init      = */ nullptr,
    /* .backend_accept    = */ nullptr,
    /* .backend_apply     = */ nullptr,
    /* .backend_set_input = */ nullptr,
};

// Validates the settings, cleans the breaker list and attaches the processed breakers.
// seq_breakers is not read when num_breakers is 0, so it may be null then, as in the clone and
// testing paths.
vomba_sampler * vomba_sampler_init_dry(const vomba_vocab * vocab, int32_t n_ctx_train, float multiplier, float base,
                                       int32_t allowed_length, int32_t penalty_last_n, const char ** seq_breakers,
                                       size_t num_breakers) {
    if (penalty_last_n < -1) {
        // callers rely on a sampler: a window below -1 (-1 is the whole context) records nothing
        VOMBA_LOG_WARN("%s: penalty_last_n = %d is below -1: an empty window\n", __func__, penalty_last_n);
    }
    if (!dry_enabled(multiplier, base, penalty_last_n)) {
        return vomba_sampler_init_empty("?dry");
    }

    auto * ctx = new vomba_sampler_dry(n_ctx_train, multiplier, base, allowed_length, penalty_last_n);

    std::vector<std::string> breakers;
    for (size_t i = 0; i < num_breakers; ++i) {
        // An empty breaker must not reach dry_process_breaker, where every token text would
        // contain it and so count as a breaker.
        if (seq_breakers[i] == nullptr || seq_breakers[i][0] == '\0') {
            VOMBA_LOG_WARN("skipping null or empty DRY sequence breaker at index %zu\n", i);
            continue;
        }
        std::string str = seq_breakers[i];
        if (str.size() > k_dry_max_breaker_bytes) {
            VOMBA_LOG_WARN("truncating DRY sequence breaker to %d characters\n", (int) k_dry_max_breaker_bytes);
            str.resize(k_dry_max_breaker_bytes);
        }
        breakers.push_back(std::move(str));
    }

    // a missing vocabulary has no token a breaker could begin
    if (vocab && !breakers.empty() && vocab->n_tokens() > 0) {
        // A failure here costs only the breakers: it is logged, and the sampler is returned with
        // an empty breaker map.
        try {
            // Dereferencing the shared result copies the map into the sampler, which then needs
            // neither the cache nor the vocabulary.
            ctx->dry_processed_breakers = *dry_breakers_for(*vocab, breakers);
        } catch (const std::exception & e) {
            VOMBA_LOG_ERROR("%s: sequence breakers not processed: %s\n", __func__, e.what());
        }
    }

    return vomba_sampler_init(&vomba_sampler_dry_i, ctx);
}

// Passes no vocabulary and no strings to init, so nothing is processed again; the finished
// breakers are copied along with the history. The source passed dry_enabled with the same
// settings, so the result is a DRY context as well.
static vomba_sampler * vomba_sampler_dry_clone(const vomba_sampler * smpl) {
    const auto * src = penalties_sampler_ctx<vomba_sampler_dry>(smpl);
    vomba_sampler * result = vomba_sampler_init_dry(nullptr, src->total_context_size, src->dry_multiplier,
                                                    src->dry_base, src->dry_allowed_length, src->dry_penalty_last_n,
                                                    nullptr, 0);
    auto * dst = penalties_sampler_ctx<vomba_sampler_dry>(result);
    dst->dry_processed_breakers = src->dry_processed_breakers;
    dst->dry_repeat_count       = src->dry_repeat_count;
    dst->dry_max_token_repeat   = src->dry_max_token_repeat;
    dst->last_tokens            = src->last_tokens;
    return result;
}

// Builds the sampler from breakers given directly as tokens, without a vocabulary. The sequence
// {5, 6, 7} is stored under head 5 with the tail {6, 7}, and {5} with an empty tail, which makes 5
// a breaker by itself.
vomba_sampler * vomba_sampler_init_dry_testing(int32_t n_ctx_train, float multiplier, float base,
                                               int32_t allowed_length, int32_t penalty_last_n,
                                               const std::vector<std::vector<vomba_token>> & seq_breakers) {
    vomba_sampler * result = vomba_sampler_init_dry(nullptr, n_ctx_train, multiplier, base, allowed_length,
                                                    penalty_last_n, nullptr, 0);
    // Disabled settings give an empty sampler whose context is not a vomba_sampler_dry; comparing
    // the interface pointer prevents the wrong cast.
    if (result->iface != &vomba_sampler_dry_i) {
        return result;
    }
    auto * ctx = penalties_sampler_ctx<vomba_sampler_dry>(result);
    ctx->dry_processed_breakers.clear();

    if (seq_breakers.empty()) {
        VOMBA_LOG_WARN("empty DRY sequence breakers list in vomba_sampler_init_dry_testing\n");
    } else {
        for (const auto & seq : seq_breakers) {
            if (seq.empty()) {
                VOMBA_LOG_WARN("skipping DRY empty sequence breaker\n");
                continue;
            }
            ctx->dry_processed_breakers.emplace(seq[0], std::vector<vomba_token>(seq.begin() + 1, seq.end()));
        }
        if (ctx->dry_processed_breakers.empty()) {
            VOMBA_LOG_WARN("no valid DRY sequence breakers processed in vomba_sampler_init_dry_testing\n");
        }
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// logit-bias

struct vomba_sampler_logit_bias : vomba_sampler_backend {
    vomba_sampler_logit_bias(int32_t n_vocab, std::vector<vomba_logit_bias> biases)
        : vomba_sampler_backend("logit-bias"), n_vocab(n_vocab), logit_bias(std::move(biases)) {}

    // Kept so that a clone can be built with the same arguments; the graph form takes the
    // vocabulary size from the sampler data instead.
    const int32_t                       n_vocab;
    const std::vector<vomba_logit_bias> logit_bias;
    std::vector<vomba_logit_bias>       to_search; // scratch of apply

    vomba_graph_bias_state graph;
};

static const char * vomba_sampler_logit_bias_name(const vomba_sampler * smpl) {
    return penalties_sampler_ctx<vomba_sampler_logit_bias>(smpl)->get_name();
}

// Entries whose token sits at its own index are applied at once, without a search. The others are
// collected, and one pass over the candidates looks for them; a token that earlier samplers
// removed is not found and has no effect.
static void vomba_sampler_logit_bias_apply(vomba_sampler * smpl, vomba_token_data_array * cur_p) {
    auto * ctx = penalties_sampler_ctx<vomba_sampler_logit_bias>(smpl);
    if (ctx->logit_bias.empty()) {
        return;
    }

    // an array still in vocabulary order holds token t at index t; search only where it does not
    ctx->to_search.clear();
    for (const auto & lb : ctx->logit_bias) {
        // The range tests come first, since the token is used as an index only when it lies inside
        // the array.
        if (lb.token >= 0 && (size_t) lb.token < cur_p->size && cur_p->data[lb.token].id == lb.token) {
            cur_p->data[lb.token].logit += lb.bias;
        } else {
            ctx->to_search.push_back(lb);
        }
    }
    if (ctx->to_search.empty()) {
        return;
    }
    for (size_t i = 0; i < cur_p->size; ++i) {
        for (const auto & lb : ctx->to_search) {
            if (cur_p->data[i].id == lb.token) {
                cur_p->data[i].logit += lb.bias;
                break;
            }
        }
    }
}

// The source holds at least one entry, because init answers an empty list with an empty sampler,
// so the clone is of the same kind.
static vomba_sampler * vomba_sampler_logit_bias_clone(const vomba_sampler * smpl) {
    const auto * ctx = penalties_sampler_ctx<vomba_sampler_logit_bias>(smpl);
    return vomba_sampler_init_logit_bias(ctx->n_vocab, (int32_t) ctx->logit_bias.size(), ctx->logit_bias.data());
}

static void vomba_sampler_logit_bias_free(vomba_sampler * smpl) {
    delete penalties_sampler_ctx<vomba_sampler_logit_bias>(smpl);
}

// every device adds and writes rows: no support test
static bool vomba_sampler_logit_bias_backend_init(vomba_sampler * smpl, zarn_backend_buffer_type_t) {
    auto * c = penalties_sampler_ctx<vomba_sampler_logit_bias>(smpl);
    ZARN_ASSERT(c->is_init == false);
    c->is_init = true;
    c->support = true;
    return true;
}

// Builds the graph part from the fixed bias list; backend_set_input then uploads the values that
// it left in c->graph.
static void vomba_sampler_logit_bias_backend_apply(vomba_sampler * smpl, zarn_context * ctx, zarn_cgraph *,
                                                   vomba_sampler_data * data) {
    auto * c = penalties_sampler_ctx<vomba_sampler_logit_bias>(smpl);
    vomba_graph_logit_bias(ctx, data, c->graph, c->logit_bias);
}

static void vomba_sampler_logit_bias_backend_set_input(vomba_sampler * smpl) {
    vomba_graph_logit_bias_set_input(penalties_sampler_ctx<vomba_sampler_logit_bias>(smpl)->graph);
}

static const vomba_sampler_i vomba_sampler_logit_bias_i = {
    /* .name              = */ vomba_sampler_logit_bias_name,
    /* .accept            = */ nullptr,
    /* .apply             = */ vomba_sampler_logit_bias_apply,
    /* .reset             = */ nullptr,
    /* .clone             = */ vomba_sampler_logit_bias_clone,
    /* .free              = */ vomba_sampler_logit_bias_free,
    /* .backend_init      = */ vomba_sampler_logit_bias_backend_init,
    /* .backend_accept    = */ nullptr,
    /* .backend_apply     = */ vomba_sampler_logit_bias_backend_apply,
    /* .backend_set_input = */ vomba_sampler_logit_bias_backend_set_input,
};

// Copies the caller's array, so it need not outlive the call. Without entries the array is not
// read and an empty sampler is returned.
vomba_sampler * vomba_sampler_init_logit_bias(int32_t n_vocab, int32_t n_logit_bias,
                                              const vomba_logit_bias * logit_bias) {
    if (n_logit_bias <= 0) {
        return vomba_sampler_init_empty("?logit-bias");
    }
    return vomba_sampler_init(&vomba_sampler_logit_bias_i,
                              new vomba_sampler_logit_bias(
                                  n_vocab, std::vector<vomba_logit_bias>(logit_bias, logit_bias + n_logit_bias)));
}
