/*
 * Runs several draft implementations behind one object and lets each sequence take its draft from
 * the first that produces one. The caller announces a prompt with begin, passes batches through
 * process, marks requests in dparams, calls draft, and then reports through accept how many draft
 * tokens held. The draft pass records the chosen implementation per sequence, and accept relies on
 * that record to credit it and to inform the others. Most entry points accept the null object that
 * init returns when there is nothing to run.
 */
#include "speculative.h"

#include "ngram-map.h"
#include "speculative-internal.h"

#include <algorithm>
#include <cinttypes>
#include <map>
#include <set>

// The three per-sequence vectors are indexed by sequence id and sized once in init. The pointers
// in impl_last are borrowed from impls, so impls must not lose entries while the object is in use.
struct common_speculative {
    std::vector<common_speculative_draft_params>  dparams;
    std::vector<common_speculative_impl_ptr>      impls;
    std::vector<common_speculative_impl *>        impl_last; // per sequence: whose draft it took last
    std::vector<bool>                             has_draft; // per sequence: its latest pass gave it a draft
};

// The default for implementations without state to save: false makes common_speculative_get_state
// go on to the next one.
bool common_speculative_impl::get_state(vomba_seq_id, std::vector<uint8_t> &) const {
    return false;
}

void common_speculative_impl::set_state(vomba_seq_id, const std::vector<uint8_t> &) {}

// An unknown name yields COMMON_SPECULATIVE_TYPE_COUNT instead of an exception, so the caller must
// compare with it before using the result. The table is built once, on first use.
enum common_speculative_type common_speculative_type_from_name(const std::string & name) {
    static const std::map<std::string, enum common_speculative_type> table = [] {
        std::map<std::string, enum common_speculative_type> t;
        for (int i = 0; i < COMMON_SPECULATIVE_TYPE_COUNT; ++i) {
            t.emplace(common_speculative_type_to_str((enum common_speculative_type) i), (enum common_speculative_type) i);
        }
        return t;
    }();
    const auto it = table.find(name);
    return it == table.end() ? (enum common_speculative_type) COMMON_SPECULATIVE_TYPE_COUNT : it->second;
}

// A range test on the enum order: a new kind has to sit between these two values, or both n_max
// and init will ignore it.
static bool is_listed_kind(enum common_speculative_type t) {
    return t >= COMMON_SPECULATIVE_TYPE_DRAFT_SIMPLE && t <= COMMON_SPECULATIVE_TYPE_NGRAM_CACHE;
}

// The largest draft any requested kind may produce, or 0 when no listed kind is requested.
// NGRAM_CACHE together with NGRAM_MOD at ngram_mod_n_max 64 gives 64; NGRAM_CACHE alone gives 8.
int32_t common_speculative_n_max(const common_params_speculative & params) {
    int32_t n_max = 0;
    for (const auto t : params.types) {
        if (!is_listed_kind(t)) {
            continue;
        }
        int32_t candidate = 0;
        switch (t) {
            case COMMON_SPECULATIVE_TYPE_NGRAM_SIMPLE:  candidate = params.ngram_simple_size_m; break;
            case COMMON_SPECULATIVE_TYPE_NGRAM_MAP_K:   candidate = params.ngram_map_k_size_m; break;
            case COMMON_SPECULATIVE_TYPE_NGRAM_MAP_K4V: candidate = params.ngram_map_k4v_size_m; break;
            case COMMON_SPECULATIVE_TYPE_NGRAM_MOD:     candidate = params.ngram_mod_n_max; break;
            // The same 8 is passed to the n-gram cache implementation in common_speculative_init;
            // change both together.
            case COMMON_SPECULATIVE_TYPE_NGRAM_CACHE:   candidate = 8; break;
            default:                                    candidate = params.draft.n_max; break;
        }
        n_max = std::max(n_max, candidate);
    }
    return n_max;
}

