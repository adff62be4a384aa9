/*
 * Drafts tokens by looking up what last followed the current n-gram in one hash table shared by
 * all sequences. begin feeds a prompt's n-grams into the table; draft first adds history that has
 * grown since, then chains lookups, each found token becoming part of the next key. accept watches
 * how much of a draft was kept and empties the table after repeated poor results. Per sequence,
 * i_last marks how far the history was added, and n_draft_last ties a draft to the accept that
 * follows it.
 */
#include "ngram-mod.h"

#include "speculative-internal.h"

#include <cstdlib>

common_ngram_mod::common_ngram_mod(uint16_t n, size_t size) : n(n), entries(size, -1) {}

size_t common_ngram_mod::idx(const vomba_token * tokens) const {
    uint64_t h = 0;
    for (size_t i = 0; i < n; ++i) {
        h = h * 0x5851F42D4C957F2Dull + (uint64_t) (int64_t) tokens[i];
    }
    // The hash wraps modulo 2^64 before this. The table size must be above 0, as it is the
    // divisor.
    return (size_t) (h % entries.size());
}

// Reads n + 1 tokens, so the caller must have a follower in range. A taken slot is overwritten;
// used counts filled slots, not calls.
void common_ngram_mod::add(const vomba_token * tokens) {
    const size_t i = idx(tokens);
    if (entries[i] == -1) {
        ++used;
    }
    entries[i] = tokens[n];
}

vomba_token common_ngram_mod::get(const vomba_token * tokens) const {
    return entries[idx(tokens)];
}

void common_ngram_mod::reset() {
    std::fill(entries.begin(), entries.end(), -1);
    used = 0;
}

// ---------------------------------------------------------------------------------------------

namespace {

#define NGRAM_MOD_SIZE 4194304

// One table for every sequence: what one sequence added can draft another's continuation.
struct common_speculative_impl_ngram_mod : common_speculative_impl {
    struct seq_state {
        uint64_t i_last       = 0; // history n-grams starting before this are in the table
        // Length of the last draft and the divisor in accept; 0 means there is nothing to judge.
        uint64_t n_draft_last = 0;
        int32_t  low_streak   = 0;
    };

    int32_t                n_match;
    int32_t                n_max;
    int32_t                n_min;
    common_ngram_mod       mod;
    bool                   verbose;
    std::vector<seq_state> seqs;

    common_speculative_impl_ngram_mod(const common_params_speculative & params, uint32_t n_seq) :
        common_speculative_impl(COMMON_SPECULATIVE_TYPE_NGRAM_MOD, n_seq), n_match(params.ngram_mod_n_match),
        n_max(params.ngram_mod_n_max), n_min(params.ngram_mod_n_min), mod((uint16_t) params.ngram_mod_n_match, NGRAM_MOD_SIZE),
        verbose(std::getenv("VOMBA_TRACE") != nullptr), seqs(n_seq) {
        static const char * name = "common_speculative_impl_ngram_mod";
        SPEC_INF(name, "%s", "adding speculative implementation 'ngram-mod'\n");
        SPEC_INF(name, "- n_match=%d, n_max=%d, n_min=%d\n", n_match, n_max, n_min);
        SPEC_INF(name, "- mod size=%zu (%.3f MB)\n", mod.size(), (double) mod.size_bytes() / 1024.0 / 1024.0);
        if (n_match < 16) {
            SPEC_WRN(name, "ngram_mod n_match=%d is too small - poor quality is possible, see: %s\n", n_match,
                     "the --spec-ngram-mod-n-match help");
        }
    }

