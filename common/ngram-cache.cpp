/*
 * Predicts coming tokens by counting which token followed each short run of tokens, and can carry
 * those counts from one run to the next in a file. Counting feeds a cache from the new tail of a
 * sequence; drafting looks up the latest tokens, adds the token it finds and looks again. The
 * struct near the end joins the two: draft counts first and looks up second, begin starts a
 * sequence afresh, and the destructor merges the gathered counts into the dynamic file. The two
 * file caches are read at construction and stay unchanged in memory, while counts of earlier
 * requests collect in one map for all sequences.
 */
#include "ngram-cache.h"

#include "speculative-internal.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

// Equality and hashing run over all slots, so a slot left unset would make two equal n-grams
// differ.
common_ngram::common_ngram() {
    for (int i = 0; i < COMMON_NGRAM_MAX; ++i) {
        tokens[i] = -1;
    }
}

// Delegating first leaves -1 in the slots past size: input {7, 9} with size 2 gives {7, 9, -1,
// -1}.
common_ngram::common_ngram(const vomba_token * input, int size) : common_ngram() {
    for (int i = 0; i < size && i < COMMON_NGRAM_MAX; ++i) {
        tokens[i] = input[i];
    }
}

bool common_ngram::operator==(const common_ngram & other) const {
    for (int i = 0; i < COMMON_NGRAM_MAX; ++i) {
        if (tokens[i] != other.tokens[i]) {
            return false;
        }
    }
    return true;
}

size_t common_ngram_hash_function::operator()(const common_ngram & ngram) const {
    uint64_t hash = 0;
    // XOR ignores order, so the same tokens in another order share a hash and the map tells them
    // apart with operator==. N-grams that compare equal must hash alike, so both operators have to
    // cover the same slots.
    for (int i = 0; i < COMMON_NGRAM_MAX; ++i) {
        hash ^= (uint64_t) (int64_t) ngram.tokens[i] * 0x9E3779B97F4A7C15ull;
    }
    return (size_t) hash;
}

void common_ngram_cache_update(common_ngram_cache & cache, int size_min, int size_max,
                               const std::vector<vomba_token> & seq_tokens, int n_new, bool show_progress) {
    if (size_max < size_min) {
        return;
    }
    const int64_t t_start  = zarn_time_ms();
    const int64_t n_tokens = (int64_t) seq_tokens.size();
    // An upper bound, used for the progress line alone: 100 tokens and sizes 1 to 4 give 400, even
    // if n_new lets the loop visit far fewer positions.
    const int64_t n_total  = n_tokens * (size_max - size_min + 1);
    int64_t       n_counted = 0;

    for (int n = size_min; n <= size_max; ++n) {
        // The token at i is the continuation and the n tokens before it are the key, so i below n
        // would point before the data. With 10 tokens, n_new = 3 and n = 4, i runs from 7 to 9 and
        // the first key is tokens 3 to 6. With 3 tokens, all new, and n = 2, just i = 2 is
        // counted.
        const int64_t i_start = std::max<int64_t>(n_tokens - n_new, n);
        for (int64_t i = i_start; i < n_tokens; ++i) {
            const common_ngram ngram(seq_tokens.data() + i - n, n);
            const vomba_token  token = seq_tokens[i];
            // A missing n-gram or token is created with count 0 and raised at once, which keeps
            // the rule that a stored count is at least 1.
            cache[ngram][token] += 1;
            ++n_counted;
            if (show_progress && n_counted % 10000000 == 0) {
                const int64_t eta_ms = (n_total - n_counted) * (zarn_time_ms() - t_start) / n_counted;
                fprintf(stderr, "%s: %" PRId64 "/%" PRId64 " done, ETA: %02" PRId64 ":%02" PRId64 "\n",
                        "common_ngram_cache_update", n_counted, n_total, eta_ms / 60000, (eta_ms % 60000) / 1000);
            }
        }
    }
}