common_speculative * common_speculative_init(const common_params_speculative & params, uint32_t n_seq) {
    std::set<enum common_speculative_type> present;
    for (const auto t : params.types) {
        if (is_listed_kind(t)) {
            present.insert(t);
        }
    }
    // The order decides which implementation a sequence's draft comes from: the cheap n-gram kinds first.
    static const enum common_speculative_type k_order[] = {
        COMMON_SPECULATIVE_TYPE_NGRAM_SIMPLE, COMMON_SPECULATIVE_TYPE_NGRAM_MAP_K, COMMON_SPECULATIVE_TYPE_NGRAM_MAP_K4V,
        COMMON_SPECULATIVE_TYPE_NGRAM_MOD,    COMMON_SPECULATIVE_TYPE_NGRAM_CACHE, COMMON_SPECULATIVE_TYPE_DRAFT_SIMPLE,
        COMMON_SPECULATIVE_TYPE_DRAFT_EAGLE3, COMMON_SPECULATIVE_TYPE_DRAFT_MTP,   COMMON_SPECULATIVE_TYPE_DRAFT_DFLASH,
        COMMON_SPECULATIVE_TYPE_DRAFT_DSPARK,
    };
    std::vector<common_speculative_impl_ptr> impls;
    // Walking k_order instead of params.types makes the priority independent of the order the user
    // gave, and the set means a kind listed twice is created once.
    for (const auto t : k_order) {
        if (present.count(t) == 0) {
            continue;
        }
        switch (t) {
            case COMMON_SPECULATIVE_TYPE_NGRAM_SIMPLE: {
                common_ngram_simple_config config;
                config.size_n = params.ngram_simple_size_n;
                config.size_m = params.ngram_simple_size_m;
                impls.push_back(common_speculative_impl_ngram_simple_make(params, n_seq, config));
                break;
            }
            case COMMON_SPECULATIVE_TYPE_NGRAM_MAP_K:
                impls.push_back(common_speculative_impl_ngram_map_k_make(
                    common_ngram_map(params.ngram_map_k_size_n, params.ngram_map_k_size_m, true, params.ngram_map_k_min_hits),
                    n_seq));
                break;
            case COMMON_SPECULATIVE_TYPE_NGRAM_MAP_K4V:
                // Shares the implementation with NGRAM_MAP_K; besides its own sizes and hit count,
                // the map differs in the false flag.
                impls.push_back(common_speculative_impl_ngram_map_k_make(
                    common_ngram_map(params.ngram_map_k4v_size_n, params.ngram_map_k4v_size_m, false,
                                     params.ngram_map_k4v_min_hits),
                    n_seq));
                break;
            case COMMON_SPECULATIVE_TYPE_NGRAM_MOD:
                impls.push_back(common_speculative_impl_ngram_mod_make(params, n_seq));
                break;
            case COMMON_SPECULATIVE_TYPE_NGRAM_CACHE:
                impls.push_back(common_speculative_impl_ngram_cache_make(params, n_seq, 8, params.ngram_cache.lookup_cache_static,
                                                                         params.ngram_cache.lookup_cache_dynamic));
                break;
            case COMMON_SPECULATIVE_TYPE_DRAFT_SIMPLE:
                impls.push_back(common_speculative_impl_draft_simple_make(params, n_seq));
                break;
            default:
                // the draft heads read a draft context; without one they are left out silently
                if (params.draft.ctx_dft == nullptr) {
                    break;
                }
                if (t == COMMON_SPECULATIVE_TYPE_DRAFT_EAGLE3) {
                    impls.push_back(common_speculative_impl_draft_eagle3_make(params, n_seq));
                } else if (t == COMMON_SPECULATIVE_TYPE_DRAFT_MTP) {
                    impls.push_back(common_speculative_impl_draft_mtp_make(params, n_seq));
                } else {
                    // DFLASH and DSPARK share one implementation, which is told through t which of
                    // the two it is.
                    impls.push_back(common_speculative_impl_draft_dflash_make(params, n_seq, t));
                }
                break;
        }
    }
    // Also reached when only draft heads were requested but there is no draft context. The null
    // result is valid input for most functions below, while the two getters assert on it.
    if (impls.empty()) {
        SPEC_INF(__func__, "%s", "no implementations specified for speculative decoding\n");
        return nullptr;
    }
    // The caller owns the object and releases it with common_speculative_free.
    auto * spec = new common_speculative();
    spec->dparams.resize(n_seq);
    spec->impls = std::move(impls);
    spec->impl_last.assign(n_seq, nullptr);
    spec->has_draft.assign(n_seq, false);
    return spec;
}

void common_speculative_free(common_speculative * spec) {
    if (spec == nullptr) {
        return;
    }
    // Popped one by one because the standard does not fix the order in which a vector destroys its
    // elements.
    while (!spec->impls.empty()) {
        spec->impls.pop_back(); // reverse order of creation
    }
    delete spec;
}

const std::vector<common_speculative_impl_ptr> & common_speculative_get_impls(const common_speculative * spec) {
    ZARN_ASSERT(spec != nullptr);
    return spec->impls;
}

// The caller fills this slot before a draft pass: it sets drafting and points result at an empty
// vector. The reference stays valid until the object is freed, as dparams is not resized after
// init.
common_speculative_draft_params & common_speculative_get_draft_params(common_speculative * spec, vomba_seq_id seq_id) {
    ZARN_ASSERT(spec != nullptr);
    ZARN_ASSERT(seq_id >= 0 && (size_t) seq_id < spec->dparams.size());
    return spec->dparams[seq_id];
}

