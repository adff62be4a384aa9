#pragma once

// Engine-internal side of the samplers: the chain's state, the head of samplers with graph forms, the
// shared helpers (soft-max, partial sorts, random draws, seeds) and the token ring buffer.

#include "vomba.h"

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

struct vomba_vocab;

// ---------------------------------------------------------------------------------------------
// Chains

struct vomba_sampler_chain {
    vomba_sampler_chain_params params;

    // set once by the chain's graph initialisation
    bool is_init = false;

    struct info {
        bool                   is_backend; // runs in the graph; false when added
        struct vomba_sampler * ptr;        // owned
    };
    std::vector<info> samplers;

    // candidate buffer reused by vomba_sampler_sample, so a chain allocates only when the vocabulary grows
    std::vector<vomba_token_data> cur;

    int64_t t_sample_us = 0;
    int32_t n_sample    = 0;
};

// The chain's table; a sampler is a chain exactly when its table is this one.
extern const struct vomba_sampler_i vomba_sampler_chain_i;

bool vomba_sampler_is_chain(const struct vomba_sampler * smpl);

// ---------------------------------------------------------------------------------------------
// The head of every sampler that has a graph form: its name shows "+" or "-" once graph
// initialisation has told whether the device supports it.

struct vomba_sampler_backend {
    explicit vomba_sampler_backend(const char * base_name) : name(base_name), display_name(base_name) {}

    const char * get_name();

    std::string name;
    std::string display_name;
    bool        is_init = false;
    bool        support = false;
};

// ---------------------------------------------------------------------------------------------
// The no-op sampler that constructors return for neutral parameters.

struct vomba_sampler * vomba_sampler_init_empty(const char * name);

// ---------------------------------------------------------------------------------------------
// Tables named for callers that recognise samplers by their table.

extern const struct vomba_sampler_i vomba_sampler_greedy_i;
extern const struct vomba_sampler_i vomba_sampler_adaptive_p_i;
extern const struct vomba_sampler_i vomba_sampler_infill_i;

// ---------------------------------------------------------------------------------------------
// Shared helpers

// Fills p of every candidate (sorting the array first when do_sort); an empty array is fatal.
void vomba_sampler_softmax_impl(vomba_token_data_array * cur_p, bool do_sort);

// Keeps the k candidates of highest logit in front, sorted; size becomes k, sorted true.
void vomba_token_data_array_partial_sort_inplace(vomba_token_data_array * cur_p, size_t k);

// Writes at least the k candidates of highest logit into out, the first k sorted; cur_p is unchanged.
void vomba_token_data_array_partial_sort(const vomba_token_data_array & cur_p, size_t k,
                                         std::vector<vomba_token_data> & out);

// VOMBA_DEFAULT_SEED becomes a random seed from the system; any other seed is returned as it is.
uint32_t vomba_get_rng_seed(uint32_t seed);

// Draws from a 32-bit Mersenne twister.
double vomba_rng_draw_double(std::mt19937 & rng); // [0, 1) from two outputs
float  vomba_rng_draw_float (std::mt19937 & rng); // [0, 1) from one output

// Index of a candidate drawn with weights p; 0 for a single candidate.
int vomba_sample_dist(const vomba_token_data_array * cur_p, std::mt19937 & rng);

// A DRY sampler without vocabulary whose breakers are the given token sequences (head, then tail).
struct vomba_sampler * vomba_sampler_init_dry_testing(int32_t n_ctx_train, float multiplier, float base,
                                                      int32_t allowed_length, int32_t penalty_last_n,
                                                      const std::vector<std::vector<vomba_token>> & seq_breakers);

// ---------------------------------------------------------------------------------------------
// Fixed-capacity ring of token ids: the history of penalties and DRY. The storage grows with the entries
// pushed, so a window of billions of tokens taken from a request costs only what is actually generated.

template <typename T>
struct ring_buffer {
    explicit ring_buffer(size_t cap) : capacity(cap) {}

    void push_back(const T & value) {
        if (capacity == 0) {
            throw std::runtime_error("ring buffer: capacity is zero");
        }
        if (data.size() < capacity) {
            // not yet wrapped round: entries lie in order from index 0
            data.push_back(value);
            sz++;
            pos = data.size() % capacity;
            return;
        }
        if (sz == capacity) {
            first = (first + 1) % capacity; // drops the oldest
        } else {
            sz++;
        }
        data[pos] = value;
        pos       = (pos + 1) % capacity;
    }

    const T & front() const {
        if (sz == 0) {
            throw std::runtime_error("ring buffer is empty");
        }
        return data[first];
    }

    // i = 0 is the newest entry
    const T & rat(size_t i) const {
        if (i >= sz) {
            throw std::runtime_error("ring buffer: index out of bounds");
        }
        return data[(first + sz - i - 1) % capacity];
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
