#pragma once

// Engine-internal side of the samplers: the chain's state, the head of samplers with graph forms, the
// shared helpers (soft-max, partial sorts, random draws, seeds) and the token ring buffer.

#include "vomba.h"

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <unordered_map>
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
// Graph forms (vomba-sampler-graph.cpp): each adds a sampler's operations to a graph and updates data.

// Whether the device of buft runs every operation of the sampler's graph form (true for a host type).
bool vomba_sampler_backend_support(struct vomba_sampler * smpl, zarn_backend_buffer_type_t buft);
// Runs the support test once and records it in the sampler's head.
bool vomba_sampler_backend_init_checked(struct vomba_sampler * smpl, vomba_sampler_backend & head,
                                        zarn_backend_buffer_type_t buft);

struct vomba_graph_penalty_params {
    int32_t last_n;
    float   repeat;
    float   freq;
    float   present;
};

struct vomba_graph_penalty_state {
    struct zarn_tensor * inp_ids        = nullptr;
    struct zarn_tensor * inp_counts     = nullptr;
    int32_t              n_vocab        = 0;
    int32_t              n_max          = 0;
    bool                 has_candidates = false;
    std::vector<int32_t> ids;
    std::vector<int32_t> counts;
};

struct vomba_graph_bias_state {
    struct zarn_tensor * inp_bias = nullptr;
    struct zarn_tensor * inp_idxs = nullptr;
    std::vector<float>   bias; // one per distinct in-vocabulary token
    std::vector<int32_t> idxs;
};

void vomba_graph_greedy(struct zarn_context * ctx, struct vomba_sampler_data * data);
void vomba_graph_dist(struct zarn_context * ctx, struct zarn_cgraph * gf, struct vomba_sampler_data * data,
                      struct zarn_tensor ** inp_uniform);
void vomba_graph_dist_set_input(struct zarn_tensor * inp_uniform, std::mt19937 & rng);
void vomba_graph_top_k(struct zarn_context * ctx, struct vomba_sampler_data * data, int32_t k);
void vomba_graph_top_p(struct zarn_context * ctx, struct vomba_sampler_data * data, float p);
void vomba_graph_min_p(struct zarn_context * ctx, struct vomba_sampler_data * data, float p);
void vomba_graph_temp(struct zarn_context * ctx, struct vomba_sampler_data * data, float t);
void vomba_graph_temp_ext(struct zarn_context * ctx, struct vomba_sampler_data * data, float t, float delta,
                          float exponent);
void vomba_graph_penalties(struct zarn_context * ctx, struct vomba_sampler_data * data,
                           vomba_graph_penalty_state & st, const vomba_graph_penalty_params & pp);
void vomba_graph_penalties_set_input(vomba_graph_penalty_state & st,
                                     const std::unordered_map<vomba_token, int> & token_count);
void vomba_graph_logit_bias(struct zarn_context * ctx, struct vomba_sampler_data * data,
                            vomba_graph_bias_state & st, const std::vector<vomba_logit_bias> & entries);
void vomba_graph_logit_bias_set_input(vomba_graph_bias_state & st);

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
// The first candidate whose running sum of `p` passes target (a draw in [0, 1) times the total): a candidate of
// weight 0 (ruled out) is never picked, even by a draw of 0; a total that rounds to at most the target takes the
// last candidate with weight.
int64_t vomba_pick_by_running_sum(const vomba_token_data_array * cur_p, double target);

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