void common_speculative_begin(common_speculative * spec, vomba_seq_id seq_id, const std::vector<vomba_token> & prompt) {
    if (spec == nullptr) {
        return;
    }
    for (auto & impl : spec->impls) {
        const int64_t t0 = zarn_time_us();
        impl->begin(seq_id, prompt);
        impl->us_begin += zarn_time_us() - t0;
        impl->calls_begin++;
    }
}

bool common_speculative_process(common_speculative * spec, const vomba_batch & batch) {
    if (spec == nullptr) {
        return true;
    }
    for (auto & impl : spec->impls) {
        // The first failure ends the loop, so implementations further down have not been given
        // this batch.
        if (!impl->process(batch)) {
            return false;
        }
    }
    return true;
}

size_t common_speculative_n_reuse(const common_speculative * spec, size_t n_past, size_t n_common) {
    // The zero test also keeps the subtraction below from wrapping around.
    if (spec == nullptr || n_past == 0 || n_past != n_common) {
        return n_past;
    }
    for (const auto & impl : spec->impls) {
        // With EAGLE3 present, a full match gives up one token: n_past 100 with n_common 100
        // returns 99, while n_past 100 with n_common 120 stays 100.
        if (impl->type == COMMON_SPECULATIVE_TYPE_DRAFT_EAGLE3) {
            return n_past - 1;
        }
    }
    return n_past;
}

size_t common_speculative_n_kept(const common_speculative * spec, vomba_seq_id seq_id, size_t n_draft) {
    if (spec == nullptr || seq_id < 0 || (size_t) seq_id >= spec->dparams.size()) {
        return 0;
    }
    for (const auto & impl : spec->impls) {
        const size_t n = impl->n_kept(seq_id);
        if (n > 0) {
            // The first implementation with a nonzero count answers, capped at the draft plus one
            // token: a count of 9 with a draft of 4 returns 5.
            return std::min(n, n_draft + 1);
        }
    }
    return 0;
}

bool common_speculative_need_embd(const common_speculative * spec) {
    if (spec == nullptr) {
        return false;
    }
    for (const auto & impl : spec->impls) {
        if (impl->need_embd()) {
            return true;
        }
    }
    return false;
}

bool common_speculative_need_embd_nextn(const common_speculative * spec) {
    if (spec == nullptr) {
        return false;
    }
    for (const auto & impl : spec->impls) {
        if (impl->need_embd_nextn()) {
            return true;
        }
    }
    return false;
}

// Offers the marked requests to the implementations in priority order until each has a draft or
// the list ends. Timings and calls_draft are counted per implementation call, the generated drafts
// and tokens per sequence.
void common_speculative_draft(common_speculative * spec) {
    if (spec == nullptr) {
        return;
    }
    bool any = false;
    for (size_t j = 0; j < spec->dparams.size(); ++j) {
        const auto & dp = spec->dparams[j];
        if (dp.drafting) {
            ZARN_ASSERT(dp.result != nullptr && dp.result->empty());
            // Cleared only for sequences drafting in this pass, so an earlier draft of another
            // sequence can still be accepted afterwards.
            spec->has_draft[j] = false;
            any = true;
        }
    }
    if (!any) {
        return;
    }
    for (auto & impl : spec->impls) {
        const int64_t t0 = zarn_time_us();
        impl->draft(spec->dparams);
        impl->us_draft += zarn_time_us() - t0;
        impl->calls_draft++;

        bool still = false;
        for (size_t j = 0; j < spec->dparams.size(); ++j) {
            auto & dp = spec->dparams[j];
            if (!dp.drafting) {
                continue;
            }
            // An empty result means this implementation had nothing to offer; the request stays
            // marked and goes to the next one.
            if (dp.result->empty()) {
                still = true;
                continue;
            }
            // Unmarking the request tells later implementations that it is served, and keeps this
            // loop from counting the same draft again for them.
            dp.drafting = false;
            // An n_max of 0 or less means no limit. With n_max 4 a draft of 7 tokens is cut to 4,
            // before tokens_gen is updated, so the statistics count only what the caller receives.
            if (dp.n_max > 0 && (size_t) dp.n_max < dp.result->size()) {
                SPEC_DBG(__func__, "truncating draft to %d tokens\n", dp.n_max);
                dp.result->resize(dp.n_max);
            }
            SPEC_DBG(__func__, "called impl %s, hist size = %zu, call_count = %zu, gen = %zu\n",
                     common_speculative_type_to_str(impl->type).c_str(), dp.prompt ? dp.prompt->size() : (size_t) 0,
                     (size_t) impl->calls_draft, dp.result->size());
            spec->impl_last[j] = impl.get();
            spec->has_draft[j] = true;
            impl->drafts_gen++;
            impl->tokens_gen += dp.result->size();
        }
        if (!still) {
            // Every request has a draft, so the remaining implementations are not called and their
            // calls_draft does not grow.
            break;
        }
    }
    // Requests nobody could serve are unmarked too; the caller has to set drafting again for each
    // pass.
    for (auto & dp : spec->dparams) {
        dp.drafting = false;
    }
}