    void begin(vomba_seq_id seq_id, const std::vector<vomba_token> & prompt) override {
        if (seq_id < 0 || (uint32_t) seq_id >= n_seq) {
            return;
        }
        seq_state & st = seqs[seq_id];
        st.i_last       = 0;
        st.n_draft_last = 0;
        const size_t n = mod.get_n();
        if (n == 0 || prompt.size() < n) {
            return;
        }
        // The last n tokens have no follower yet, so they are left out. With 100 tokens and n =
        // 24, i runs to 75, whose follower is token 99, and i_last becomes 76.
        for (size_t i = 0; i + n < prompt.size(); ++i) {
            mod.add(prompt.data() + i);
        }
        st.i_last = prompt.size() - n;
        const double occupancy = (double) mod.get_used() / (double) mod.size();
        SPEC_INF("begin", "ngram_mod occupancy = %zu/%zu (%.2f)\n", mod.get_used(), mod.size(), occupancy);
        if (occupancy > 0.25) {
            SPEC_WRN("begin", "ngram_mod occupancy %.2f exceeds threshold (%.2f) - resetting\n", occupancy, 0.25);
            mod.reset();
        }
    }

    bool process(const vomba_batch &) override { return true; }

    void draft(std::vector<common_speculative_draft_params> & dparams) override {
        const size_t n = mod.get_n();
        for (uint32_t s = 0; s < n_seq && s < dparams.size(); ++s) {
            common_speculative_draft_params & dp = dparams[s];
            if (!dp.drafting) {
                continue;
            }
            seq_state & st = seqs[s];
            st.n_draft_last = 0;
            const std::vector<vomba_token> & prompt = *dp.prompt;
            const size_t L = prompt.size();
            if (n == 0 || L < n) {
                continue;
            }
            // New history is added in batches rather than on each call; the overlap with i_last
            // lets the n-gram that had no follower be added now.
            if (st.i_last + 32 < L) {
                for (size_t i = st.i_last; i + n < L; ++i) {
                    mod.add(prompt.data() + i);
                }
                st.i_last = L - n;
            }
            const size_t n_draft = n_max > 0 ? (size_t) n_max : 0;
            std::vector<vomba_token> work(n + n_draft);
            // The first key is the last n - 1 history tokens plus id_last. With n = 3, the second
            // lookup reads work[1..3], which already includes the first drafted token.
            std::copy(prompt.end() - (ptrdiff_t) (n - 1), prompt.end(), work.begin());
            work[n - 1] = dp.id_last;
            size_t j = 0;
            for (; j < n_draft; ++j) {
                const vomba_token t = mod.get(work.data() + j);
                if (t == -1) {
                    break;
                }
                work[n + j] = t;
            }
            // Drops a draft that an empty slot cut short below n_min. One that reached n_draft is
            // kept even if n_max is less than n_min.
            if (j < n_draft && (int32_t) j < n_min) {
                dp.result->clear();
                continue;
            }
            dp.result->assign(work.begin() + (ptrdiff_t) n, work.begin() + (ptrdiff_t) (n + j));
            st.n_draft_last = j;
        }
    }

    void accept(vomba_seq_id seq_id, uint16_t n_accepted, bool is_other) override {
        if (is_other || seq_id < 0 || (uint32_t) seq_id >= n_seq) {
            return;
        }
        seq_state & st = seqs[seq_id];
        if (st.n_draft_last == 0) {
            return;
        }
        // For a draft of 16, accepting 4 gives 0.25 and ends the streak, while accepting 3 gives
        // 0.1875 and extends it.
        const double ratio = (double) n_accepted / (double) st.n_draft_last;
        if (ratio >= 0.25) {
            st.low_streak = 0;
            return;
        }
        if (++st.low_streak >= 5) {
            if (verbose) {
                SPEC_INF("accept", "low acceptance streak (%d) - resetting ngram_mod\n", st.low_streak);
            }
            mod.reset();
            st.low_streak = 0;
            // The table is empty now, so this sequence's next draft adds its history again from
            // the start, once that is longer than 32 tokens.
            st.i_last     = 0;
        }
    }

    bool need_embd() const override { return false; }
};

} // namespace

common_speculative_impl_ptr common_speculative_impl_ngram_mod_make(const common_params_speculative & params, uint32_t n_seq) {
    return std::make_unique<common_speculative_impl_ngram_mod>(params, n_seq);
}
