#pragma once

// The per-slot sampler's configuration vocabulary: sampler types with their names and letters.
// The parsers may run on any thread.

#include <string>
#include <vector>

enum common_sampler_type {
    COMMON_SAMPLER_TYPE_NONE        = 0,
    COMMON_SAMPLER_TYPE_DRY         = 1,
    COMMON_SAMPLER_TYPE_TOP_K       = 2,
    COMMON_SAMPLER_TYPE_TOP_P       = 3,
    COMMON_SAMPLER_TYPE_MIN_P       = 4,
    // 5 has no sampler
    COMMON_SAMPLER_TYPE_TYPICAL_P   = 6,
    COMMON_SAMPLER_TYPE_TEMPERATURE = 7,
    COMMON_SAMPLER_TYPE_XTC         = 8,
    COMMON_SAMPLER_TYPE_INFILL      = 9,
    COMMON_SAMPLER_TYPE_PENALTIES   = 10,
    COMMON_SAMPLER_TYPE_TOP_N_SIGMA = 11,
    COMMON_SAMPLER_TYPE_ADAPTIVE_P  = 12,
};

// The letter of a type ('?' for 5 and unknown values) and its canonical name ("" for 0, 5 and unknown).
char        common_sampler_type_to_chr(enum common_sampler_type type);
std::string common_sampler_type_to_str(enum common_sampler_type type);

// Case-insensitive names ("top_k", "top-k", "topk", "nucleus", "temp", "typ"); unknown names are
// skipped with a warning.
std::vector<enum common_sampler_type> common_sampler_types_from_names(const std::vector<std::string> & names);
// Exact letters "dkypsmtxiea"; unknown letters are skipped with a warning.
std::vector<enum common_sampler_type> common_sampler_types_from_chars(const std::string & chars);

// ---------------------------------------------------------------------------------------------
// The per-slot sampler: an engine sampler chain in the configured order, an optional grammar (at once
// or lazily after triggers), an optional reasoning budget, and the history of accepted tokens.
// Owned by its caller; used by one thread at a time (the inference thread).

#include "vomba.h"

#include <cstdint>
#include <memory>
#include <stdexcept>

struct common_params_sampling;

// A fixed-capacity history, oldest to newest.
template <typename T> struct common_ring_buffer {
    explicit common_ring_buffer(size_t cap) : capacity(cap), data(cap) {}

    // The i-th newest (0: the newest); throws std::runtime_error past the size.
    const T & rat(size_t i) const {
        if (i >= sz) {
            throw std::runtime_error("ring buffer: index out of bounds");
        }
        return data[(first + sz - i - 1) % capacity];
    }

    void push_back(const T & value) {
        if (capacity == 0) {
            return;
        }
        if (sz == capacity) {
            first = (first + 1) % capacity;
        } else {
            sz++;
        }
        data[pos] = value;
        pos       = (pos + 1) % capacity;
    }

    void clear() {
        sz    = 0;
        first = 0;
        pos   = 0;
    }

    size_t size() const { return sz; }

    size_t         capacity = 0;
    size_t         sz       = 0;
    size_t         first    = 0;
    size_t         pos      = 0;
    std::vector<T> data;
};

struct common_sampler;

struct common_sampler_deleter {
    void operator()(common_sampler * s) const;
};
using common_sampler_ptr = std::unique_ptr<common_sampler, common_sampler_deleter>;

// Builds the sampler; writes the resolved repeat_last_n and a cleared backend_sampling back into params.
// Throws std::invalid_argument for bad parameters (penalties, trigger types, unsupported grammar kinds)
// and std::runtime_error for a grammar that does not parse or rejects the generation prompt.
common_sampler * common_sampler_init(const struct vomba_model * model, common_params_sampling & params, int n_ctx);
void             common_sampler_free(common_sampler * gsmpl);
common_sampler * common_sampler_clone(const common_sampler * gsmpl);
// Empties the history and resets the chain; the grammar and the budget keep their state.
void             common_sampler_reset(common_sampler * gsmpl);
void             common_sampler_accept(common_sampler * gsmpl, vomba_token token, bool accept_grammar);
// The next token of output row idx. Throws std::runtime_error when the grammar and the biases leave no
// token that can be chosen (the task fails, the process goes on).
vomba_token      common_sampler_sample(common_sampler * gsmpl, struct vomba_context * ctx, int idx,
                                       bool grammar_first = false);
// Verifies a draft: idxs holds one row more than draft; returns the accepted prefix plus one token.
std::vector<vomba_token> common_sampler_sample_and_accept_n(common_sampler * gsmpl, struct vomba_context * ctx,
                                                            const std::vector<int> &         idxs,
                                                            const std::vector<vomba_token> & draft,
                                                            bool                             grammar_first = false);
std::vector<vomba_token> common_sampler_sample_and_accept_n(common_sampler * gsmpl, struct vomba_context * ctx,
                                                            const std::vector<vomba_token> & draft,
                                                            bool                             grammar_first = false);
vomba_token_data_array * common_sampler_get_candidates(common_sampler * gsmpl, bool do_sort);
struct vomba_sampler *   common_sampler_get(const common_sampler * gsmpl);
uint32_t                 common_sampler_get_seed(const common_sampler * gsmpl);
vomba_token              common_sampler_last(const common_sampler * gsmpl);
std::string              common_sampler_prev_str(common_sampler * gsmpl, struct vomba_context * ctx, int n);
// "logits -> name -> name " over the chain.
std::string              common_sampler_print(const common_sampler * gsmpl);
bool                     common_sampler_reasoning_budget_force(common_sampler * gsmpl);
// Whether the grammar ended on a token it could not take: what is generated after that is no longer
// constrained, so the caller ends the generation with an error.
bool                     common_sampler_grammar_failed(const common_sampler * gsmpl);
// Whether the last sample's chain choice was refused by the grammar, so the grammar ran over every candidate.
bool                     common_sampler_took_second_pass(const common_sampler * gsmpl);
// The trigger patterns and tokens a lazy grammar is built with: words escaped, full patterns anchored.
void common_sampler_trigger_patterns(const std::vector<struct common_grammar_trigger> & triggers,
                                     std::vector<std::string> & patterns, std::vector<vomba_token> & tokens);
// Fills the candidates of one output row (what graph sampling left, else the full logits row).
void                     common_sampler_set_logits(common_sampler * gsmpl, struct vomba_context * ctx, int idx);
// Timing lines of a context and its sampler; either may be null.
void                     common_perf_print(const struct vomba_context * ctx, const common_sampler * gsmpl);