void common_speculative_accept(common_speculative * spec, vomba_seq_id seq_id, uint16_t n_accepted) {
    if (spec == nullptr || seq_id < 0 || (size_t) seq_id >= spec->impl_last.size()) {
        return;
    }
    // Rolling an implementation back after a step without a draft would move it to the wrong token.
    if (!spec->has_draft[seq_id]) {
        return;
    }
    // Consuming the flag makes a second accept for the same draft a no-op.
    spec->has_draft[seq_id] = false;
    common_speculative_impl * impl = spec->impl_last[seq_id];
    ZARN_ASSERT(impl != nullptr);

    const int64_t t0 = zarn_time_us();
    // Grows to the longest accepted run seen so far; new positions start at zero.
    if (impl->acc_per_pos.size() < n_accepted) {
        impl->acc_per_pos.resize(n_accepted, 0);
    }
    if (n_accepted > 0) {
        // Entry i counts the drafts of which more than i tokens were accepted. Accepting 3 tokens
        // and then 1 leaves 2, 1, 1.
        for (uint16_t i = 0; i < n_accepted; ++i) {
            impl->acc_per_pos[i]++;
        }
        impl->drafts_acc++;
        impl->tokens_acc += n_accepted;
    }
    // Called even when nothing was accepted, so the implementation learns that its whole draft was
    // rejected. The final false marks the draft as its own.
    impl->accept(seq_id, n_accepted, false);
    impl->us_accept += zarn_time_us() - t0;
    impl->calls_accept++;

    // The others get the same count with true, since the sequence advanced on a draft they did not
    // make. These calls enter neither their timings nor their call counts.
    for (auto & other : spec->impls) {
        if (other.get() != impl) {
            other->accept(seq_id, n_accepted, true);
        }
    }
}

bool common_speculative_get_state(const common_speculative * spec, vomba_seq_id seq_id, std::vector<uint8_t> & state) {
    if (spec == nullptr) {
        return false;
    }
    // The first implementation that reports a state supplies it; the ones after it are not asked.
    for (const auto & impl : spec->impls) {
        if (impl->get_state(seq_id, state)) {
            return true;
        }
    }
    return false;
}

void common_speculative_set_state(common_speculative * spec, vomba_seq_id seq_id, const std::vector<uint8_t> & state) {
    if (spec == nullptr) {
        return;
    }
    // The bytes go to every implementation, whichever one wrote them; the default set_state
    // ignores them.
    for (auto & impl : spec->impls) {
        impl->set_state(seq_id, state);
    }
}

std::string common_speculative_stats_text(const common_speculative_impl & impl) {
    // The counters are in microseconds; dividing by 1000 gives the milliseconds printed.
    const std::string dur = common_string_format(", dur(b,g,a) = %.3f, %.3f, %.3f ms", impl.us_begin / 1000.0,
                                                 impl.us_draft / 1000.0, impl.us_accept / 1000.0);
    std::string acc;
    // Skipped before the first accept, as both figures divide by calls_accept.
    if (impl.calls_accept > 0) {
        // The mean adds one token per step to the accepted ones. Two accepts of 3 and 1 tokens
        // give 4 / 2 + 1 = 3.00, and the rates per position read 1.000, 0.500, 0.500.
        acc = common_string_format(", #mean acc len = %.2f, #acc rate/pos = (",
                                   (double) impl.tokens_acc / (double) impl.calls_accept + 1.0);
        for (size_t i = 0; i < impl.acc_per_pos.size(); ++i) {
            acc += common_string_format("%s%.3f", i > 0 ? ", " : "",
                                        (double) impl.acc_per_pos[i] / (double) impl.calls_accept);
        }
        acc += ")";
    }
    return common_string_format("statistics %16s: #calls(b,g,a) = %4zu %6zu %6zu, #gen drafts = %6zu, #acc drafts = %5zu, "
                                "#gen tokens = %6zu, #acc tokens = %5zu%s%s",
                                common_speculative_type_to_str(impl.type).c_str(), (size_t) impl.calls_begin,
                                (size_t) impl.calls_draft, (size_t) impl.calls_accept, (size_t) impl.drafts_gen,
                                (size_t) impl.drafts_acc, (size_t) impl.tokens_gen, (size_t) impl.tokens_acc, acc.c_str(),
                                dur.c_str());
}

void common_speculative_print_stats(const common_speculative * spec) {
    if (spec == nullptr) {
        return;
    }
    for (const auto & impl : spec->impls) {
        SPEC_INF(__func__, "%s\n", common_speculative_stats_text(*impl).c_str());
    }
}