namespace {

// Indexed by n-gram size minus 1: the least number of samples, and the least share of them in
// percent that the chosen token must have. The lax pair serves the context cache and the static
// fallback, the strict pair the dynamic cache. At size 1, counts of 2 and 1 pass the lax test, as
// 200 >= 66 * 3, but fail the strict one, which wants 4 samples.
const int k_min_sample_size_lax[COMMON_NGRAM_MAX]    = { 2, 2, 1, 1 };
const int k_min_percent_lax[COMMON_NGRAM_MAX]        = { 66, 50, 50, 50 };
const int k_min_sample_size_strict[COMMON_NGRAM_MAX] = { 4, 3, 2, 2 };
const int k_min_percent_strict[COMMON_NGRAM_MAX]     = { 75, 66, 66, 66 };

// Counts and weights in 64 bits: counts from a file may be as large as 2^31 - 1, times a weight of 100.
vomba_token try_draft(const common_ngram_cache & nc_primary, const std::vector<common_ngram> & ngrams_primary,
                      const common_ngram_cache_part & part_static, const int * min_sample_size, const int * min_percent) {
    // Longest n-gram first; one that is absent or fails a threshold gives way to the next shorter
    // one. Since i also selects the thresholds, they fit the sizes when the list starts at size 1
    // and has no gaps.
    for (int i = (int) ngrams_primary.size() - 1; i >= 0; --i) {
        const auto it = nc_primary.find(ngrams_primary[i]);
        if (it == nc_primary.end()) {
            continue;
        }
        int64_t     sum_count  = 0;
        int64_t     max_count  = 0;
        int64_t     max_score  = 0;
        vomba_token max_token  = -1;
        for (const auto & [token, count] : it->second) {
            const auto    st     = part_static.find(token);
            // The static cache's view of the last two tokens sways the ranking, while the
            // thresholds below look at plain counts. Say A was counted 3 times and B once, and
            // part_static lists B once: B wins by 100 to 3, but it has 1 of 4 samples, and 100 <
            // 66 * 4 makes the lax test at size 1 reject this n-gram.
            const int64_t weight = st != part_static.end() ? 100 * (int64_t) st->second : 1;
            const int64_t score  = (int64_t) count * weight;
            if (score > max_score) {
                max_token = token;
                max_count = count;
                max_score = score;
            }
            sum_count += count;
        }
        if (sum_count < min_sample_size[i]) {
            continue;
        }
        if (100 * max_count < (int64_t) min_percent[i] * sum_count) {
            continue;
        }
        return max_token;
    }
    return -1;
}

vomba_token try_draft_static(const common_ngram_cache & nc_static, const common_ngram & ngram_static) {
    const auto it = nc_static.find(ngram_static);
    if (it == nc_static.end()) {
        return -1;
    }
    int64_t     sum_count = 0;
    int64_t     max_count = 0;
    vomba_token max_token = -1;
    for (const auto & [token, count] : it->second) {
        if (count > max_count) {
            max_token = token;
            max_count = count;
        }
        sum_count += count;
    }
    // The key has two tokens, so the entries for size 2 apply: 2 samples and 50 percent. Counts of
    // 1 and 1 pass, as 100 >= 50 * 2, and the token visited first is taken, because the comparison
    // above is strict.
    if (sum_count < k_min_sample_size_lax[2 - 1]) {
        return -1;
    }
    if (100 * max_count < (int64_t) k_min_percent_lax[2 - 1] * sum_count) {
        return -1;
    }
    return max_token;
}

} // namespace

void common_ngram_cache_draft(const std::vector<vomba_token> & seq_tokens, std::vector<vomba_token> & draft,
                              int n_draft, int size_min, int size_max, const common_ngram_cache & nc_context,
                              const common_ngram_cache & nc_dynamic, const common_ngram_cache & nc_static) {
    ZARN_ASSERT(draft.size() == 1);
    ZARN_ASSERT(size_min >= 1 && size_max <= COMMON_NGRAM_MAX && size_max - size_min < COMMON_NGRAM_MAX);
    const int64_t n_seq = (int64_t) seq_tokens.size();
    // The static key needs two tokens; a shorter sequence leaves draft as it came.
    if (n_seq < 2) {
        return;
    }
    // the sequence followed by the tokens drafted so far
    const auto at = [&](int64_t p) { return p < n_seq ? seq_tokens[p] : draft[1 + p - n_seq]; };

    while ((int) draft.size() - 1 < n_draft) {
        // draft[0] repeats the last token of seq_tokens, hence the minus 1. With 10 sequence
        // tokens and a draft of {t, a}, n_comb is 11: at(9) is t, read from seq_tokens, and at(10)
        // is a, read from draft[1]. A drafted token thus becomes context for the next one.
        const int64_t n_comb = n_seq + (int64_t) draft.size() - 1;

        vomba_token  buf[COMMON_NGRAM_MAX];
        buf[0] = at(n_comb - 2);
        buf[1] = at(n_comb - 1);
        const common_ngram ngram_static(buf, 2);
        // Stays empty when the static cache lacks the pair; try_draft then gives each candidate
        // the weight 1 and plain counts decide.
        common_ngram_cache_part part_static;
        if (const auto it = nc_static.find(ngram_static); it != nc_static.end()) {
            part_static = it->second;
        }

        std::vector<common_ngram> ngrams_primary;
        for (int size = size_min; size <= size_max; ++size) {
            // Without this test at() would be asked for a negative position. With 2 tokens in
            // total, sizes 3 and 4 get placeholders.
            if (size > n_comb) {
                ngrams_primary.emplace_back(); // all -1: no cache holds it
                continue;
            }
            for (int k = 0; k < size; ++k) {
                buf[k] = at(n_comb - size + k);
            }
            ngrams_primary.emplace_back(buf, size);
        }

        // The sequence's own counts come first, then the dynamic cache, then the static pair by
        // itself. If all three fail the draft ends short of n_draft, since another round would
        // look up the same n-grams again.
        vomba_token token = try_draft(nc_context, ngrams_primary, part_static, k_min_sample_size_lax, k_min_percent_lax);
        if (token == -1) {
            token = try_draft(nc_dynamic, ngrams_primary, part_static, k_min_sample_size_strict, k_min_percent_strict);
        }
        if (token == -1) {
            token = try_draft_static(nc_static, ngram_static);
        }
        if (token == -1) {
            break;
        }
        LOG_DBG(" - draft candidate: token=%d\n", token);
        draft.push_back(token);
    }
}

namespace {

void put_i32(std::string & out, int32_t v) {
    // Shifting the unsigned value puts the lowest byte first on any host: 258 is written as 02 01
    // 00 00, and -1 as four FF bytes.
    const uint32_t u = (uint32_t) v;
    for (int i = 0; i < 4; ++i) {
        out.push_back((char) ((u >> (8 * i)) & 0xFF));
    }
}

} // namespace

bool common_ngram_cache_save(const common_ngram_cache & cache, const std::string & path) {
    std::string bytes;
    for (const auto & [ngram, part] : cache) {
        // A record is 16 bytes of tokens, 4 bytes for the number of pairs and 8 bytes per pair, so
        // an n-gram with 2 continuations takes 36 bytes. Empty parts and counts below 1 must not
        // be written, because load rejects a file that holds either.
        ZARN_ASSERT(!part.empty());
        for (int i = 0; i < COMMON_NGRAM_MAX; ++i) {
            put_i32(bytes, ngram.tokens[i]);
        }
        put_i32(bytes, (int32_t) part.size());
        for (const auto & [token, count] : part) {
            ZARN_ASSERT(count > 0);
            put_i32(bytes, token);
            put_i32(bytes, count);
        }
    }
    // a new file beside the old one, renamed over it: a reader or a crash never sees half a cache
    std::string tmp = path + ".XXXXXX";
    // mkstemp turns the Xs into a unique name inside tmp, so tmp is the real name from here on.
    // The file has to be beside path because rename does not work across file systems.
    const int   fd  = mkstemp(tmp.data());
    if (fd < 0) {
        LOG_ERR("%s: cannot create a file beside '%s': %s\n", __func__, path.c_str(), strerror(errno));
        return false;
    }
    struct stat st {};
    // mkstemp creates the file readable by its owner alone, so the mode of the file being replaced
    // is carried over, or 0644 is set when there is none.
    fchmod(fd, stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644);
    size_t done = 0;
    while (done < bytes.size()) {
        // write may take fewer bytes than asked, so the loop resumes at done. An interrupted call
        // is repeated; another error leaves done short, which the check below turns into a
        // failure.
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += (size_t) n;
    }
    // Data is flushed before the rename, so that the new name does not reach the disk ahead of its
    // contents. errno is kept at once because close may change it, and an error from close is
    // reported only if nothing failed earlier.
    bool written = done == bytes.size() && fsync(fd) == 0;
    int  err     = errno;
    if (close(fd) != 0 && written) {
        written = false;
        err     = errno;
    }
    if (!written) {
        LOG_ERR("%s: failed to write %zu bytes to '%s': %s\n", __func__, bytes.size(), tmp.c_str(), strerror(err));
        unlink(tmp.c_str());
        return false;
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        LOG_ERR("%s: cannot rename '%s' to '%s': %s\n", __func__, tmp.c_str(), path.c_str(), strerror(errno));
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

namespace {

// Reads exactly 4 bytes; false at the end of the data.
bool get_i32(std::istream & in, int32_t & v) {
    unsigned char b[4];
    in.read((char *) b, 4);
    // On a short read v keeps the value it had.
    if (in.gcount() != 4) {
        return false;
    }
    v = (int32_t) ((uint32_t) b[0] | ((uint32_t) b[1] << 8) | ((uint32_t) b[2] << 16) | ((uint32_t) b[3] << 24));
    return true;
}

} // namespace

common_ngram_cache common_ngram_cache_load(const std::string & path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw std::ios_base::failure("Unable to open file " + path);
    }
    const auto fail = [&](size_t record, const char * what) {
        throw std::runtime_error("n-gram cache file " + path + ": record " + std::to_string(record) + ": " + what);
    };
    common_ngram_cache cache;
    for (size_t record = 0;; ++record) {
        common_ngram ngram;
        unsigned char head[16];
        file.read((char *) head, sizeof(head));
        if (file.gcount() < (std::streamsize) sizeof(head)) {
            break; // a fragment shorter than an n-gram at the end is ignored
        }
        for (int i = 0; i < COMMON_NGRAM_MAX; ++i) {
            const unsigned char * b = head + 4 * i;
            ngram.tokens[i] = (int32_t) ((uint32_t) b[0] | ((uint32_t) b[1] << 8) | ((uint32_t) b[2] << 16) |
                                         ((uint32_t) b[3] << 24));
        }
        int32_t ntokens = 0;
        if (!get_i32(file, ntokens)) {
            fail(record, "cut short before its token count");
        }
        // After a negative number the loop below would read nothing, and the pairs that follow
        // would be taken for the next n-gram.
        if (!(ntokens > 0)) {
            fail(record, "ntokens > 0");
        }
        // grows as pairs are read: the count alone never decides how much memory is taken
        common_ngram_cache_part part;
        for (int32_t i = 0; i < ntokens; ++i) {
            int32_t token = 0;
            int32_t count = 0;
            if (!get_i32(file, token) || !get_i32(file, count)) {
                fail(record, "cut short inside its token counts");
            }
            if (!(count > 0)) {
                fail(record, "count > 0");
            }
            // emplace keeps what is there: a token repeated within a record, or an n-gram repeated
            // in a later record, does not replace or add to the first one.
            part.emplace(token, count);
        }
        cache.emplace(ngram, std::move(part));
    }
    return cache;
}

void common_ngram_cache_merge(common_ngram_cache & target, const common_ngram_cache & source) {
    for (const auto & [ngram, part] : source) {
        auto it = target.find(ngram);
        // An unknown n-gram is copied whole, a known one is added token by token: {A: 2} merged
        // with {A: 1, B: 4} becomes {A: 3, B: 4}.
        if (it == target.end()) {
            target.emplace(ngram, part);
            continue;
        }
        for (const auto & [token, count] : part) {
            ZARN_ASSERT(count > 0);
            it->second[token] += count;
        }
    }
}

// ---------------------------------------------------------------------------------------------

namespace {

// Drafts from counts of the sequence itself, and from two caches loaded from files, shared read-only by
// every sequence.
struct common_speculative_impl_ngram_cache : common_speculative_impl {
    struct seq_state {
        uint64_t           n_seen = 0; // tokens (with the last sampled one) counted into ctx_cache
        common_ngram_cache ctx_cache;
    };

    common_params_speculative_ngram_cache     params;
    uint16_t                                  n_draft;
    // Neither pointer is null after construction, as load returns an empty cache for an empty
    // path; draft and the destructor dereference them without a check.
    std::shared_ptr<const common_ngram_cache> static_cache;
    std::shared_ptr<const common_ngram_cache> dyn_cache;
    std::vector<seq_state>                    seqs;
    common_ngram_cache                        learned; // counts of finished sequences, for the dynamic file

    common_speculative_impl_ngram_cache(uint32_t n_seq, uint16_t n_draft, const std::string & path_static,
                                        const std::string & path_dynamic) :
        common_speculative_impl(COMMON_SPECULATIVE_TYPE_NGRAM_CACHE, n_seq), n_draft(n_draft), seqs(n_seq) {
        static const char * name = "common_speculative_impl_ngram_cache";
        params.lookup_cache_static  = path_static;
        params.lookup_cache_dynamic = path_dynamic;
        SPEC_INF(name, "%s", "adding speculative implementation 'ngram-cache'\n");
        SPEC_INF(name, "- n_draft=%d, cache_static=%s, cache_dynamic=%s\n", n_draft,
                 path_static.empty() ? "none" : path_static.c_str(), path_dynamic.empty() ? "none" : path_dynamic.c_str());
        // If either load throws, the object was never complete and its destructor does not run, so
        // the dynamic file is not rewritten.
        static_cache = load(name, path_static, "static");
        dyn_cache    = load(name, path_dynamic, "dynamic");
    }

    // The dynamic file takes what generation counted; an error is logged, the process goes on ending.
    ~common_speculative_impl_ngram_cache() override {
        static const char * name = "common_speculative_impl_ngram_cache";
        if (params.lookup_cache_dynamic.empty()) {
            return;
        }
        bool saved = false;
        try {
            // Counts of earlier requests are in learned already and begin reset their ctx_cache,
            // so adding the live states counts nothing twice.
            for (const seq_state & st : seqs) {
                common_ngram_cache_merge(learned, st.ctx_cache);
            }
            if (learned.empty()) {
                return;
            }
            // Save replaces the whole file, so the counts read from it at construction have to go
            // back in with the new ones.
            common_ngram_cache all = *dyn_cache;
            common_ngram_cache_merge(all, learned);
            saved = common_ngram_cache_save(all, params.lookup_cache_dynamic);
            if (saved) {
                SPEC_INF(name, "wrote dynamic lookup cache: %s (%zu n-grams)\n", params.lookup_cache_dynamic.c_str(),
                         all.size());
            }
        } catch (const std::exception & e) {
            SPEC_ERR(name, "%s\n", e.what());
        }
        if (!saved) {
            SPEC_ERR(name, "failed to write dynamic lookup cache: %s\n", params.lookup_cache_dynamic.c_str());
        }
    }

    // A file that cannot be read: the kind cannot run as configured.
    static std::shared_ptr<const common_ngram_cache> load(const char * name, const std::string & path, const char * which) {
        if (path.empty()) {
            return std::make_shared<const common_ngram_cache>();
        }
        try {
            return std::make_shared<const common_ngram_cache>(common_ngram_cache_load(path));
        } catch (const std::exception & e) {
            SPEC_ERR(name, "failed to open %s lookup cache: %s\n", which, path.c_str());
            throw common_speculative_file_error(std::string("Couldn't read ") + which + " lookup cache: " + e.what());
        }
    }

    // A new request on the sequence: what an earlier one said must not draft this one's continuation, but
    // it is kept for the dynamic file.
    void begin(vomba_seq_id seq_id, const std::vector<vomba_token> &) override {
        if (seq_id >= 0 && (uint32_t) seq_id < n_seq) {
            if (!params.lookup_cache_dynamic.empty()) {
                common_ngram_cache_merge(learned, seqs[seq_id].ctx_cache);
            }
            // Clears n_seen together with the cache, so the next draft counts the new prompt from
            // its start. An old n_seen beside an empty cache would leave that start uncounted.
            seqs[seq_id] = seq_state();
        }
    }

    bool process(const vomba_batch &) override { return true; }

    void draft(std::vector<common_speculative_draft_params> & dparams) override {
        for (uint32_t s = 0; s < n_seq && s < dparams.size(); ++s) {
            common_speculative_draft_params & dp = dparams[s];
            if (!dp.drafting) {
                continue;
            }
            seq_state & st = seqs[s];
            const std::vector<vomba_token> & prompt = *dp.prompt;
            std::vector<vomba_token> seq_tokens = prompt;
            seq_tokens.push_back(dp.id_last);
            const uint64_t p = prompt.size();
            // Counts just the positions added since the last call. A prompt of 100 tokens gives
            // n_seen = 101 with id_last; at the next call a prompt of 103 gives n_new = 104 - 101
            // = 3.
            if (st.n_seen < p + 1) {
                const int n_new = (int) (p + 1 - st.n_seen);
                common_ngram_cache_update(st.ctx_cache, 1, COMMON_NGRAM_MAX, seq_tokens, n_new, false);
                st.n_seen = p + 1;
            }
            std::vector<vomba_token> & result = *dp.result;
            // common_ngram_cache_draft asserts one token on entry, so id_last goes in first and
            // comes out again below, leaving just the drafted tokens.
            result.assign(1, dp.id_last);
            common_ngram_cache_draft(seq_tokens, result, n_draft, 1, COMMON_NGRAM_MAX, st.ctx_cache, *dyn_cache,
                                     *static_cache);
            result.erase(result.begin());
        }
    }

    // Nothing to record here: the next draft counts whatever the prompt has gained.
    void accept(vomba_seq_id, uint16_t, bool) override {}
    bool need_embd() const override { return false; }
};

} // namespace

common_speculative_impl_ptr common_speculative_impl_ngram_cache_make(const common_params_speculative &, uint32_t n_seq,
                                                                     uint16_t n_draft, const std::string & path_static,
                                                                     const std::string & path_dynamic) {
    return std::make_unique<common_speculative_impl_ngram_cache>(n_seq, n_draft, path_static, path_dynamic);
}
